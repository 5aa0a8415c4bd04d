/*
 * Checks two readings of a strict "street house, postcode locality" line, the locality-qualifier
 * spec and the source-street typo spec, plus house-token matching. The table pins what the strict
 * shape rejects: spaces at either edge, tabs, extra fields, ranges, a zero house or one with a
 * leading zero, four-digit postcodes, and localities whose key normalises to nothing. A typo spec
 * is expected only when the house is purely numeric. It carries the postcode both as text and as a
 * number, so "01067" becomes 1067.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "de/de.hpp"

namespace tarnwik::de {
namespace {

using Qualifier = std::optional<DeStreetLocalityQualifierSpec>;
using Typo = std::optional<DeStrictSourceStreetTypoSpec>;

// Extra spaces inside the line are accepted, as the Freiburg row shows, but not at the edges. A
// 236-letter locality passes and a 240-letter one fails, so a length limit falls between them. An
// invalid byte in the street ends the key at "haupt".
TEST(DeReadings, StreetHouseCommaPostcodeLocality) {
    const auto none = std::nullopt;
    const struct {
        std::string input;
        Qualifier qualifier;
        Typo typo;
    } cases[] = {
        {"Hauptstr. 12a, 10115 Berlin", DeStreetLocalityQualifierSpec{"hauptstrasse", "berlin", "12a", "10115"}, none},
        {"Hauptstr. 12, 10115 Berlin", DeStreetLocalityQualifierSpec{"hauptstrasse", "berlin", "12", "10115"},
         DeStrictSourceStreetTypoSpec{"hauptstrasse", "berlin", "10115", 12, 10115}},
        {"Hauptstr. 012, 10115 Berlin", none, none},
        {"Hauptstr. 12-14, 10115 Berlin", none, none},
        {"Hauptstraße 5, 01067 Dresden", DeStreetLocalityQualifierSpec{"hauptstrasse", "dresden", "5", "01067"},
         DeStrictSourceStreetTypoSpec{"hauptstrasse", "dresden", "01067", 5, 1067}},
        {"Am Markt  9999B ,  79098   Freiburg im Breisgau",
         DeStreetLocalityQualifierSpec{"am markt", "freiburg im breisgau", "9999b", "79098"}, none},
        {"Hauptstr. 12ab, 10115 Berlin", none, none},
        {"Hauptstr. 12345, 10115 Berlin", none, none},
        {"Hauptstr. 0, 10115 Berlin", none, none},
        {"Hauptstr.12, 10115 Berlin", none, none},
        {"Straße des 17. Juni 5, 10623 Berlin", none, none},
        {"Hauptstr. 12, 1011 Berlin", none, none},
        {"Hauptstr. 12, 10115", none, none},
        {"Hauptstr. 12, 10115 Berlin 2", none, none},
        {"Hauptstr. 12, 10115 \u00C9\u00E9", none, none},  // a letter, but an empty key
        {"Hauptstr. 12, 10115 Berlin, Mitte", none, none},
        {" Hauptstr. 12, 10115 Berlin", none, none},
        {"Hauptstr. 12, 10115 Berlin\u00A0", none, none},
        {"Hauptstr. 12, 10115 Berlin; Mitte", none, none},
        {"Hauptstr. 12,\t10115 Berlin", none, none},
        {", 10115 Berlin", none, none},
        {"Hauptstr. 12, 10115 " + std::string(240, 'x'), none, none},
        {"Hauptstr. 12, 10115 " + std::string(236, 'x'),
         DeStreetLocalityQualifierSpec{"hauptstrasse", std::string(236, 'x'), "12", "10115"},
         DeStrictSourceStreetTypoSpec{"hauptstrasse", std::string(236, 'x'), "10115", 12, 10115}},
        {"Haupt\xFF 12, 10115 Berlin", DeStreetLocalityQualifierSpec{"haupt", "berlin", "12", "10115"},
         DeStrictSourceStreetTypoSpec{"haupt", "berlin", "10115", 12, 10115}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(de_street_locality_qualifier_spec(c.input), c.qualifier) << c.input;
        EXPECT_EQ(de_strict_source_street_typo_spec(c.input), c.typo) << c.input;
        // Read from the qualifier reading, the typo reading is the same.
        if (c.qualifier) EXPECT_EQ(de_strict_source_street_typo_spec(*c.qualifier), c.typo) << c.input;
    }
}

// Spaces, case and a hyphen between number and letter are ignored, so "12 A" and "12-a" match
// "12a". The letter suffix must appear on both sides or on neither. A missing housenumber does not
// match.
TEST(DeReadings, HouseTokenMatches) {
    const struct {
        std::optional<std::string> housenumber;
        const char* house;
        bool expected;
    } cases[] = {
        {"12a", "12a", true}, {"12 A", "12a", true}, {"12-a", "12a", true}, {"12", "12", true},
        {"12", "12a", false}, {"12a", "12", false}, {"12b", "12a", false}, {std::nullopt, "12", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(de_house_token_matches(c.housenumber, c.house), c.expected) << c.housenumber.value_or("(none)");
}

}  // namespace
}  // namespace tarnwik::de
