/*
 * Checks how a raw German query becomes seeds, each a normalised text tagged with the Effects that
 * produced it. derived_seeds usually yields the plain lowercased form first, then variants for
 * spelled umlauts, expanded abbreviations, spaced house ranges and structural clean-up, in an
 * order the rows pin exactly. The other tests isolate single steps: the postal-tail gate, the raw
 * clean-up chain, compact letter ranges such as 12a-12c, and the official commune alias rewrite.
 * print.hpp lets gtest print mismatching seed vectors with effect names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "de/de.hpp"
#include "de/print.hpp"

namespace tarnwik::de {
namespace {

using enum Effect;
using Seeds = std::vector<DeQuerySeed>;
using Pair = std::optional<std::pair<std::string, std::string>>;

// "pl." expands to "platz" only in "Marktpl. 5": "Apl." and "Marktpl." with no number stay as
// written. "bis" and "und" between numbers act as range words, and only the "und" between the
// numbers is removed. For a slash with a one-digit right side, 5/2 gains a HouseSlash variant "5 1
// 2". The rows 5/22, 5/2/3 and 12 1/2 get no such variant.
TEST(DeSeeds, DerivedSeeds) {
    const struct {
        const char* input;
        Seeds expected;
    } cases[] = {
        {"Müllerstraße 5", {{"mullerstraße 5", {}}, {"muellerstrasse 5", {Umlaut}}}},
        {"Marktpl. 5 Bonn", {{"marktpl 5 bonn", {}}, {"marktplatz 5 bonn", {Abbrev}}}},
        {"Apl. 5 Bonn", {{"apl 5 bonn", {}}}},
        {"Marktpl. Bonn", {{"marktpl bonn", {}}}},
        {"Hauptstr 12\u201314 Berlin", {{"hauptstr 12\u201314 berlin", {}}, {"hauptstr 12 14 berlin", {HouseRange}}}},
        {"Hauptstr 12 bis 14 Berlin", {{"hauptstr 12 bis 14 berlin", {}}, {"hauptstr 12 14 berlin", {HouseRange}}}},
        {"Hauptstr 12 und 14 und Berlin", {{"hauptstr 12 und 14 und berlin", {}}, {"hauptstr 12 14 und berlin", {HouseRange}}}},
        {"Hauptstr 12a-12c Berlin",
         {{"hauptstr 12a 12c berlin", {HouseRange}}, {"hauptstr 12a berlin", {HouseRange}}}},
        {"Hauptstr 5/2", {{"hauptstr 5 2", {}}, {"hauptstr 5 1 2", {HouseSlash}}}},
        {"Hauptstr 12/2", {{"hauptstr 12 2", {}}, {"hauptstr 12 1 2", {HouseSlash}}}},
        {"Hauptstr 1/2", {{"hauptstr 1 2", {}}, {"hauptstr 1 1 2", {HouseSlash}}}},
        {"Hauptstr 12 1/2", {{"hauptstr 12 1 2", {}}}},
        {"Hauptstr 5/22", {{"hauptstr 5 22", {}}}},
        {"Hauptstr 5/2 bis 7", {{"hauptstr 5 2 bis 7", {}}, {"hauptstr 5 2 7", {HouseRange}}}},
        {"Hauptstr 5/2/3", {{"hauptstr 5 2 3", {}}}},
        // The restored comma normalises away; the spelled umlaut does not.
        {"Hauptstraße 5   10115 Berlin", {{"hauptstraße 5 10115 berlin", {}}, {"hauptstrasse 5 10115 berlin", {Umlaut}}}},
        // Clean-up, then "pl." on the query and on the clean-up, each with
        // its range spaced, then the query's range spaced.
        {"Marktpl. 5-7, 53111 Bonn, Tel. 0228 123456",
         {{"marktpl 5 53111 bonn tel 0228 123456", {}},
          {"marktpl 5 53111 bonn", {SubaddressTail}},
          {"marktplatz 5 53111 bonn tel 0228 123456", {Abbrev}},
          {"marktplatz 5 7 53111 bonn tel 0228 123456", {Abbrev, HouseRange}},
          {"marktplatz 5 53111 bonn", {SubaddressTail, Abbrev}},
          {"marktplatz 5 7 53111 bonn", {SubaddressTail, Abbrev, HouseRange}},
          {"marktpl 5 7 53111 bonn tel 0228 123456", {HouseRange}}}},
        {"", {{"", {}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(derived_seeds(c.input), c.expected) << c.input;
}

// Dash ranges, letter ranges, "bis" and a bare slash make a line ineligible for the postal tail,
// but a fraction after a house number, as in "12 1/2", does not.
TEST(DeSeeds, PostalTailEligible) {
    EXPECT_FALSE(postal_tail_eligible("Hauptstr 12\u201314 Berlin"));
    EXPECT_FALSE(postal_tail_eligible("Hauptstr 5/2"));
    EXPECT_FALSE(postal_tail_eligible("Hauptstr 12a-12c Berlin"));
    EXPECT_FALSE(postal_tail_eligible("Hauptstr 12 bis 14 Berlin"));
    EXPECT_TRUE(postal_tail_eligible("Hauptstr 12 Berlin"));
    EXPECT_TRUE(postal_tail_eligible("Hauptstr 12 1/2 Berlin"));
}

// Each clean-up output builds on the one before and appends its Effect to the incoming list. For
// example, with {HouseRange} in, the prefix cut gives {HouseRange, RecipientPrefix}, then the tail
// cut adds SubaddressTail. A line that is already clean yields an empty list.
TEST(DeSeeds, CleanupChain) {
    using Out = std::vector<std::pair<std::string, std::vector<Effect>>>;
    EXPECT_EQ(raw_structural_cleanup_seeds("An die Poststelle, Hauptstraße 5 (Hinterhaus), 10115 Berlin, 2. OG",
                                           {HouseRange}),
              (Out{{"Hauptstraße 5 (Hinterhaus), 10115 Berlin, 2. OG", {HouseRange, RecipientPrefix}},
                   {"Hauptstraße 5 (Hinterhaus), 10115 Berlin", {HouseRange, RecipientPrefix, SubaddressTail}}}));
    EXPECT_EQ(raw_structural_cleanup_seeds("An die Poststelle, Hauptstraße 5 (Hinterhaus), 10115 Berlin", {}),
              (Out{{"Hauptstraße 5 (Hinterhaus), 10115 Berlin", {RecipientPrefix}},
                   {"Hauptstraße 5, 10115 Berlin", {RecipientPrefix, ParentheticalSubaddress}}}));
    EXPECT_EQ(raw_structural_cleanup_seeds("Hauptstraße 5   10115 Berlin", {}),
              (Out{{"Hauptstraße 5, 10115 Berlin", {MissingPostcodeComma}}}));
    EXPECT_EQ(raw_structural_cleanup_seeds("Berlin, Hauptstraße 5, 10115", {}),
              (Out{{"Hauptstraße 5, 10115 Berlin", {LocalityFirst}}}));
    EXPECT_EQ(raw_structural_cleanup_seeds("Hauptstraße 5, 10115 Berlin", {Umlaut}), Out{});
}

// On the left, digits must directly follow a non-letter. Either side may carry one trailing letter
// and at least one side must, so 12-14 gives nullopt. A five-digit side is rejected. The first
// result keeps only the left token and the second spaces the range. A preceding accented letter or
// superscript rejects the token, but a stray invalid byte does not.
TEST(DeSeeds, CompactLetterHouseRange) {
    const struct {
        const char* input;
        Pair expected;
    } cases[] = {
        {"Hauptstr 12a-12c Berlin", std::pair{"Hauptstr 12a Berlin", "Hauptstr 12a 12c Berlin"}},
        {"Hauptstr 12a\u201412c", std::pair{"Hauptstr 12a", "Hauptstr 12a 12c"}},
        {"12-12a", std::pair{"12", "12 12a"}},
        {"12a-12", std::pair{"12a", "12a 12"}},
        {"12-14", std::nullopt},
        {"Hauptstr 12-14 Berlin", std::nullopt},
        // The first dash fails (no digits before its letter), the second forms the range.
        {"A-1 12-12b", std::pair{"A-1 12", "A-1 12 12b"}},
        {"Hauptstr 12a-12cd", std::nullopt},
        {"x12a-12c", std::nullopt},
        {"\u00E912a-12c", std::nullopt},
        {"\u00B212a-12c", std::nullopt},
        {"\xFF" "12a-12c", std::pair{"\xFF" "12a", "\xFF" "12a 12c"}},
        {"12345a-12c", std::nullopt},
        {"12a-12345", std::nullopt},
        {"-12a", std::nullopt},
        {"12a-", std::nullopt},
        {"12a-b", std::nullopt},
        {"12a-12c\u00E9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compact_letter_house_range_variants(c.input), c.expected) << c.input;
}

// The alias applies only after a five-digit postcode at a token start, with the commune running to
// the end of the text. The pair holds the rewritten full text, then the rewritten locality alone.
// Long forms shorten, as "vor der" becomes "v d", and "ludwigshafen rhein" gains "am".
TEST(DeSeeds, OfficialCommuneAlias) {
    const struct {
        const char* input;
        Pair expected;
    } cases[] = {
        {"hauptstr 12 61348 bad homburg vor der hohe",
         std::pair{"hauptstr 12 61348 bad homburg v d hohe", "bad homburg v d hohe"}},
        {"65549 limburg an der lahn", std::pair{"65549 limburg a d lahn", "limburg a d lahn"}},
        {"36199 rotenburg an der fulda", std::pair{"36199 rotenburg a d fulda", "rotenburg a d fulda"}},
        {"67059 ludwigshafen rhein", std::pair{"67059 ludwigshafen am rhein", "ludwigshafen am rhein"}},
        {"bad homburg vor der hohe", std::nullopt},
        {" bad homburg vor der hohe", std::nullopt},
        {"hauptstr 12 bad homburg vor der hohe", std::nullopt},
        {"6134 bad homburg vor der hohe", std::nullopt},
        {"61348 xbad homburg vor der hohe", std::nullopt},
        {"61348 bad homburg vor der hohe 5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_de_official_commune_alias(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tarnwik::de
