#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "de/de.hpp"

namespace tarnwik::de {
namespace {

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

TEST(DeProductNorm, LongTextComposesAcrossPieces) {
    std::string umlauts, marks = "a";
    for (int i = 0; i < 100000; ++i) umlauts += "A\u0308";
    for (int i = 0; i < 200000; ++i) marks += "\u0308";
    std::string expected;
    for (int i = 0; i < 100000; ++i) expected += "ae";
    EXPECT_EQ(de_product_normalize_text(umlauts), expected);
    EXPECT_EQ(de_product_normalize_text(marks), "ae");
}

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
    EXPECT_EQ(de_product_normalize_compound_street(std::string(89, 'a') + "strasse"),
              std::string(89, 'a') + " strasse");
    EXPECT_EQ(de_product_normalize_compound_street(std::string(90, 'a') + "strasse"), std::nullopt);
}

}  // namespace
}  // namespace tarnwik::de
