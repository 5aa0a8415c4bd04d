/*
 * Checks the rescue readings for German address lines that miss the strict shape: the postcode and
 * range predicates, a comma-split postcode-house query, a compact house pair such as 12-14 or 5/7,
 * and commune-core and locality scoring. A rescue query keeps the street field with the postcode
 * appended, stores the postcode as a number so a leading zero drops, and lowercases the locality.
 * In these rows, scores run from 0 for no fit to 4 for an exact fit between a locality, a postcode
 * and a commune name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "de/de.hpp"

namespace tarnwik::de {
namespace {

TEST(DeRescueReadings, Predicates) {
    // Exactly five ASCII digits are required and zeros are allowed. Fullwidth digits and a leading
    // space are rejected.
    for (const char* yes : {"10115", "01067", "00000"}) EXPECT_TRUE(is_five_digit_postcode(yes)) << yes;
    for (const char* no : {"", "1011", "101150", "1011a", " 10115", "１０１１５"}) EXPECT_FALSE(is_five_digit_postcode(no)) << no;

    // A dash between house tokens counts as a range, spaced or not. A dash inside the street word,
    // as in "A-Weg", a dangling dash and a slash do not. "A-Weg 5-7" still counts through its
    // house part.
    const struct {
        const char* text;
        bool range;
    } ranges[] = {
        {"Hauptstr. 12-14", true},      {"Hauptstr. 12 - 14", true},  {"Hauptstr. 12\u201314", true},
        {"Hauptstr. 12a\u2014b14", true}, {"A-Weg 5", false},           {"Hauptstr. 12-", false},
        {"-14", false},                 {"A-Weg 5-7", true},          {"Hauptstr. 12/14", false},
        {"", false},
    };
    for (const auto& c : ranges) EXPECT_EQ(de_house_range_separator(c.text), c.range) << c.text;

    // True only when the line has both a parenthetical and the Frankfurt/Main slash form. Either
    // one alone gives false.
    EXPECT_TRUE(de_parenthetical_locality_uses_slash_qualifier("Zeil 5 (Hinterhaus), 60313 Frankfurt/Main"));
    EXPECT_FALSE(de_parenthetical_locality_uses_slash_qualifier("Zeil 5 (Hinterhaus), 60313 Frankfurt am Main"));
    EXPECT_FALSE(de_parenthetical_locality_uses_slash_qualifier("Zeil 5, 60313 Frankfurt/Main"));
}

TEST(DeRescueReadings, CommaRescueQuery) {
    using Q = std::optional<DeCommaRescueQuery>;
    // Expected form: the street field and the postcode joined by a space, the postcode as a
    // number, and the locality lowercased.
    const Q berlin = DeCommaRescueQuery{"Hauptstr. 5 10115", 10115, "berlin"};
    // A trailing country name, Deutschland or Germany, is dropped. Any other trailing field, such
    // as a state name, rejects the line, and so do ranges, slashes and range words.
    const struct {
        const char* text;
        Q want;
    } cases[] = {
        {"Hauptstr. 5, 10115 Berlin", berlin},
        {"Hauptstr. 5, 10115 Berlin, Deutschland", berlin},
        {"  Hauptstr. 5 ,  10115   Berlin  ", berlin},
        {"Hauptstr. 5, 10115 Berlin, Germany", berlin},
        {"Hauptstr. 5, 01067 Dresden Neustadt", DeCommaRescueQuery{"Hauptstr. 5 01067", 1067, "dresden neustadt"}},
        {"Hauptstr. 5, 10115 Berlin, Bayern", std::nullopt},
        {"Hauptstr. 5-7, 10115 Berlin", std::nullopt},
        {"Hauptstr. 5/7, 10115 Berlin", std::nullopt},
        {"Hauptstr., 10115 Berlin", std::nullopt},      // no digit in the street field
        {"Hauptstr. 5, 10115", std::nullopt},           // no locality
        {"Hauptstr. 5, Berlin 10115", std::nullopt},    // the postcode must come first
        {"Hauptstr. 5, 1011 Berlin", std::nullopt},
        {"Hauptstr. 5 10115 Berlin", std::nullopt},     // one field
        {", 10115 Berlin", std::nullopt},
        {"A, B, C, D", std::nullopt},
        {"Hauptstr. 5 bis 7, 10115 Berlin", std::nullopt},  // a range word: not postal-tail eligible
    };
    for (const auto& c : cases) EXPECT_EQ(de_comma_postcode_house_rescue_query(c.text), c.want) << c.text;
}

// The expected query keeps only the left number, and its text keeps a leading zero ("015") while
// the number reads 15. The Effect records whether a dash or a slash joined the pair. The left
// number must be at least 1 and smaller than the right, both sides must be plain digits, and a
// five-digit side is rejected.
TEST(DeRescueReadings, CompactHousePair) {
    using P = std::optional<DeCompactHousePairSpec>;
    const struct {
        const char* text;
        P want;
    } cases[] = {
        {"Hauptstr. 12-14, 10115 Berlin", DeCompactHousePairSpec{"Hauptstr. 12 10115", "berlin", 10115, 12, 14, Effect::HouseRange}},
        {"Hauptstr. 12\u201314 10115 Berlin", DeCompactHousePairSpec{"Hauptstr. 12 10115", "berlin", 10115, 12, 14, Effect::HouseRange}},
        {"Hauptstr. 5/7 10115 Berlin", DeCompactHousePairSpec{"Hauptstr. 5 10115", "berlin", 10115, 5, 7, Effect::HouseSlash}},
        {"Hauptstr. 015-17 01067 Dresden", DeCompactHousePairSpec{"Hauptstr. 015 01067", "dresden", 1067, 15, 17, Effect::HouseRange}},
        {"Hauptstr. 14-12 10115 Berlin", std::nullopt},   // left not smaller
        {"Hauptstr. 0-2 10115 Berlin", std::nullopt},     // left below 1
        {"Hauptstr. 12a-14 10115 Berlin", std::nullopt},  // letters in the pair
        {"Hauptstr. 12-14-16 10115 Berlin", std::nullopt},
        {"Hauptstr. 12345-12346 10115 Berlin", std::nullopt},
        {"12-14 10115 Berlin", std::nullopt},             // no street
        {"Hauptstr. 12-14 10115", std::nullopt},          // no locality
        {"Hauptstr. 12-14 10115 Berlin 2", std::nullopt},
        {"Hauptstr. 12-14 10115 Berlin; Mitte", std::nullopt},
        {"Hauptstr. 12-14, Mitte, 10115 Berlin", std::nullopt},
        {"Hauptstr. 12-14 101155 Berlin", std::nullopt},  // six digits
        // Only the last group can be followed by a digit-free rest: that one
        // is read, with the text before it as the street.
        {"Am Hang 1-3 10115 Berlin 20-22 10117 Mitte",
         DeCompactHousePairSpec{"Am Hang 1-3 10115 Berlin 20 10117", "mitte", 10117, 20, 22, Effect::HouseRange}},
        // Shorter than a postcode: nothing to scan.
        {"", std::nullopt},
        {"1-2", std::nullopt},
        {"1234", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(de_compact_house_pair_spec(c.text), c.want) << c.text;
}

// The core is the lowercased name with every standalone "Stadt" token removed. "Neustadt" is
// untouched, "Stadt Stadt Gera Stadt" gives "gera", and "stadt" alone gives an empty core.
TEST(DeRescueReadings, CommuneCoreAndLocalityScore) {
    EXPECT_EQ(de_commune_core("Stadt Frankfurt"), "frankfurt");
    EXPECT_EQ(de_commune_core("Neustadt"), "neustadt");
    EXPECT_EQ(de_commune_core("stadt"), "");
    EXPECT_EQ(de_commune_core("Stadt Stadt Gera Stadt"), "gera");

    // In the rows that pass a core, the locality text is "irrelevant" and the score follows the
    // core and the postcode. The same core and commune "Frankfurt" score 4 with 15230 but 0 with
    // 15232, which scores 4 only with "Frankfurt (Oder)".
    const std::optional<std::string_view> none;
    const struct {
        const char* locality;
        std::optional<std::string_view> core;
        uint32_t postcode;
        const char* commune;
        uint8_t score;
    } cases[] = {
        {"berlin", none, 10115, "Berlin", 4},
        {"frankfurt", none, 60313, "Frankfurt am Main", 1},       // the core begins with it
        {"berlin", none, 10115, "Mitte", 3},                      // a Berlin district postcode
        {"berlin", none, 13187, "Pankow", 3},                     // the pair table
        {"berlin", none, 13187, "Mitte", 0},                      // a pair-table postcode names its district
        {"berlin", none, 10999, "Mitte", 0},
        {"sankt wendel", none, 66606, "St. Wendel", 1},           // an alias pair
        {"freiburg", none, 79115, "Freiburg im Breisgau", 3},
        {"dresden neustadt", none, 1067, "Dresden", 1},           // the locality begins with the core
        {"münchen", none, 80331, "Berlin", 0},
        {"", none, 10115, "Berlin", 0},
        {"irrelevant", "frankfurt oder", 15230, "Frankfurt", 4},
        {"irrelevant", "frankfurt oder", 15232, "Frankfurt", 0},
        {"irrelevant", "frankfurt oder", 15232, "Frankfurt (Oder)", 4},
        {"frankfurt", "frankfurt am main", 60313, "Frankfurt am Main", 4},
        {"frankfurt", "frankfurt am main", 60313, "Frankfurt", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(de_postcode_house_locality_score(c.locality, c.core, c.postcode, c.commune), c.score)
            << c.locality << " / " << c.commune << " " << c.postcode;

    // Only the listed locality and postcode pairs count as exact alias queries. Berlin with 10115,
    // or Pankow with 13187, does not.
    EXPECT_TRUE(de_is_exact_locality_alias_query("Berlin", 13187));
    EXPECT_TRUE(de_is_exact_locality_alias_query("Zerkwitz", 3222));
    EXPECT_FALSE(de_is_exact_locality_alias_query("Berlin", 10115));
    EXPECT_FALSE(de_is_exact_locality_alias_query("Pankow", 13187));
}

}  // namespace
}  // namespace tarnwik::de
