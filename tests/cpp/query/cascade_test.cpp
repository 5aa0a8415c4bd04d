/*
 * Checks the layers above the street-data driver: the byte cap on query text, the release step
 * that strips the internal "__deferred_locality_drop" flag and keeps confidences non-increasing,
 * when a POI sheet is asked and when its answer replaces the address answer, the cap on k, and
 * which sheets skip per-country dispatch. Each sheet is built in memory from a build::SheetSpec
 * through testing::SearchSheet and must report ok() before any query. Results are compared through
 * views(), and the driver's own output from query_feats_street_data is the reference that
 * index_query is held to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/country/dispatch.hpp"
#include "query/cascade/driver.hpp"
#include "query/hit_lists.hpp"
#include "query/search_sheet.hpp"
#include "query/cascade/street_data.hpp"
#include "util/text.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::made_hit;
using testing::SearchSheet;
using testing::street;
using testing::views;

// bound_query_text keeps at most 1024 bytes, and when that limit falls inside a multi-byte UTF-8
// character it cuts before the character instead. For example, a 3-byte "€" starting at byte 1022
// would end at 1025, so only 1022 bytes are kept. A 4-byte emoji starting at 1020 ends exactly at
// 1024 and is kept whole.
TEST(Cascade, TextIsCutAtACharacterBoundary) {
    const std::string ascii(1500, 'a');
    EXPECT_EQ(bound_query_text(ascii).size(), 1024u);
    EXPECT_EQ(bound_query_text(ascii.substr(0, 1024)).size(), 1024u);
    EXPECT_EQ(bound_query_text("").size(), 0u);
    struct Case {
        size_t at;              // where the character starts
        std::string character;  // written there, ASCII around it
        size_t kept;
    };
    for (const Case& c : std::vector<Case>{{1023, "é", 1023},
                                           {1022, "é", 1024},
                                           {1022, "€", 1022},
                                           {1021, "€", 1024},
                                           {1021, "😀", 1021},
                                           {1023, "😀", 1023},
                                           {1020, "😀", 1024}}) {
        std::string text = std::string(c.at, 'a') + c.character;
        // Padding with 'b' to 1500 bytes puts every case past the limit, so a cut always happens
        // and its position depends only on where the character sits.
        text += std::string(1500 - text.size(), 'b');
        const std::string_view cut = bound_query_text(text);
        EXPECT_EQ(cut.size(), c.kept) << c.at << " " << c.character;
        // A valid result shows that no lone lead byte or continuation byte was left at the end of
        // the kept view.
        EXPECT_TRUE(text::valid_utf8(cut));
    }
}

TEST(Cascade, ReleasedHitsLoseTheInternalFlagAndNeverGainConfidence) {
    std::vector<HitWithFeatures> hits;
    for (auto [conf, flags] : std::vector<std::pair<float, std::vector<FixedText>>>{
             {0.9f, {"street_exact", "__deferred_locality_drop", "dropped_suffix"}},
             {0.95f, {"__deferred_locality_drop"}},
             {0.5f, {"__deferred_locality_drop", "commune_exact", "__deferred_locality_drop"}},
             {0.7f, {}}})
        hits.emplace_back(made_hit("house", conf, flags), Features{});
    const std::vector<Hit> out = released_hits(hits);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].confidence, 0.9f);
    EXPECT_EQ(out[1].confidence, 0.9f);
    EXPECT_EQ(out[2].confidence, 0.5f);
    EXPECT_EQ(out[3].confidence, 0.5f);
    EXPECT_EQ(out[0].flags, (std::vector<FixedText>{"street_exact", "dropped_suffix"}));
    EXPECT_TRUE(out[1].flags.empty());
    EXPECT_EQ(out[2].flags, (std::vector<FixedText>{"commune_exact"}));
}

TEST(Cascade, InternalFlagNeverLeavesTheSheetQuery) {
    build::SheetSpec s;
    s.meta = {{"country", "ru"}};
    s.communes = {commune("M1", "Москва", 1000, 55.75, 37.6)};
    s.streets = {street("Тверская", 0, "125009", {house(7, 55.76, 37.61), house(9, 55.7601, 37.61)})};
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    // Found only once the trailing word went: the driver tags the hits for
    // the layers above it.
    const char* text = "тверская 7 москва хзхз";
    const auto raw = query_feats_street_data(*x, text, 10);
    ASSERT_FALSE(raw.empty());
    // The top raw hit must carry the internal flag, or the stripping check below would prove
    // nothing.
    ASSERT_NE(std::find(raw[0].first.flags.begin(), raw[0].first.flags.end(), "__deferred_locality_drop"),
              raw[0].first.flags.end());
    const auto hits = index_query(*x, text, 10);
    ASSERT_EQ(hits.size(), raw.size());
    // Hit for hit, index_query must return the driver's flags with only the internal one removed,
    // in the same order.
    for (size_t i = 0; i < hits.size(); ++i) {
        std::vector<FixedText> kept;
        for (FixedText f : raw[i].first.flags)
            if (f != "__deferred_locality_drop") kept.push_back(f);
        EXPECT_EQ(hits[i].flags, kept);
    }
    // Once the internal flag is gone, the public "dropped_suffix" flag is the last one on the top
    // hit.
    EXPECT_EQ(hits[0].flags.back(), "dropped_suffix");
}

// poi_consulted looks at the top address hit. No hit, a city hit, a street below 0.3 or a
// fuzzy-street house below 0.6 each send the query on to the POI layer. The street_exact exemption
// covers house hits only, so an interpolated hit on an exact street at 0.25 is still checked. A
// weak hit listed after a strong one does not count.
TEST(Cascade, PoiLayerIsAskedOnlyForAWeakAnswer) {
    struct Case {
        std::vector<Hit> address;
        bool consulted;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{made_hit("city", 0.9f)}, true},
        {{made_hit("street", 0.29f)}, true},
        {{made_hit("street", 0.3f)}, false},
        {{made_hit("house", 0.59f, {"street_fuzzy"})}, true},
        {{made_hit("house", 0.6f, {"street_fuzzy"})}, false},
        // A house on an exactly matched street is never second-guessed.
        {{made_hit("house", 0.25f, {"street_exact"})}, false},
        {{made_hit("house", 0.25f, {"street_exact", "street_fuzzy"})}, false},
        {{made_hit("interp", 0.25f, {"street_exact"})}, true},
        {{made_hit("street", 0.9f), made_hit("city", 0.1f)}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(poi_consulted(cases[i].address), cases[i].consulted) << i;

    // poi_wins needs at least one POI hit. The POI answer then replaces the address answer when
    // the address answer is empty, or when the POI confidence is strictly higher.
    EXPECT_TRUE(poi_wins({}, {made_hit("house", 0.1f)}));
    EXPECT_FALSE(poi_wins({}, {}));
    EXPECT_TRUE(poi_wins({made_hit("street", 0.25f)}, {made_hit("house", 0.3f)}));
    EXPECT_FALSE(poi_wins({made_hit("street", 0.3f)}, {made_hit("house", 0.3f)})) << "equal confidence keeps the address";
    EXPECT_FALSE(poi_wins({made_hit("street", 0.3f)}, {}));
}

// The second argument of street() is the position of its commune in s.communes, so Rue du Moulin
// belongs to Borgo and the other street to Valmora.
build::SheetSpec address_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}, {"layer", "addresses"}};
    s.communes = {commune("V1", "Valmora", 400, 44.9, 8.6), commune("B1", "Borgo", 100, 44.95, 8.7)};
    s.streets = {street("Rue de la Gare", 0, "15030", {house(1, 44.9, 8.6), house(3, 44.9001, 8.6)}),
                 street("Rue du Moulin", 1, "15040", {house(2, 44.95, 8.7)})};
    return s;
}

// The POI layer holds its places as streets with a single house.
build::SheetSpec poi_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}, {"layer", "poi"}};
    s.communes = {commune("V1", "Valmora", 400, 44.9, 8.6)};
    s.streets = {street("Musee Civique", 0, "15030", {house(1, 44.9005, 8.6005)}),
                 street("Rue de la Gare", 0, "15030", {house(1, 44.91, 8.61), house(3, 44.9101, 8.61)})};
    return s;
}

TEST(Cascade, PoiAnswerReplacesAWeakAddressAnswer) {
    SearchSheet address(address_spec());
    SearchSheet poi(poi_spec());
    ASSERT_TRUE(address.ok() && poi.ok());

    // An exact street and house: the POI layer is not asked.
    const auto exact = index_query(*address, "Rue de la Gare 3, Valmora", 10);
    ASSERT_FALSE(exact.empty());
    ASSERT_EQ(exact.front().precision, "house");
    // With a house hit on an exactly matched street, the cascade returns the address answer
    // unchanged.
    EXPECT_EQ(views(query_cascade(*address, &*poi, "Rue de la Gare 3, Valmora", 10)), views(exact));

    // The address sheet knows no museum; the POI layer does.
    const char* museum = "Musee Civique 1, Valmora";
    const auto weak = index_query(*address, museum, 10);
    ASSERT_TRUE(poi_consulted(weak));
    const auto places = index_query(*poi, museum, 10);
    ASSERT_FALSE(places.empty());
    // The cascade returns the POI hits in their own order, each with "poi_layer" appended after
    // its own flags.
    const auto answer = query_cascade(*address, &*poi, museum, 10);
    ASSERT_EQ(answer.size(), places.size());
    for (size_t i = 0; i < answer.size(); ++i) {
        auto flags = places[i].flags;
        flags.push_back("poi_layer");
        EXPECT_EQ(answer[i].flags, flags);
        EXPECT_EQ(answer[i].street, places[i].street);
    }
    // Without a POI sheet, the weak address answer is returned as it is.
    EXPECT_EQ(views(query_cascade(*address, nullptr, museum, 10)), views(weak));

    // The empty text never reaches the POI layer.
    EXPECT_TRUE(query_cascade(*address, &*poi, "", 10).empty());
}

// Each of 130 communes holds a Rue de la Gare with house 1, so the query has more matches than
// kMaxHits. Asking for 500 and for 100 gives the same list, which places the cap at or below 100.
// k = 0 returns nothing through either entry point, and the capped list keeps confidences
// non-increasing.
TEST(Cascade, KIsCappedAndZeroAsksNothing) {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}};
    for (int i = 0; i < 130; ++i) {
        s.communes.push_back(commune(std::string("C").append(std::to_string(i)), std::string("Commune ").append(std::to_string(i)), 10 + i, 44 + i * 0.01, 8));
        s.streets.push_back(street("Rue de la Gare", static_cast<uint32_t>(i), "", {house(1, 44 + i * 0.01, 8)}));
    }
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    // Precondition: the sheet answers with more than the cap.
    ASSERT_GT(index_query(*x, "Rue de la Gare 1", 500).size(), kMaxHits);
    const auto capped = query_cascade(*x, nullptr, "Rue de la Gare 1", 500);
    EXPECT_EQ(capped.size(), kMaxHits);
    EXPECT_EQ(views(capped), views(query_cascade(*x, nullptr, "Rue de la Gare 1", 100)));
    EXPECT_EQ(query_cascade(*x, nullptr, "Rue de la Gare 1", 3).size(), 3u);
    EXPECT_TRUE(query_cascade(*x, nullptr, "Rue de la Gare 1", 0).empty());
    EXPECT_TRUE(index_query(*x, "Rue de la Gare 1", 0).empty());
    for (size_t i = 1; i < capped.size(); ++i) EXPECT_LE(capped[i].confidence, capped[i - 1].confidence);
}

// The text is padded with spaces to 1023 bytes, so the 2-byte "é" straddles the 1024-byte limit
// and the cut keeps exactly the prefix. The trailing 'z' run is therefore never seen, and both
// query_cascade and index_query must answer as they do for the prefix.
TEST(Cascade, LongQueriesAreAnsweredFromTheirCutText) {
    SearchSheet x(address_spec());
    ASSERT_TRUE(x.ok());
    std::string text = "Rue de la Gare 3, Valmora";
    text += std::string(1023 - text.size(), ' ');
    const std::string prefix = text;
    text += "é";
    text += std::string(1500 - text.size(), 'z');
    const auto expected = query_cascade(*x, nullptr, prefix, 10);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(views(query_cascade(*x, nullptr, text, 10)), views(expected));
    EXPECT_EQ(views(index_query(*x, text, 10)), views(expected));
}

TEST(Cascade, IndexQueryIsTheStreetDataPathUnderTheSheetsRules) {
    build::SheetSpec s = address_spec();
    // The sheet's own abbreviation makes "rte" read as "route".
    s.streets.push_back(street("Route Neuve", 0, "15030", {house(8, 44.902, 8.602)}));
    s.rules = {{rules::kAbbreviations, "rte", "route"}};
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    // Every text, including one that matches nothing, must give released_hits over the driver's
    // output, so index_query adds only the release step.
    for (const char* text : {"Rte Neuve 8, Valmora", "Rue de la Gare 3, Valmora", "Valmora", "zzz"}) {
        const auto expected = released_hits(query_feats_street_data(*x, text, 10));
        const std::vector<Hit> got = [&] {
            // index_query installs the sheet's rules itself.
            const rules::ScopedCurrent plain(rules::fallback());
            return index_query(*x, text, 10);
        }();
        EXPECT_EQ(views(got), views(expected)) << text;
    }
    const auto route = index_query(*x, "Rte Neuve 8, Valmora", 10);
    ASSERT_FALSE(route.empty());
    EXPECT_EQ(route.front().street, "Route Neuve");
}

using Meta = std::vector<std::pair<std::string, std::string>>;

// dispatch_country reads only the first "country" entry and accepts it only when it is exactly two
// bytes long. So "deu" followed by "de" gives no country rather than falling through to the later
// entry, while other keys listed before it are passed over.
TEST(Dispatch, CountryIsTheFirstTwoByteCountryEntry) {
    const auto country_of = [](Meta meta) {
        build::SheetSpec s = address_spec();
        s.meta = std::move(meta);
        SearchSheet x(s);
        EXPECT_TRUE(x.ok());
        // The sheet is destroyed when the lambda returns, so the view is turned into a std::string
        // inside the optional first.
        return dispatch_country(*x).transform([](std::string_view c) { return std::string(c); });
    };
    EXPECT_EQ(country_of({{"country", "de"}}), "de");
    EXPECT_EQ(country_of({{"layer", "addresses"}, {"country", "it"}}), "it");
    EXPECT_EQ(country_of({{"country", "deu"}}), std::nullopt);
    EXPECT_EQ(country_of({{"country", "d"}}), std::nullopt);
    EXPECT_EQ(country_of({{"country", "deu"}, {"country", "de"}}), std::nullopt);
    EXPECT_EQ(country_of({}), std::nullopt);
}

// With no usable country code, or with fr or pt, the country-variant entry must return exactly
// what query_feats_d returns. This holds for addresses, a bare commune, the empty text and a
// postcode query alike.
TEST(Dispatch, OtherCountriesGoStraightToTheDriver) {
    for (const Meta& meta : {Meta{}, Meta{{"country", "deu"}}, Meta{{"country", "fr"}}, Meta{{"country", "pt"}},
                             Meta{{"country", "deu"}, {"country", "de"}}}) {
        build::SheetSpec s = address_spec();
        s.meta = meta;
        SearchSheet x(s);
        ASSERT_TRUE(x.ok());
        for (const char* text : {"Rue de la Gare 3, Valmora", "rue du moulin borgo", "Valmora", "", "75015 paris"})
            EXPECT_EQ(views(query_feats_country_variants(*x, text, 10)), views(query_feats_d(*x, text, 10))) << text;
    }
}

}  // namespace
}  // namespace tarnwik
