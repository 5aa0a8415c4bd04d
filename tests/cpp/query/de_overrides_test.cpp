#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/country/de_overrides.hpp"
#include "query/hit_lists.hpp"
#include "query/search_sheet.hpp"
#include "rules/rules.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::SearchSheet;
using testing::street;
using Hits = std::vector<HitWithFeatures>;
using S = MatchFlags::Slot;

// Musterstadt with a Hauptstraße (houses 5 and 7 in 10115), a Bahnhofstraße,
// a street written "Lindenstr." without postcode beside its namesake
// "Lindenstraße" of 10117 (houses 1 and 9), and Nürnberg with a Königstraße.
build::SheetSpec override_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes = {commune("01", "Musterstadt", 900, 52.50, 13.40), commune("02", "Nürnberg", 800, 49.45, 11.08)};
    s.streets = {
        street("Hauptstraße", 0, "10115", {house(5, 52.500, 13.400, "10115"), house(7, 52.5001, 13.4001, "10115")}),
        street("Bahnhofstraße", 0, "10115", {house(3, 52.501, 13.401, "10115")}),
        street("Lindenstraße", 0, "10117", {house(1, 52.502, 13.402, "10117"), house(9, 52.503, 13.403, "10117")}),
        street("Lindenstr.", 0, "", {house(5, 52.504, 13.404)}),
        street("Königstraße", 1, "90402", {house(12, 49.450, 11.080, "90402")}),
    };
    for (const char* t : {"str", "straße", "strasse"}) s.rules.push_back({rules::kDeStreetTypes, t, ""});
    s.street_type_spellings = true;
    return s;
}

// The overrides as the German flow calls them, with the readings of `raw`.
std::optional<Hits> typo(const Index& x, std::string_view raw, const Hits& best) {
    return de_strict_source_street_typo_override(x, de::de_strict_source_street_typo_spec(raw), best);
}
std::optional<size_t> promotion(std::string_view raw, const Hits& best) {
    return de_street_locality_qualifier_promotion(de::de_street_locality_qualifier_spec(raw), best);
}
std::optional<Hits> blank(const Index& x, std::string_view raw, const Hits& best) {
    return de_blank_postcode_house_override(x, raw, de::de_street_locality_qualifier_spec(raw), best);
}
bool has(const Hit& h, std::string_view flag) {
    return std::find(h.flags.begin(), h.flags.end(), flag) != h.flags.end();
}

TEST(DeOverrides, CompoundFallbackTakesTheOneStreetOfTheReading) {
    SearchSheet x(override_spec());
    ASSERT_TRUE(x.ok());
    const struct {
        const char* raw;
        const char* street;
        const char* number;
        bool pair;
    } found[] = {
        {"Hauptstr. 5 (Hinterhaus), 10115 Musterstadt", "Hauptstraße", "5", false},
        {"Hauptstr. 5/7 (Aufgang B), 10115 Musterstadt", "Hauptstraße", "5", true},
        {"Muster GmbH, 3, Bahnhofstraße, Einkauf, Zentrale, Musterstadt, Deutschland, 10115", "Bahnhofstraße", "3",
         false},
        {"c/o Max Mustermann Bahnhofstr 3 Musterstadt, 10115 Musterstadt", "Bahnhofstraße", "3", false},
        // The town with an umlaut: its key (nuernberg) is not how the
        // commune names are looked up (nurnberg).
        {"Muster GmbH, 12, Königstraße, Einkauf, Zentrale, Nürnberg, Deutschland, 90402", "Königstraße", "12", false},
    };
    for (const auto& c : found) {
        const auto hits = de_audited_compound_fallback(*x, c.raw);
        ASSERT_TRUE(hits) << c.raw;
        ASSERT_EQ(hits->size(), 1u);
        const Hit& h = (*hits)[0].first;
        EXPECT_EQ(h.street, c.street) << c.raw;
        EXPECT_EQ(h.housenumber, c.number) << c.raw;
        EXPECT_TRUE(has(h, "de_audited_compound")) << c.raw;
        EXPECT_EQ(has(h, "de_house_set_exact"), c.pair) << c.raw;
    }
    for (const char* raw : {
             "Hauptstr. 9 (Hinterhaus), 10115 Musterstadt",          // no house 9
             "Hauptstr. 5/9 (Aufgang B), 10115 Musterstadt",         // the pair's second house is missing
             "Hauptstr. 5 (Hinterhaus), 10117 Musterstadt",          // not in that postcode
             "Hauptstr. 5 (Hinterhaus), 10115 Anderswo",             // no such town
             "Hauptstraße 5, 10115 Musterstadt",                     // no rigid layout
         })
        EXPECT_FALSE(de_audited_compound_fallback(*x, raw)) << raw;

    // Two streets of the reading in the postcode: nothing.
    build::SheetSpec s = override_spec();
    s.communes.push_back(commune("03", "Musterstadt", 10, 52.6, 13.4));
    s.streets.push_back(street("Hauptstraße", 2, "10115", {house(5, 52.600, 13.400, "10115")}));
    SearchSheet y(s);
    ASSERT_TRUE(y.ok());
    EXPECT_FALSE(de_audited_compound_fallback(*y, "Hauptstr. 5 (Hinterhaus), 10115 Musterstadt"));
}

// In a c/o line the recipient's words run into the street: the one street
// of the postcode that some split names, with the house and its letter.
TEST(DeOverrides, CompoundFallbackSplitsTheCareOfLine) {
    build::SheetSpec s = override_spec();
    s.streets.push_back(street("Am Lindenhof", 0, "10115", {house(2, 52.505, 13.405, "10115", "b")}));
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    const auto hits = de_audited_compound_fallback(*x, "c/o Max Mustermann Am Lindenhof 2b Musterstadt, 10115 Musterstadt");
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.street, "Am Lindenhof");
    EXPECT_EQ((*hits)[0].first.housenumber, "2b");
    for (const char* raw : {
             "c/o Max Mustermann Am Lindenhof 2c Musterstadt, 10115 Musterstadt",  // no 2c
             "c/o Max Mustermann Am Lindenhof 2 Musterstadt, 10115 Musterstadt",   // only 2b
             "c/o Max Am Lindenhof 7 Musterstadt, 10115 Musterstadt",              // 7 is on Hauptstraße
         })
        EXPECT_FALSE(de_audited_compound_fallback(*x, raw)) << raw;

    // A recipient whose last word with the street names a second street of
    // the postcode that holds the house: two readings fit, so nothing.
    s.streets.push_back(street("Hof Am Lindenhof", 0, "10115", {house(2, 52.506, 13.406, "10115", "b")}));
    SearchSheet y(s);
    ASSERT_TRUE(y.ok());
    EXPECT_FALSE(de_audited_compound_fallback(*y, "c/o Max Hof Am Lindenhof 2b Musterstadt, 10115 Musterstadt"));
    EXPECT_TRUE(de_audited_compound_fallback(*y, "c/o Max Mustermann Am Lindenhof 2b Musterstadt, 10115 Musterstadt"));
}

TEST(DeOverrides, StreetTypoOfThePostcodesRoster) {
    SearchSheet x(override_spec());
    ASSERT_TRUE(x.ok());
    const Hits none;
    auto hits = typo(*x, "Hauptstrase 5, 10115 Musterstadt", none);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.street, "Hauptstraße");
    EXPECT_TRUE(has((*hits)[0].first, "de_strict_source_street_typo"));
    EXPECT_GT((*hits)[0].second[S::commune_exact], 0.5f);
    // A transposition is one edit.
    EXPECT_TRUE(typo(*x, "Huaptstraße 5, 10115 Musterstadt", none));
    for (const char* raw : {
             "Hauptstrase 9, 10115 Musterstadt",   // no house 9
             "Hauptstrase 5, 10115 Anderswo",      // the town does not fit
             "Hauptstrase 5a, 10115 Musterstadt",  // a letter: no reading
             "Xauptstraße 5, 10115 Musterstadt",   // the first letter differs
             "Hauptstraße 5, 10115 Musterstadt",   // no typo at all
             "Hauptweg 5, 10115 Musterstadt",      // too far
         })
        EXPECT_FALSE(typo(*x, raw, none)) << raw;

    // Two edits, and still similar enough.
    EXPECT_TRUE(typo(*x, "Hptstr 5, 10115 Musterstadt", none));

    // Two streets of the postcode one edit away: nothing.
    build::SheetSpec s = override_spec();
    s.streets.push_back(street("Hauptstrabe", 0, "10115", {house(5, 52.505, 13.405, "10115")}));
    SearchSheet y(s);
    ASSERT_TRUE(y.ok());
    EXPECT_FALSE(typo(*y, "Hauptstrase 5, 10115 Musterstadt", none));

    // The best answer already the house in the postcode: nothing to do.
    Hits best(1);
    best[0].first.precision = "house";
    best[0].first.housenumber = "5";
    best[0].first.postcode = "10115";
    EXPECT_FALSE(typo(*x, "Hauptstrase 5, 10115 Musterstadt", best));
}

TEST(DeOverrides, TypoListFilterWithoutRoster) {
    SearchSheet x(override_spec());
    ASSERT_TRUE(x.ok());
    auto hit = [](std::string number, std::string postcode, std::string commune) {
        HitWithFeatures h;
        h.first.precision = "house";
        h.first.housenumber = std::move(number);
        h.first.postcode = std::move(postcode);
        h.first.commune = std::move(commune);
        return h;
    };
    // 20000 has no roster: the hits of house 5 in another postcode and town go.
    const Hits best = {hit("5", "30000", "Anderswo"), hit("5", "20000", "Musterstadt"), hit("7", "30000", "Anderswo")};
    const auto kept = typo(*x, "Hauptstrase 5, 20000 Musterstadt", best);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].first.postcode, "20000");
    // Nothing dropped, or everything: nothing.
    EXPECT_FALSE(typo(*x, "Hauptstrase 5, 20000 Musterstadt", Hits{best[1]}));
    EXPECT_FALSE(typo(*x, "Hauptstrase 5, 20000 Musterstadt", Hits{best[0]}));
}

TEST(DeOverrides, QualifierPromotesTheStreetNamedWithItsPlace) {
    auto hit = [](std::string street, std::string postcode, std::initializer_list<S> slots) {
        HitWithFeatures h;
        h.first.precision = "house";
        h.first.street = std::move(street);
        h.first.housenumber = "5";
        h.first.postcode = std::move(postcode);
        h.first.commune = "Musterdorf";
        for (S s : slots) h.second[s] = 1.0f;
        return h;
    };
    const HitWithFeatures top = hit("Hauptstraße", "10117", {S::street_exact, S::pc_dept, S::house_rep});
    const HitWithFeatures named = hit("Hauptstraße (Musterdorf)", "", {S::street_exact, S::house_rep});
    const HitWithFeatures other = hit("Nebenstraße", "10115", {S::street_exact, S::house_rep});
    const char* raw = "Hauptstraße 5, 10115 Musterdorf";
    EXPECT_EQ(promotion(raw, Hits{top, other, named}), 2u);
    // Twice, or with a postcode, or the top in the typed postcode: nothing.
    EXPECT_FALSE(promotion(raw, Hits{top, named, named}));
    HitWithFeatures with_postcode = named;
    with_postcode.first.postcode = "10115";
    EXPECT_FALSE(promotion(raw, Hits{top, with_postcode}));
    HitWithFeatures exact_top = top;
    exact_top.second[S::pc_exact] = 1.0f;
    EXPECT_FALSE(promotion(raw, Hits{exact_top, named}));
    // Only the first five hits count.
    EXPECT_FALSE(promotion(raw, Hits{top, other, other, other, other, named}));
}

TEST(DeOverrides, BlankPostcodeStreetHoldsTheExactHouse) {
    SearchSheet x(override_spec());
    ASSERT_TRUE(x.ok());
    // The readings' answer is Lindenstraße of 10117 near house 5; the
    // street written "Lindenstr." without postcode has the house.
    HitWithFeatures near;
    near.first.precision = "near";
    near.first.street = "Lindenstraße";
    near.first.housenumber = "9";
    near.first.postcode = "10117";
    near.first.commune = "Musterstadt";
    for (S s : {S::street_exact, S::commune_exact, S::pc_exact, S::pc_dept}) near.second[s] = 1.0f;
    const char* raw = "Lindenstraße 5, 10117 Musterstadt";
    const auto hits = blank(*x, raw, Hits{near});
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.street, "Lindenstr.");
    EXPECT_EQ((*hits)[0].first.housenumber, "5");
    EXPECT_TRUE(has((*hits)[0].first, "de_blank_postcode_house_override"));
    // A house the blank street lacks, a top hit with the house, or one that
    // dropped words: nothing.
    EXPECT_FALSE(blank(*x, "Lindenstraße 7, 10117 Musterstadt", Hits{near}));
    HitWithFeatures exact = near;
    exact.second[S::house_rep] = 1.0f;
    EXPECT_FALSE(blank(*x, raw, Hits{exact}));
    HitWithFeatures dropped = near;
    dropped.first.flags.push_back("dropped_prefix");
    EXPECT_FALSE(blank(*x, raw, Hits{dropped}));
    EXPECT_FALSE(blank(*x, "Lindenstraße (5), 10117 Musterstadt", Hits{near}));
    // In the flow the readings find that house themselves.
    const std::vector<Hit> flow = index_query(*x, raw, 1);
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].street, "Lindenstr.");
    EXPECT_EQ(flow[0].housenumber, "5");

    uint64_t budget = 1;
    const uint32_t linden = 2;
    ASSERT_EQ(x->street_count(), 5u);
    EXPECT_FALSE(de_exact_house_record_postcodes(*x, linden, x->street(linden), 9, 0, budget));  // two houses
    budget = 8;
    const auto postcodes = de_exact_house_record_postcodes(*x, linden, x->street(linden), 9, 0, budget);
    ASSERT_TRUE(postcodes);
    EXPECT_EQ(*postcodes, std::vector<std::string>{"10117"});
    budget = 0;
    EXPECT_FALSE(de_exact_house_record_postcodes(*x, linden, x->street(linden), 9, 0, budget));
}

TEST(DeOverrides, EditMeasures) {
    EXPECT_EQ(de_osa_distance(U"hauptstrasse", U"hauptstrase"), 1u);
    EXPECT_EQ(de_osa_distance(U"hauptstrasse", U"huaptstrasse"), 1u);
    EXPECT_EQ(de_osa_distance(U"ab", U"ba"), 1u);
    EXPECT_EQ(de_osa_distance(U"ca", U"abc"), 3u);  // no edit of a transposed pair
    EXPECT_EQ(de_matching_bytes("abcd", "bcda"), 3u);
    EXPECT_EQ(de_matching_bytes("hauptstrasse", "hauptstrase"), 11u);
    EXPECT_EQ(de_matching_bytes("", "abc"), 0u);
    EXPECT_EQ(de_matching_bytes("qabxcd", "abycdf"), 4u);
}

}  // namespace
}  // namespace tarnwik
