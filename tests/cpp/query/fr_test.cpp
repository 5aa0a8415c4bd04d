/*
 * Tests how French arrondissements are read from query words and how whole queries are answered
 * around them. fr_arrondissement_postcode_area classifies a query of a postcode and city words: it
 * names an arrondissement commune, contradicts itself, or is not applicable.
 * fr_arrondissement_constraint finds a designation anywhere in a query, or a conflict between two.
 * The last two tests run index_query on small French sheets. They check that a sheet without
 * arrondissements, and four-digit house numbers before abbreviated street types, are read as
 * ordinary addresses.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/country/fr.hpp"
#include "query/search_sheet.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

// Splits a key into words with the shared text helper, the form both arrondissement functions
// take.
std::vector<std::string_view> words(std::string_view key) { return tarnwik::text::words(key); }

// 75116 also names the 16th, and ordinals are accepted as 15e, 15eme and 1er. A postcode with a
// contradicting ordinal or city gives empty_answer, which still reports the postcode's commune.
// Cases outside this, such as a street word, two postcodes, an unknown arrondissement or no
// postcode, report no commune.
TEST(FrArrondissement, PostcodeArea) {
    using K = FrPostcodeArea::Kind;
    const struct {
        const char* key;
        K kind;
        const char* commune;
    } cases[] = {
        {"75015", K::commune, "paris 15e arrondissement"},
        {"75015 paris", K::commune, "paris 15e arrondissement"},
        {"75015 paris 15e arrondissement", K::commune, "paris 15e arrondissement"},
        {"paris 15eme 75015", K::commune, "paris 15e arrondissement"},
        {"75116 paris", K::commune, "paris 16e arrondissement"},
        {"75001 paris 1er", K::commune, "paris 1er arrondissement"},
        {"69003 lyon", K::commune, "lyon 3e arrondissement"},
        {"13016 marseille", K::commune, "marseille 16e arrondissement"},
        {"75015 paris 3e", K::empty_answer, "paris 15e arrondissement"},  // the ordinal contradicts the postcode
        {"lyon 3e 75015", K::empty_answer, "paris 15e arrondissement"},   // so does the city
        {"75015 marseille", K::empty_answer, "paris 15e arrondissement"},
        {"75015 paris rue x", K::not_applicable, ""},  // a street: the driver goes on
        {"75015 75016", K::not_applicable, ""},        // two postcodes
        {"75021 paris", K::not_applicable, ""},        // no such arrondissement
        {"69010 lyon", K::not_applicable, ""},
        {"75000 paris", K::not_applicable, ""},
        {"paris 15e", K::not_applicable, ""},          // no postcode
    };
    // Kind and commune are checked together, because empty_answer and conflict still carry a
    // commune.
    for (const auto& c : cases) {
        const auto w = words(c.key);
        const FrPostcodeArea a = fr_arrondissement_postcode_area(w);
        EXPECT_EQ(a.kind, c.kind) << c.key;
        EXPECT_EQ(a.commune, c.commune) << c.key;
    }
}

// A designation is an arrondissement postcode or a city word right before an in-range ordinal. Two
// that agree give one commune and two that differ give a conflict. Another town's postcode turns
// "paris 4e" after "avenue de" into none, while 75015 there makes a conflict.
TEST(FrArrondissement, Constraint) {
    using K = FrConstraint::Kind;
    const struct {
        const char* key;
        K kind;
        const char* commune;
    } cases[] = {
        {"12 rue x paris 15e", K::commune, "paris 15e arrondissement"},
        {"12 rue x 75015 paris", K::commune, "paris 15e arrondissement"},
        {"paris 15e rue x 75015", K::commune, "paris 15e arrondissement"},  // two designations, equal
        {"12 rue x 13001 marseille", K::commune, "marseille 1er arrondissement"},
        {"paris 15e rue x 75016", K::conflict, "paris 16e arrondissement"},
        {"75015 75016", K::conflict, "paris 15e arrondissement"},
        // A street named after the city, in another town's postcode.
        {"avenue de paris 4e 19240 allassac", K::none, ""},
        {"avenue de paris 4e 75015", K::conflict, "paris 15e arrondissement"},
        {"lyon 10e", K::none, ""},  // out of range
        {"12 rue x 75021 paris", K::none, ""},
        {"12 rue du 8e regiment paris", K::none, ""},  // no city right before an ordinal
        {"12 rue x", K::none, ""},
    };
    for (const auto& c : cases) {
        const auto w = words(c.key);
        const FrConstraint r = fr_arrondissement_constraint(w);
        EXPECT_EQ(r.kind, c.kind) << c.key;
        EXPECT_EQ(r.commune, c.commune) << c.key;
    }
}

// A sheet that keeps Paris as one commune has no arrondissement to answer
// with or to rule out: the postcode and ordinal words are read as usual.
TEST(FrArrondissement, ASheetWithoutArrondissementsReadsTheQueryAsUsual) {
    // One Paris commune and an Allassac street named after Paris. Each address must still come
    // back at house precision, and the bare postcode with city must come back as the Paris
    // commune.
    build::SheetSpec s;
    s.meta = {{"country", "fr"}, {"layer", "addresses"}};
    s.communes = {testing::commune("75056", "Paris", 900, 48.8566, 2.3522),
                  testing::commune("19005", "Allassac", 50, 45.2580, 1.4750)};
    s.streets = {testing::street("Rue Lecourbe", 0, "75015", {testing::house(12, 48.8400, 2.2990, "75015")}),
                 testing::street("Avenue de Paris", 1, "19240", {testing::house(4, 45.2590, 1.4760, "19240")})};
    testing::SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    for (const char* q : {"12 Rue Lecourbe, 75015 Paris", "12 Rue Lecourbe, Paris 15e", "Avenue de Paris 4, 19240 Allassac",
                          "Avenue de Paris 4, Allassac"}) {
        // k = 1 asks only for the best hit.
        const std::vector<Hit> hits = index_query(*x, q, 1);
        ASSERT_EQ(hits.size(), 1u) << q;
        EXPECT_EQ(hits[0].precision, "house") << q;
    }
    const std::vector<Hit> city = index_query(*x, "75015 Paris", 1);
    ASSERT_EQ(city.size(), 1u);
    EXPECT_EQ(city[0].commune, "Paris");
}

// French postcodes are digits only: a four-digit house number before a
// two-letter street abbreviation is no Dutch postcode.
TEST(FrArrondissement, FourDigitHouseBeforeAnAbbreviatedStreetType) {
    // Houses 1597 and 1265 exist on their streets. A house-precision answer carrying the typed
    // number shows that the four digits were read as a house number next to the postcode 19240.
    build::SheetSpec s;
    s.meta = {{"country", "fr"}, {"layer", "addresses"}};
    s.communes = {testing::commune("19005", "Allassac", 50, 45.2580, 1.4750)};
    s.streets = {testing::street("Avenue des Ardoisières", 0, "19240",
                                 {testing::house(1597, 45.2590, 1.4760, "19240"), testing::house(3, 45.2570, 1.4740, "19240")}),
                 testing::street("Place de la Mairie", 0, "19240", {testing::house(1265, 45.2585, 1.4755, "19240")})};
    testing::SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    for (const auto& [q, number] : {std::pair{"1597 Av. des Ardoisières, 19240 Allassac", "1597"},
                                    std::pair{"1265 Pl. de la Mairie, 19240 Allassac", "1265"}}) {
        const std::vector<Hit> hits = index_query(*x, q, 1);
        ASSERT_EQ(hits.size(), 1u) << q;
        EXPECT_EQ(hits[0].precision, "house") << q;
        EXPECT_EQ(hits[0].housenumber, number) << q;
    }
}

}  // namespace
}  // namespace tarnwik::query
