#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/cascade/driver.hpp"
#include "query/country/de_flow.hpp"
#include "query/country/dispatch.hpp"
#include "query/hit_lists.hpp"
#include "query/search_sheet.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::SearchSheet;
using testing::street;
using testing::views;
using Flags = std::vector<std::string>;

// Two towns, a leading-zero postcode, a street of Frankfurt am Main and one
// of Frankfurt (Oder), and the German vocabulary the builder ships.
build::SheetSpec german_spec(std::string country = "de") {
    build::SheetSpec s;
    s.meta = {{"country", std::move(country)}, {"layer", "addresses"}};
    s.communes = {commune("01", "Musterstadt", 500, 52.50, 13.40),
                  commune("02", "Hoyerswerda", 300, 51.44, 14.24),
                  commune("03", "Frankfurt am Main", 900, 50.11, 8.68, {"Frankfurt a.M."}),
                  commune("04", "Frankfurt (Oder)", 200, 52.34, 14.55)};
    s.streets = {
        street("Müllerstraße", 0, "10115", {house(3, 52.500, 13.400, "10115"), house(5, 52.5001, 13.4001, "10115")}),
        street("Saarstraße", 0, "10115", {house(9, 52.501, 13.401, "10115"), house(11, 52.5012, 13.4012, "10115")}),
        street("Kirchplatz", 1, "02977", {house(1, 51.440, 14.240, "02977")}),
        street("Zeil", 2, "60313", {house(1, 50.114, 8.680, "60313")}),
        street("Zeil", 3, "15230", {house(1, 52.340, 14.550, "15230")}),
    };
    for (const char* t : {"str", "straße", "strasse", "platz"}) s.rules.push_back({rules::kDeStreetTypes, t, ""});
    s.rules.push_back({rules::kDeCountryWords, "deutschland", ""});
    s.rules.push_back({rules::kDeCityAliases, "frankfurt a m", "frankfurt am main"});
    s.street_type_spellings = true;
    return s;
}

Flags flags_of(const Hit& h) { return Flags(h.flags.begin(), h.flags.end()); }

bool holds(const Flags& flags, std::initializer_list<std::string> want) {
    return std::all_of(want.begin(), want.end(),
                       [&](const std::string& f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); });
}

TEST(GermanFlow, DecoratedFormsLandOnTheHouseWithTheirFlags) {
    SearchSheet x(german_spec());
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* query;
        const char* street;
        const char* number;
        std::initializer_list<std::string> flags;
    } cases[] = {
        {"Saarstraße 9, 10115 Musterstadt", "Saarstraße", "9", {"street_exact", "pc_exact"}},
        {"mueller str 3 musterstadt", "Müllerstraße", "3", {"de_umlaut"}},
        {"D-10115 Musterstadt, Saarstraße 9", "Saarstraße", "9", {"de_country", "de_postcode"}},
        {"10115 Musterstadt, Saarstraße 9", "Saarstraße", "9", {"street_exact"}},
        {"An die Poststelle, Saarstraße 9, 10115 Musterstadt", "Saarstraße", "9", {"de_recipient_prefix"}},
        {"Saarstraße 9   10115 Musterstadt", "Saarstraße", "9", {"street_exact"}},
        {"Saarstraße 9, 10115 Musterstadt, Deutschland", "Saarstraße", "9", {"de_country"}},
        {"Kirchplatz 1, 2977 Hoyerswerda", "Kirchplatz", "1", {"de_postcode", "pc_exact"}},
        {"Saarstraße 9 bis 11, 10115 Musterstadt", "Saarstraße", "9", {}},
    };
    for (const Case& c : cases) {
        const std::vector<Hit> hits = index_query(*x, c.query, 1);
        ASSERT_EQ(hits.size(), 1u) << c.query;
        EXPECT_EQ(hits[0].precision, "house") << c.query;
        EXPECT_EQ(hits[0].street, c.street) << c.query;
        EXPECT_EQ(hits[0].housenumber, c.number) << c.query;
        EXPECT_TRUE(holds(flags_of(hits[0]), c.flags)) << c.query << ": " << testing::view(hits[0]);
    }
}

TEST(GermanFlow, LocalitiesNamedByAliasOrQualifierKeepTheirTown) {
    SearchSheet x(german_spec());
    ASSERT_TRUE(x.ok());
    // The city alias settles the locality: only Frankfurt am Main is kept,
    // and the hit says an alias was needed.
    std::vector<Hit> hits = index_query(*x, "Zeil 1, Frankfurt a M", 10);
    ASSERT_FALSE(hits.empty());
    for (const Hit& h : hits) EXPECT_EQ(h.commune, "Frankfurt am Main");
    EXPECT_TRUE(holds(flags_of(hits[0]), {"de_city_alias"}));
    // The Frankfurt qualifier reads "a.M." and tags every hit.
    hits = index_query(*x, "Zeil 1, Frankfurt a.M.", 10);
    ASSERT_FALSE(hits.empty());
    for (const Hit& h : hits) {
        EXPECT_EQ(h.commune, "Frankfurt am Main");
        EXPECT_TRUE(holds(flags_of(h), {"de_frankfurt"}));
    }
    hits = index_query(*x, "Zeil 1, Frankfurt Oder", 10);
    ASSERT_FALSE(hits.empty());
    for (const Hit& h : hits) EXPECT_EQ(h.commune, "Frankfurt (Oder)");
    // A street the named Frankfurt lacks is not answered from another town.
    for (const HitWithFeatures& h : query_feats_de(*x, "Kirchplatz 1, Frankfurt Oder", 10))
        EXPECT_EQ(h.first.commune, "Frankfurt (Oder)") << testing::view(h);
}

TEST(GermanFlow, LeadingZeroKeepsOnlyExactPostcodes) {
    build::SheetSpec s = german_spec();
    // A Kirchplatz in another town whose postcode agrees with 02977 only in
    // its thousands.
    s.streets.push_back(street("Kirchplatz", 0, "02999", {house(1, 52.502, 13.402, "02999")}));
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    // The town word names no commune, so the search streams every Kirchplatz.
    const std::vector<HitWithFeatures> hits = query_feats_de(*x, "Kirchplatz 1, 2977 Lausitz", 10);
    ASSERT_FALSE(hits.empty());
    for (const HitWithFeatures& h : hits) EXPECT_EQ(h.first.postcode, "02977") << testing::view(h);
}

TEST(GermanFlow, OtherSheetsAreNotTouched) {
    for (const char* country : {"deu", "fr"}) {
        SearchSheet x(german_spec(country));
        ASSERT_TRUE(x.ok());
        for (const char* text : {"mueller str 3 musterstadt", "D-10115 Musterstadt, Saarstraße 9", "Musterstadt"})
            EXPECT_EQ(views(query_feats_country_variants(*x, text, 10)), views(query_feats_d(*x, text, 10)))
                << country << " " << text;
    }
}

TEST(GermanFlow, EffectsBecomeFlagsOnce) {
    std::vector<HitWithFeatures> hits(2);
    hits[0].first.flags = {"de_country"};
    const de::Effect effects[] = {de::Effect::CountryPostcode, de::Effect::Umlaut, de::Effect::Umlaut};
    annotate_de_effects(hits, effects);
    EXPECT_EQ(flags_of(hits[0].first), (Flags{"de_country", "de_postcode", "de_umlaut"}));
    EXPECT_EQ(flags_of(hits[1].first), (Flags{"de_country", "de_postcode", "de_umlaut"}));
    annotate_de_effects(hits, {});
    EXPECT_EQ(hits[1].first.flags.size(), 3u);
}

// Readings are probed first (the driver with each search stopped after its
// exact phase). A decorated query whose first readings find nothing exact
// is answered by a later reading at the greatest quality the query can
// reach, without searching the first ones in full; a misspelt street is
// only found in full.
TEST(GermanFlow, ReadingsBelowTheBestPossibleAreOnlyProbed) {
    SearchSheet x(german_spec());
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* query;
        const char* flag;
        bool searched_in_full;
    } cases[] = {
        {"Saarstraße 9, 10115 Musterstadt", "street_exact", false},
        {"Saarstraße 9, D-10115 Musterstadt", "de_country", false},
        {"Saarstraße 9, 10115 Musterstadt, Deutschland", "de_country", false},
        {"Saarstrase 9, 10115 Musterstadt", "street_fuzzy", true},
    };
    for (const Case& c : cases) {
        DeFlowCounts counts;
        const std::vector<HitWithFeatures> hits = query_feats_de(*x, c.query, 1, &counts);
        ASSERT_EQ(hits.size(), 1u) << c.query;
        EXPECT_EQ(hits[0].first.street, "Saarstraße") << c.query;
        EXPECT_EQ(hits[0].first.housenumber, "9") << c.query;
        EXPECT_TRUE(holds(flags_of(hits[0].first), {c.flag})) << c.query << ": " << testing::view(hits[0]);
        EXPECT_GE(counts.shallow_probes + counts.probes, 1u) << c.query;
        EXPECT_EQ(counts.searches > 0, c.searched_in_full) << c.query;
    }
}

// A reading whose first search leaves the answer open is searched in full at
// once where no later reading can reach the best possible answer (a typo in
// the street: its only other reading shares its driver key; a range of
// houses, whose reading without "bis" is no better, and is then searched in
// full in turn against the best so far), and probed and set aside where one
// can (the recipient line's reading without it).
TEST(GermanFlow, ReadingsLeftOpenAreSetAsideOnlyForALaterReading) {
    SearchSheet x(german_spec());
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* query;
        size_t shallow_probes;
        size_t probes;
        size_t searches;
    } cases[] = {
        {"Saarstrase 9, 10115 Musterstadt", 1, 0, 1},
        {"An die Poststelle, Saarstraße 9, 10115 Musterstadt", 2, 1, 0},
        {"Saarstrase 9 bis 11, 10115 Musterstadt", 2, 0, 2},
    };
    for (const Case& c : cases) {
        DeFlowCounts counts;
        const std::vector<HitWithFeatures> hits = query_feats_de(*x, c.query, 1, &counts);
        ASSERT_EQ(hits.size(), 1u) << c.query;
        EXPECT_EQ(hits[0].first.street, "Saarstraße") << c.query;
        EXPECT_EQ(counts.shallow_probes, c.shallow_probes) << c.query;
        EXPECT_EQ(counts.probes, c.probes) << c.query;
        EXPECT_EQ(counts.searches, c.searches) << c.query;
    }
}

// One query's readings share the driver's answers; whatever is remembered,
// the answer is the one the readings give when each is searched afresh.
TEST(GermanFlow, RememberedSearchesGiveTheSameAnswers) {
    SearchSheet x(german_spec());
    ASSERT_TRUE(x.ok());
    for (const char* text : {"Saarstraße 9, 10115 Musterstadt", "saarstrasse 9 10115 musterstadt",
                             "An die Poststelle, Saarstraße 9, 10115 Musterstadt", "Zeil 1, Frankfurt a M"}) {
        const auto fresh = views(query_feats_de(*x, text, 5));
        DeDriverMemoScope scope;
        const auto first = views(query_feats_de(*x, text, 5));
        const auto again = views(query_feats_de(*x, text, 5));
        EXPECT_EQ(first, fresh) << text;
        EXPECT_EQ(again, fresh) << text;
    }
}

}  // namespace
}  // namespace tarnwik
