/*
 * Checks parse_rules_file, which reads "[kind]" sections of words or "key = value" lines into
 * RuleRecords of kind number, normalised key and value. It also checks the parser's error
 * messages, the built-in vocabularies per country and the order the engine gives them once they
 * are loaded from a sheet section. Finally it checks street_type_spellings, which depends on the
 * current rules, and written_out_street_type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "builder/keys.hpp"
#include "builder/rules_file.hpp"
#include "builder/sheet.hpp"
#include "index/container.hpp"
#include "index/fst/map.hpp"
#include "rules/rules.hpp"

namespace tarnwik::build {
namespace {

using Records = std::vector<RuleRecord>;

// Comments, blank lines, surrounding space, the trailing \r and space inside section brackets are
// dropped. Words are lower-cased and punctuation becomes space ("Frankfurt a.M." gives "frankfurt
// a m", "Av." gives "av"). Records keep file order, with kinds 20, 18, 23, 24 and 26 for the five
// sections.
TEST(RulesFile, EntriesAreReadByKindAndNormalised) {
    const auto r = parse_rules_file(
        "# German words\n"
        "\n"
        "[de_street_types]\n"
        "  Straße  \r\n"
        "str\n"
        "[ de_city_aliases ]\n"
        "Frankfurt a.M. = Frankfurt am Main\n"
        "[options]\n"
        "enabled = 1\n"
        "regions = sp MG\n"
        "street_titles = Doutor  Professor\n"
        "street_title_aliases = Dr.:Doutor Prof:Professor\n"
        "[kind24_pairs]\n"
        "Av. = Avenida\n"
        "[place_lexicon]\n"
        "city:neustadt = BY RP\n",
        "t.rules");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Records{{20, "straße", ""},
                           {20, "str", ""},
                           {18, "frankfurt a m", "frankfurt am main"},
                           {23, "enabled", "1"},
                           // codes stay as written; titles are compared with
                           // normalised street words
                           {23, "regions", "sp MG"},
                           {23, "street_titles", "doutor professor"},
                           {23, "street_title_aliases", "dr:doutor prof:professor"},
                           {24, "av", "avenida"},
                           {26, "city:neustadt", "BY RP"}}));
}

// Each error starts with the source name, then the line counted from 1 with blank lines included;
// invalid UTF-8 is reported for the whole text, without a line.
TEST(RulesFile, MistakesNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"str\n", "t.rules:1: an entry before the first [section]"},
        {"[de_street_type]\n", "t.rules:1: unknown rule kind [de_street_type]"},
        {"[de_street_types\n", "t.rules:1: a section header ends with ']'"},
        {"[de_city_aliases]\n\nfrankfurt\n", "t.rules:3: [de_city_aliases] entries are \"key = value\""},
        {"[de_street_types]\nstr = straße\n", "t.rules:2: [de_street_types] entries are single words, not pairs"},
        {"[de_city_aliases]\n = frankfurt\n", "t.rules:2: an entry without a key"},
        {"[de_street_types]\n...\n", "t.rules:2: an entry without a key"},
        {"[de_street_types]\nstr\xff\n", "t.rules: not UTF-8 text"},
    };
    for (const Case& c : cases) {
        const auto r = parse_rules_file(c.text, "t.rules");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(RulesFile, ShippedVocabulariesRead) {
    for (const char* cc : {"de", "es", "it", "fr"}) {
        const auto r = built_in_rules(cc);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->empty()) << cc;
    }
    // A country without a vocabulary gives an empty list, not an error.
    EXPECT_TRUE(built_in_rules("li")->empty());

    // In a sheet the engine orders a kind's entries by their bytes.
    std::string section(4, '\0');
    const auto de = *built_in_rules("de");
    section[0] = static_cast<char>(de.size());
    for (const RuleRecord& rec : de) {
        section.push_back(static_cast<char>(rec.kind));
        section.push_back(static_cast<char>(rec.key.size()));
        section.push_back('\0');
        section += rec.key;
        section.push_back(static_cast<char>(rec.value.size()));
        section.push_back('\0');
        section += rec.value;
    }
    const auto rules = rules::from_section_owned(ByteView(std::string_view(section)));
    ASSERT_TRUE(rules);
    const rules::WordList& types = rules->de_street_types;
    const auto at = [&](std::string_view w) { return std::find(types.begin(), types.end(), w) - types.begin(); };
    // Byte order puts "strasse" before "straße" because "s" is below the first byte of the UTF-8
    // ß.
    EXPECT_LT(at("str"), at("strasse"));
    EXPECT_LT(at("strasse"), at("straße"));
    EXPECT_TRUE(rules->de_country_words.contains("deutschland"));
    EXPECT_TRUE(rules->de_admin_tail_words.contains("thuringen"));
    const auto es = *built_in_rules("es");
    EXPECT_TRUE(std::any_of(es.begin(), es.end(), [](const RuleRecord& r) { return r.key == "travesia"; }));
}

// Each whole word of the straße family is replaced in turn by each other spelling, leftmost word
// first, so "str str" gives four texts. "weg" has no other spelling and "saarstraße" is no
// whole-word match, so both give none.
TEST(StreetTypeSpellings, WholeFamilyWordsOnly) {
    Rules r = rules::defaults();
    for (const char* t : {"str", "weg", "straße", "strasse"}) r.add(rules::kDeStreetTypes, t, "");
    // street_type_spellings reads the rules made current here; the narrower rules set further down
    // take their place for the rest of the test.
    rules::ScopedCurrent scope(r);
    using Texts = std::vector<std::string>;
    struct Case {
        const char* key;
        Texts want;
    } cases[] = {
        {"aachener str", {"aachener straße", "aachener strasse"}},
        {"straße des 17 juni", {"str des 17 juni", "strasse des 17 juni"}},
        {"alte strasse", {"alte str", "alte straße"}},
        {"saarstraße", {}},
        {"am weg", {}},
        {"str str", {"straße str", "strasse str", "str straße", "str strasse"}},
    };
    for (const Case& c : cases) EXPECT_EQ(street_type_spellings(c.key), c.want) << c.key;

    // Without straße or strasse among the types, "str" has no other spelling to offer.
    Rules only_str = rules::defaults();
    only_str.add(rules::kDeStreetTypes, "str", "");
    rules::ScopedCurrent narrow(only_str);
    EXPECT_EQ(street_type_spellings("aachener str"), Texts{});
}

// Only a "Str." or "str." with its dot, ending a word, is written out, keeping its case and
// whatever follows. Names without the dot, or where more of the word follows the abbreviation as
// in "Gustav-Str.-Weg", give nullopt.
TEST(WrittenOutStreetType, TheAbbreviationOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"Aachener Str.", "Aachener Straße"},
        {"Saarstr.", "Saarstraße"},
        {"Carl-Zeiss-Str. ", "Carl-Zeiss-Straße "},
        {"Bößstr.", "Bößstraße"},
        {"Str. des 17. Juni", "Straße des 17. Juni"},
        {"Saarstraße", std::nullopt},
        {"Str", std::nullopt},
        {"A4-str.", std::nullopt},
        {"Gustav-Str.-Weg", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(written_out_street_type(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwik::build
