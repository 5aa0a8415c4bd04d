/*
 * Checks the German product normalisation for free text, for street names and for the split of a
 * compound street, plus a buffer-filling street key that must agree with the plain street form.
 * The text rows expect compatibility folding, lowercasing, spelled-out umlauts and ß, and
 * punctuation or invalid bytes turned into single separating spaces with the ends trimmed. The
 * street table checks each input twice: once for the plain street form and once for the optional
 * compound split.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "de/de.hpp"

namespace tarnwik::de {
namespace {

// A letter followed by a combining mark must be composed before it is spelled out, so "Mu" plus
// the diaeresis gives "mueller", the same as the precomposed letter. An accented letter with no
// German spelling is dropped as a separator, and repeated separators collapse, so "l'Église" gives
// "l glise". An invalid byte also separates: "Haupt\xFFstr" gives "haupt str".
TEST(DeProductNorm, Text) {
    const struct {
        std::string input, expected;
    } cases[] = {
        {"Hauptstr.", "hauptstr"},
        {"Müller-Straße", "mueller strasse"},
        {"ÄÖÜ äöü", "aeoeue aeoeue"},
        {"Gro\u00DFe STRA\u1E9EE", "grosse strasse"},
        {"Mu\u0308ller", "mueller"},  // composed before it is spelled out
        {"\uFF28\uFF41\uFF55\uFF50\uFF54 \u2460", "haupt 1"},
        {"\uFB01scherweg", "fischerweg"},
        {"  Rue de l'\u00C9glise ", "rue de l glise"},  // accented letters separate
        {"Straße des 17. Juni", "strasse des 17 juni"},
        {"Haupt\xFFstr", "haupt str"},
        {"--", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(de_product_normalize_text(c.input), c.expected) << c.input;
}

// Large inputs check that composition holds across internal pieces. Each of the 100000 A-plus-mark
// pairs must become "ae", and one base letter followed by 200000 marks still gives a single "ae",
// with no mark lost or doubled.
TEST(DeProductNorm, LongTextComposesAcrossPieces) {
    std::string umlauts, marks = "a";
    for (int i = 0; i < 100000; ++i) umlauts += "A\u0308";
    for (int i = 0; i < 200000; ++i) marks += "\u0308";
    std::string expected;
    for (int i = 0; i < 100000; ++i) expected += "ae";
    EXPECT_EQ(de_product_normalize_text(umlauts), expected);
    EXPECT_EQ(de_product_normalize_text(marks), "ae");
}

// "str." expands to "strasse" for "Hauptstr." and "Am Hauptstr". It stays as written when a number
// follows ("Hauptstr 5") or when it stands alone. A compound split needs a recognised suffix after
// a head: Abweg, Ring and Bahnhof give nullopt.
TEST(DeProductNorm, Street) {
    const struct {
        const char* input;
        const char* street;
        std::optional<std::string> compound;
    } cases[] = {
        {"Hauptstr.", "hauptstrasse", "haupt strasse"},
        {"Hauptstraße", "hauptstrasse", "haupt strasse"},
        {"str", "str", std::nullopt},
        {"Am Hauptstr", "am hauptstrasse", std::nullopt},
        {"Hauptstr 5", "hauptstr 5", std::nullopt},
        {"Lindenallee", "lindenallee", "linden allee"},
        {"Marktplatz", "marktplatz", "markt platz"},
        {"Heerstraßenchaussee", "heerstrassenchaussee", "heerstrassen chaussee"},
        {"Dorfweg", "dorfweg", "dorf weg"},
        {"Abweg", "abweg", std::nullopt},
        {"Ring", "ring", std::nullopt},
        {"Bahnhof", "bahnhof", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(de_product_normalize_street(c.input), c.street) << c.input;
        EXPECT_EQ(de_product_normalize_compound_street(c.input), c.compound) << c.input;
    }
    // These two rows pin the head length limit: 89 letters before "strasse" still split, and 90 do
    // not.
    EXPECT_EQ(de_product_normalize_compound_street(std::string(89, 'a') + "strasse"),
              std::string(89, 'a') + " strasse");
    EXPECT_EQ(de_product_normalize_compound_street(std::string(90, 'a') + "strasse"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Street keys into a reused buffer, without ICU where the text allows,
// must be the German product form itself

TEST(DeStreetKey, SameAsTheProductNormalisation) {
    // The names mix abbreviations, case, extra whitespace, combining marks and compatibility
    // forms, so that the buffer path and the plain path are compared where they are most likely to
    // differ.
    std::vector<std::string> names = {
        "Hauptstraße", "Hauptstr.", "HAUPTSTR", "str", "Str.", "Am Hauptstr", "Müller-Straße", "ÄÖÜ äöü ß",
        "Rue de l'Église", "Øster Allé", "Straße des 17. Juni", "  Lindenweg  ", "", "-", "a  --  b",
        "Mu\xCC\x88llerstr",        // u + combining diaeresis: composed by NFKC
        "\xEF\xBC\xA1\xEF\xBD\x82", // fullwidth A b
        "Sankt\xE2\x80\x99s Weg",   // typographic apostrophe
        "Stra\xC3\x9F" "e\xC2\xB2", // superscript two: 2 under NFKC
        "\xC3\x97\xC3\xB7",         // × ÷
        "Piazza ½",
        "İstanbul Straße",
    };
    // Every character from U+00C0 to U+00FF, alone and between letters.
    for (uint32_t cp = 0xC0; cp <= 0xFF; ++cp) {
        // Each code point is built as its two UTF-8 bytes: the lead byte 0xC3, then 0x80 plus the
        // offset from U+00C0. For example, U+00E4 gives 0xC3 0xA4.
        const std::string ch = {static_cast<char>(0xC3), static_cast<char>(0x80 + (cp - 0xC0))};
        names.push_back(ch);
        names.push_back("Ab" + ch + "str");
    }
    // The buffer starts with stale text and is reused for every name, so each call must replace
    // its content rather than append to it.
    std::string out = "left over";
    for (const std::string& n : names) {
        de_product_normalize_street_into(n, out);
        EXPECT_EQ(out, de_product_normalize_street(n)) << n;
    }
}

}  // namespace
}  // namespace tarnwik::de
