#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/country/dispatch.hpp"
#include "query/search_sheet.hpp"
#include "rules/rules.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::SearchSheet;
using testing::street;

Rules spanish_rules() {
    Rules r = rules::defaults();
    for (const char* t : {"calle", "camino", "plaza", "avenida"}) r.add(rules::kStreetTypesFrIt, t, "");
    r.add(rules::kAbbreviations, "c", "calle");
    return r;
}

TEST(EsFlow, StreetCoreAndRequestedCommune) {
    const Rules r = spanish_rules();
    rules::ScopedCurrent scope(r);
    const struct {
        const char* text;
        bool from_query;
        const char* core;
    } cores[] = {
        {"calle de la paz 5", true, "paz"},
        {"calle paz 5", true, "paz"},
        {"Calle de la Paz", false, "paz"},
        {"Camino del Cristo, Soto", true, "cristo"},
        {"5 calle mayor", true, ""},            // the number comes first
        {"plazuela mayor 3", true, "plazuela mayor"},  // not a street type: kept whole
        {"C/ de la Paz 5", true, "paz"},               // the type abbreviated
        {"calle de", true, ""},
        {"calle 5", true, ""},
        {"", false, ""},
    };
    for (const auto& c : cores) EXPECT_EQ(es_particle_street_key(c.text, c.from_query), c.core) << c.text;

    const struct {
        const char* query;
        const char* commune;
    } communes[] = {
        {"calle mayor 5, 28013 madrid, españa", "madrid"},
        {"calle mayor 5, madrid, tel 912345678", "madrid"},
        {"calle mayor 5 madrid", "madrid"},
        {"calle mayor madrid", ""},  // no number to end the street
        {"calle mayor 5", ""},
    };
    for (const auto& c : communes) EXPECT_EQ(es_requested_commune(c.query), c.commune) << c.query;
}

TEST(EsFlow, ConnectorVariants) {
    const Rules r = spanish_rules();
    rules::ScopedCurrent scope(r);
    EXPECT_EQ(es_connector_variants("calle de la paz 5, madrid"),
              (std::vector<std::string>{"calle paz 5, madrid", "calle de paz 5, madrid", "calle del paz 5, madrid",
                                        "calle dels paz 5, madrid", "calle de les paz 5, madrid",
                                        "calle de los paz 5, madrid", "calle de las paz 5, madrid",
                                        "calle de l paz 5, madrid", "calle d paz 5, madrid"}));
    EXPECT_EQ(es_connector_variants("Calle Paz 5").size(), 9u);
    EXPECT_EQ(es_connector_variants("Calle Paz 5").front(), "calle de paz 5");
    EXPECT_EQ(es_connector_variants("C/ Paz 5, madrid").front(), "calle de paz 5, madrid");
    EXPECT_TRUE(es_connector_variants("mayor 5, madrid").empty());  // no street type
    EXPECT_TRUE(es_connector_variants("calle de, madrid").empty());
}

// Soto with a "Camino del Cristo"; Terroba, a town nearby, with a "Calle
// Bajera" that a plain search for "Calle Cristo" lands on.
build::SheetSpec spanish_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "es"}, {"layer", "addresses"}};
    s.communes = {commune("26137", "Soto en Cameros", 50, 42.28, -2.43),
                  commune("26149", "Terroba", 30, 42.26, -2.44)};
    s.streets = {
        street("Camino del Cristo", 0, "26132", {house(6, 42.281, -2.431, "26132")}),
        street("Calle Bajera", 1, "26132", {house(6, 42.261, -2.441, "26132")}),
        street("Calle Real", 0, "26132", {house(2, 42.282, -2.432, "26132")}),
        // Two streets of one core in one town.
        street("Calle del Puente", 0, "26132", {house(13, 42.283, -2.433, "26132")}),
        street("Calle Puente", 0, "26132", {house(13, 42.293, -2.473, "26132")}),
    };
    for (const char* t : {"calle", "camino", "plaza", "avenida"}) s.rules.push_back({rules::kStreetTypesFrIt, t, ""});
    s.rules.push_back({rules::kAbbreviations, "c", "calle"});
    s.rules.push_back({rules::kAbbreviations, "cno", "camino"});
    return s;
}

TEST(EsFlow, AnotherConnectorFindsTheStreetOfTheTown) {
    SearchSheet x(spanish_spec());
    ASSERT_TRUE(x.ok());
    for (const char* q : {"Camino Cristo 6, 26132 Soto en Cameros", "Camino de Cristo 6, 26132 Soto en Cameros",
                          "Camino del Cristo 6, 26132 Soto en Cameros", "Cno Cristo 6, 26132 Soto en Cameros"}) {
        const std::vector<Hit> hits = index_query(*x, q, 1);
        ASSERT_EQ(hits.size(), 1u) << q;
        EXPECT_EQ(hits[0].street, "Camino del Cristo") << q;
        EXPECT_EQ(hits[0].precision, "house") << q;
    }
    // Without a town asked for, or with a street core no connector mends,
    // the plain answer stands.
    const std::vector<Hit> plain = index_query(*x, "Calle Real 2, 26132 Soto en Cameros", 1);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].street, "Calle Real");
    // The street typed, found in the town: its namesake of another
    // connector does not replace it.
    for (const auto& [q, want] : {std::pair{"Calle del Puente 13, 26132 Soto en Cameros", "Calle del Puente"},
                                  std::pair{"C/ del Puente 13, 26132 Soto en Cameros", "Calle del Puente"},
                                  std::pair{"Calle Puente 13, 26132 Soto en Cameros", "Calle Puente"}}) {
        const std::vector<Hit> hits = index_query(*x, q, 1);
        ASSERT_EQ(hits.size(), 1u) << q;
        EXPECT_EQ(hits[0].street, want) << q;
    }
}

// Whether the sheet's aliases may bring a number or an arrondissement city
// into a query that had none: computed once, from the sheet's own rules.
TEST(EsFlow, AliasGate) {
    const struct {
        int kind;
        const char* key;
        const char* value;
        bool gate;
    } cases[] = {
        {rules::kCityAliases, "dos hermanas", "Dos Hermanas", false},
        {rules::kCityAliases, "l h", "L'Hospitalet 2", true},
        {rules::kCityAliases, "ville lumiere", "Paris", true},
        {rules::kAbbreviations, "pza", "plaza", false},
        {rules::kAbbreviations, "c1", "calle 1", true},
    };
    for (const auto& c : cases) {
        build::SheetSpec s = spanish_spec();
        s.rules.push_back({c.kind, c.key, c.value});
        SearchSheet x(s);
        ASSERT_TRUE(x.ok());
        EXPECT_EQ(x->alias_gate(), c.gate) << c.key;
        EXPECT_EQ(x->alias_gate(), c.gate) << c.key;  // the same on the second call
    }
    SearchSheet plain(spanish_spec());
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->alias_gate());
}

}  // namespace
}  // namespace tarnwik
