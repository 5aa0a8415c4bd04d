#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/cascade/foreign_city.hpp"
#include "query/hit_lists.hpp"
#include "query/search_sheet.hpp"
#include "rules/rules.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::made_hit;
using testing::SearchSheet;
using testing::street;
using testing::views;

using Lexicon = std::vector<std::pair<std::string, std::string>>;

// Three regions; Neustadt lies in each of them, Berlin is a city and a
// region, Paris a small town of BY.
const Lexicon kLexicon = {
    {"street_markers", "rue strasse"},
    {"district_markers", "ortsteil"},
    {"regions", "BY RP BE"},
    {"city:neustadt", "BY RP BE"},
    {"city:musterstadt", "BY"},
    {"city:paris", "BY"},
    {"city:berlin", "BE"},
    {"state:berlin", "BE"},
    {"state:bayern", "BY"},
};

build::SheetSpec sheet_with(const Lexicon& lexicon) {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes = {commune("1", "Neustadt", 100, 49.3, 11.0)};
    s.streets = {street("Hauptstrasse", 0, "90000", {house(5, 49.3, 11.0)})};
    for (const auto& [key, value] : lexicon) s.rules.push_back({rules::kPlaceLexicon, key, value});
    return s;
}

std::vector<HitWithFeatures> top_hit(std::string_view commune_name, std::string_view precision = "house") {
    Hit h = made_hit(precision, 0.9f);
    h.commune = std::string(commune_name);
    return {{h, Features{}}, {made_hit("street", 0.5f), Features{}}};
}

class ForeignCityGuard : public ::testing::Test {
protected:
    SearchSheet sheet{sheet_with(kLexicon)};

    // True when the guard lets the answer through, false when it empties it;
    // anything else is a fault of its own.
    bool passes(std::string_view text, std::string_view top_commune, std::string_view precision = "house") {
        const auto given = top_hit(top_commune, precision);
        const auto out = foreign_city_guard(*sheet, text, given);
        if (out.empty()) return false;
        EXPECT_EQ(views(out), views(given)) << "the guard changed hits it let through: " << text;
        return true;
    }
};

TEST_F(ForeignCityGuard, AnswersAreKeptOrEmptiedByThePlacesTheQueryNames) {
    ASSERT_TRUE(sheet.ok());
    struct Case {
        const char* text;
        const char* top_commune;
        bool passes;
    };
    const Case cases[] = {
        // A city with its region code: only that city's answer stands.
        {"hauptstrasse 5, neustadt, by", "Neustadt", true},
        {"hauptstrasse 5, neustadt, by", "Musterstadt", false},
        // A region named by a name that is no city counts as its code.
        {"Hauptstrasse 5, Neustadt, Bayern", "Neustadt", true},
        {"Hauptstrasse 5, Neustadt, Bayern", "Musterstadt", false},
        // Another city without a region never empties an answer: Neustadt
        // exists in three regions.
        {"hauptstrasse 5, neustadt", "Musterstadt", true},
        // A city inside a street name is no mention of the city.
        {"rue de paris 10", "Paris", false},
        {"rue de paris 10", "Musterstadt", true},
        // "berlin" after a city lying in BE qualifies it; after a city that
        // does not lie in BE it is a second city.
        {"hauptstrasse 1, neustadt, berlin", "Neustadt", true},
        {"hauptstrasse 1, neustadt, berlin", "Berlin", false},
        {"hauptstrasse 1, musterstadt, berlin", "Berlin", true},
        // A region code inside a street name names no region: without it
        // the query names no city and the answer stands.
        {"rue by 3, musterstadt", "Neustadt", true},
        {"rue by 3, musterstadt, by", "Neustadt", false},
        // A dash between spaces separates fields; inside a name it does not.
        // A street name runs to the end of its field: a free-standing dash
        // ends it, a dash inside a name does not.
        {"rue de la gare - paris", "Paris", true},
        {"rue de la gare \u2013 paris", "Paris", true},
        {"rue de la gare-paris", "Paris", false},
        {"rue de la gare -paris", "Paris", false},
        // A district designation is no mention of a city of its own, unless
        // only the region (and a postcode) follows it.
        {"hauptstrasse 5, ortsteil paris, musterstadt, by", "Musterstadt", true},
        {"hauptstrasse 5, ortsteil paris", "Paris", false},
        {"hauptstrasse 5, ortsteil paris by 90000", "Musterstadt", false},
        {"hauptstrasse 5, ortsteil paris 90000", "Musterstadt", true},
        // The commune is compared in normalised form.
        {"hauptstrasse 5, NEUSTADT, BY", "Neustadt", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passes(c.text, c.top_commune), c.passes) << c.text << " / top hit in " << c.top_commune;
}

TEST_F(ForeignCityGuard, TheLongestNameIsTheMention) {
    // "neustadt" inside "bad neustadt" is no mention of Neustadt: the query
    // names one city, Bad Neustadt, and an answer in Neustadt is refused.
    Lexicon lexicon = kLexicon;
    lexicon.push_back({"city:bad neustadt", "BY"});
    SearchSheet with_bad(sheet_with(lexicon));
    ASSERT_TRUE(with_bad.ok());
    const auto given = top_hit("Neustadt");
    EXPECT_TRUE(foreign_city_guard(*with_bad, "hauptstrasse 5, bad neustadt, by", given).empty());
    EXPECT_EQ(foreign_city_guard(*with_bad, "hauptstrasse 5, bad neustadt, by", top_hit("Bad Neustadt")).size(), 2u);
    // Without the longer name "neustadt" is the mention and the answer stands.
    EXPECT_EQ(foreign_city_guard(*sheet, "hauptstrasse 5, bad neustadt, by", given).size(), 2u);
}

TEST_F(ForeignCityGuard, AliasesNameTheirCity) {
    Lexicon lexicon = kLexicon;
    lexicon.push_back({"alias:nst", "neustadt"});
    lexicon.push_back({"alias:neustadt ot sud", "neustadt"});
    SearchSheet aliased(sheet_with(lexicon));
    ASSERT_TRUE(aliased.ok());
    // The query's alias names Neustadt...
    EXPECT_EQ(foreign_city_guard(*aliased, "hauptstrasse 5, nst, by", top_hit("Neustadt")).size(), 2u);
    EXPECT_TRUE(foreign_city_guard(*aliased, "hauptstrasse 5, nst, by", top_hit("Musterstadt")).empty());
    // ... and so does a commune named by an alias.
    EXPECT_EQ(foreign_city_guard(*aliased, "hauptstrasse 5, neustadt, by", top_hit("Neustadt OT Süd")).size(), 2u);
}

TEST_F(ForeignCityGuard, CityHitsAndSheetsWithoutALexiconAreNeverGuarded) {
    EXPECT_TRUE(passes("hauptstrasse 5, neustadt, by", "Musterstadt", "city"));
    EXPECT_FALSE(passes("hauptstrasse 5, neustadt, by", "Musterstadt", "street"));
    EXPECT_FALSE(passes("hauptstrasse 5, neustadt, by", "Musterstadt", "interp"));
    EXPECT_FALSE(passes("hauptstrasse 5, neustadt, by", "Musterstadt", "near"));
    SearchSheet bare(sheet_with({}));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(foreign_city_guard(*bare, "hauptstrasse 5, neustadt, by", top_hit("Musterstadt")).size(), 2u);
    EXPECT_TRUE(foreign_city_guard(*sheet, "hauptstrasse 5, neustadt, by", {}).empty());
}

// Through the query entry: an address sheet whose Hauptstrasse lies only in
// Musterstadt is asked for Hauptstrasse in Neustadt (BY).
build::SheetSpec two_towns(const Lexicon& lexicon) {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes = {commune("1", "Musterstadt", 400, 49.3, 11.0), commune("2", "Neustadt", 100, 49.5, 11.2)};
    s.streets = {street("Hauptstrasse", 0, "90001", {house(5, 49.3, 11.0)}),
                 street("Lindenweg", 1, "90002", {house(2, 49.5, 11.2)})};
    for (const auto& [key, value] : lexicon) s.rules.push_back({rules::kPlaceLexicon, key, value});
    return s;
}

build::SheetSpec poi_sheet() {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "poi"}};
    s.communes = {commune("2", "Neustadt", 100, 49.5, 11.2)};
    s.streets = {street("Hauptstrasse", 0, "90002", {house(5, 49.51, 11.21)})};
    return s;
}

TEST(ForeignCityQuery, AnotherRegionsCityIsRefusedAndThePoiLayerAsked) {
    const char* text = "Hauptstrasse 5, Neustadt, BY";
    SearchSheet guarded(two_towns(kLexicon));
    SearchSheet unguarded(two_towns({}));
    SearchSheet poi(poi_sheet());
    ASSERT_TRUE(guarded.ok() && unguarded.ok() && poi.ok());

    // Without a lexicon the street in Musterstadt is the answer.
    const auto plain = index_query(*unguarded, text, 5);
    ASSERT_FALSE(plain.empty());
    ASSERT_NE(plain.front().precision, "city");
    EXPECT_EQ(plain.front().commune, "Musterstadt");
    EXPECT_EQ(views(query_cascade(*unguarded, &*poi, text, 5)), views(plain));

    // With it the address sheet has no answer and the POI layer's stands.
    EXPECT_TRUE(index_query(*guarded, text, 5).empty());
    const auto answer = query_cascade(*guarded, &*poi, text, 5);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front().commune, "Neustadt");
    EXPECT_NE(std::find(answer.front().flags.begin(), answer.front().flags.end(), "poi_layer"),
              answer.front().flags.end());

    // The town's own street is still found.
    const auto own = index_query(*guarded, "Hauptstrasse 5, Musterstadt, BY", 5);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front().commune, "Musterstadt");
}

}  // namespace
}  // namespace tarnwik
