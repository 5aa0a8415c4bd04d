/*
 * Tests the field-based address cascade: street spellings from kind-24 pair rules, street-type
 * alias keys and title-stripped keys. It also covers the recognisers that turn comma and hyphen
 * address forms into numbered retries, the geographic retry against a sheet's communes, placing a
 * house from candidate street ids, and the per-sheet street maps. Free functions read the rules
 * installed by rules::ScopedCurrent for the calling thread, while sheet functions take a
 * SearchSheet built from a SheetSpec whose rules list carries the same entries. Field recognition
 * stays off unless the "enabled" option is "1".
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "query/cascade/fields.hpp"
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

using Entries = std::vector<std::tuple<int, std::string, std::string>>;

// The settings of a country that writes "Rua Augusta, 1000 - Centro,
// Lisboa - LX, 1000-205": region codes, both forms, seven-digit postcodes
// written 4-3, personal titles.
Entries field_options() {
    // Seven postal digits split after four make "1100-205" a postcode. The title aliases are
    // space-separated "alias:title" pairs, so "dr" and "prof" stand for the two titles.
    return {{rules::kOptions, "enabled", "1"},
            {rules::kOptions, "regions", "LX SP"},
            {rules::kOptions, "forms", "comma hyphen"},
            {rules::kOptions, "postal_digits", "7"},
            {rules::kOptions, "postal_split", "4"},
            {rules::kOptions, "street_titles", "doutor professor"},
            {rules::kOptions, "street_title_aliases", "dr:doutor prof:professor"}};
}

// Entries are added in order on top of the defaults, so a later entry for the same option comes
// after an earlier one.
Rules rules_with(const Entries& entries) {
    Rules r = rules::defaults();
    for (const auto& [kind, key, value] : entries) r.add(kind, key, value);
    return r;
}

// Takes the left side by value so concatenating leaves both named lists untouched.
Entries operator+(Entries a, const Entries& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Registered as street types of the "other" class; only pair rules whose sides are both among
// these single words form alias groups.
const Entries kStreetTypes = {{rules::kStreetTypesOther, "rua", ""},
                              {rules::kStreetTypesOther, "r", ""},
                              {rules::kStreetTypesOther, "avenida", ""},
                              {rules::kStreetTypesOther, "av", ""},
                              {rules::kStreetTypesOther, "avda", ""}};

TEST(StreetDataVariants, RulePairsOfEachClass) {
    {
        // With no pair rules the street is its own only spelling, no aliases exist, and the key
        // leaves the text unchanged.
        const Rules r = rules::defaults();
        rules::ScopedCurrent scope(r);
        EXPECT_EQ(street_data_variants("rua 12 de maio"), std::vector<std::string>{"rua 12 de maio"});
        EXPECT_TRUE(field_street_type_aliases().empty());
        EXPECT_EQ(field_street_type_key("rua 12 de maio", field_street_type_aliases()), "rua 12 de maio");
    }
    struct Case {
        Entries pairs;
        const char* street;
        std::vector<std::string> variants;
    };
    // Builds one kind-24 pair rule triple for the cases below.
    const auto pair = [](const char* a, const char* b) {
        return std::tuple<int, std::string, std::string>{rules::kKind24Pairs, a, b};
    };
    for (const Case& c : std::vector<Case>{
             // A number spelled as a word, whole words only, anywhere.
             {{pair("12", "doce")}, "rua 12 de maio", {"rua 12 de maio", "rua doce de maio"}},
             {{pair("12", "doce")}, "rua 120", {"rua 120"}},
             {{pair("12", "doce")}, "12", {"12", "doce"}},
             // A street type for another, at the start only.
             {{pair("av", "avenida")}, "av paulista", {"av paulista", "avenida paulista"}},
             {{pair("av", "avenida")}, "rua av", {"rua av"}},
             {{pair("av", "avenida")}, "av", {"av"}},
             // Passes build on each other: the number first, then the type.
             {{pair("av", "avenida"), pair("7", "sete")}, "av 7 de abril",
              {"av 7 de abril", "av sete de abril", "avenida 7 de abril", "avenida sete de abril"}},
             // A type that grows a word does not grow it twice, nor in front
             // of another word it grows.
             {{pair("rua", "rua do"), pair("rua", "rua da")}, "rua carmo", {"rua carmo", "rua do carmo", "rua da carmo"}},
             {{pair("rua", "rua do"), pair("rua", "rua da")}, "rua do carmo", {"rua do carmo"}},
             {{pair("rua", "rua do"), pair("rua", "rua da")}, "rua da carmo", {"rua da carmo"}},
             {{pair("rua do", "rua")}, "rua do carmo", {"rua do carmo", "rua carmo"}},
         }) {
        // Fresh rules and a fresh scope on each pass, so each case sees only its own pairs.
        const Rules r = rules_with(c.pairs);
        rules::ScopedCurrent scope(r);
        EXPECT_EQ(street_data_variants(c.street), c.variants) << c.street;
    }

    // Nine at most: the tenth spelling returns the list as it stood.
    Entries many;
    // The number pass gives the original plus four single swaps (five spellings). The type pass
    // would double that to ten, so the list stops at nine and "avenida 1 2 3 n4" never appears;
    // swaps never combine two numbers.
    for (const char* n : {"1", "2", "3", "4"}) many.push_back(pair(n, (std::string("n") + n).c_str()));
    many.push_back(pair("av", "avenida"));
    const Rules r = rules_with(many);
    rules::ScopedCurrent scope(r);
    EXPECT_EQ(street_data_variants("av 1 2 3 4"),
              (std::vector<std::string>{"av 1 2 3 4", "av n1 2 3 4", "av 1 n2 3 4", "av 1 2 n3 4", "av 1 2 3 n4",
                                        "avenida 1 2 3 4", "avenida n1 2 3 4", "avenida 1 n2 3 4", "avenida 1 2 n3 4"}));
}

TEST(FieldStreetKeys, StreetTypeAliasesJoinIntoGroups) {
    // "rua do" is two words and "beco"/"b" are not registered types, so neither pair joins a
    // group.
    const Rules r = rules_with(kStreetTypes + Entries{{rules::kKind24Pairs, "avenida", "av"},
                                                      {rules::kKind24Pairs, "av", "avda"},
                                                      {rules::kKind24Pairs, "rua", "r"},
                                                      {rules::kKind24Pairs, "rua", "rua do"},  // two words
                                                      {rules::kKind24Pairs, "beco", "b"}});    // not types
    rules::ScopedCurrent scope(r);
    const StreetTypeAliases aliases = field_street_type_aliases();
    // Pairs chain: avenida–av and av–avda make one group whose members all map to "av", and rua–r
    // make another mapped to "r".
    EXPECT_EQ(aliases, (StreetTypeAliases{{"avenida", "av"}, {"av", "av"}, {"avda", "av"}, {"rua", "r"}, {"r", "r"}}));
    // Only the first word is replaced, and only when another word follows it; a type word later in
    // the name is kept.
    for (const auto& [text, key] : std::vector<std::pair<const char*, const char*>>{
             {"avenida paulista", "av paulista"},
             {"avda paulista", "av paulista"},
             {"rua augusta", "r augusta"},
             {"avenida", "avenida"},  // one word: nothing to key
             {"beco do carmo", "beco do carmo"},
             {"praca avenida", "praca avenida"}})
        EXPECT_EQ(field_street_type_key(text, aliases), key) << text;
}

TEST(FieldStreetKeys, TitleKeys) {
    SearchSheet x([] {
        build::SheetSpec s;
        s.communes = {commune("B1", "Braga")};
        s.streets = {street("Rua Silva", 0)};
        for (const auto& [kind, key, value] : field_options() + kStreetTypes +
                                                  Entries{{rules::kKind24Pairs, "rua", "r"}})
            s.rules.push_back({static_cast<uint8_t>(kind), key, value});
        return s;
    }());
    ASSERT_TRUE(x.ok());
    // Keys are lowercased with full stops dropped and the leading type keyed. Title words, or
    // their aliases such as "Dr." and "Prof.", are dropped after the first word. Nullopt comes
    // back when only one word remains or nothing follows the title.
    for (const auto& [street, key] : std::vector<std::pair<const char*, std::optional<std::string>>>{
             {"Rua Doutor Silva", "r silva"},
             {"Rua Silva", "r silva"},
             {"R. Dr. Silva", "r silva"},
             {"Rua Prof. Doutor Silva", "r silva"},
             {"Doutor Silva", "doutor silva"},  // the first word stays
             {"Rua Doutor", std::nullopt},
             {"Silva", std::nullopt}})
        EXPECT_EQ(title_street_key(*x, street), key) << street;

    // Without both title settings there is no title key.
    Rules only_titles = rules_with({{rules::kOptions, "enabled", "1"}, {rules::kOptions, "street_titles", "doutor"}});
    // The scoped rules, rather than the sheet's own, decide here: titles without title aliases
    // give no key even for a street that had one above.
    rules::ScopedCurrent scope(only_titles);
    EXPECT_EQ(title_street_key(*x, "Rua Doutor Silva"), std::nullopt);
}

TEST(FieldRecognisers, NothingWithoutTheSettings) {
    // Missing, "yes" and "0" all leave the settings off even though every other option is present.
    for (const Entries& entries : {Entries{}, Entries{{rules::kOptions, "enabled", "yes"}},
                                   Entries{{rules::kOptions, "enabled", "0"}}}) {
        Rules r = rules_with(entries);
        // Adds every option except "enabled" so only that one switch differs between passes.
        for (const auto& [kind, key, value] : field_options())
            if (key != "enabled") r.add(kind, key, value);
        rules::ScopedCurrent scope(r);
        for (const char* text : {"Rua Augusta, 1000 - Centro, Lisboa - LX", "Main St, 12", "Main St 12, Springfield, LX"}) {
            EXPECT_EQ(address_field_retries(text), std::nullopt) << text;
            EXPECT_EQ(cityless_field_address(text), std::nullopt) << text;
        }
    }
}

TEST(FieldRecognisers, CitylessFieldAddress) {
    const Rules r = rules_with(field_options());
    rules::ScopedCurrent scope(r);
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, uint32_t>> found;
    };
    // Exactly two fields, a letter in the first and a house-number token in the second, optionally
    // followed by a hyphen or en dash and more text. The street comes back lowercased and the
    // number without its suffix ("12b" gives 12).
    for (const Case& c : std::vector<Case>{
             {"Main St, 12", std::pair<std::string, uint32_t>{"main st", 12}},
             {"Main St, 12b - fundos", std::pair<std::string, uint32_t>{"main st", 12}},
             {"Main St, 12 \u2013 loja 2", std::pair<std::string, uint32_t>{"main st", 12}},
             {"Main St, 12 XY", std::nullopt},   // not a number alone
             {"Main St, 12 - LX", std::nullopt},  // a region code in the number field
             {"Main St, 12, Springfield", std::nullopt},
             {"12, 14", std::nullopt},  // no letter in the street
             {"Main St, 123456", std::nullopt},
             {"Main St 12", std::nullopt}}) {
        const auto got = cityless_field_address(c.text);
        ASSERT_EQ(got.has_value(), c.found.has_value()) << c.text;
        if (got) EXPECT_EQ(std::pair(got->street, got->number), *c.found) << c.text;
    }
}

TEST(FieldRecognisers, AddressFieldRetriesHyphenForm) {
    const Rules r = rules_with(field_options());
    rules::ScopedCurrent scope(r);
    // Hyphen form: the number is taken from field 1 and the locality from the part before " - LX",
    // lowercased. The retries are a fixed twelve slots, where an empty string marks a slot that
    // repeats an earlier one or does not apply.
    const auto a = address_field_retries("Rua Augusta, 1000 - Centro, Lisboa - LX, 1100-205");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->number, 1000u);
    EXPECT_EQ(a->locality, "lisboa");
    EXPECT_EQ(a->retries, (std::vector<std::string>{
                              "Rua Augusta, 1000 - Centro, Lisboa - LX, 1100-205",  // 1 (district left out: none between)
                              "Rua Augusta, 1000, Lisboa",                          // 2
                              "Rua Augusta, 1000 - Centro, Lisboa - LX",            // 3
                              "Rua Augusta, 1000 - Centro, Lisboa, 1100-205",       // 4
                              "",                                                   // 5 = 1
                              "Rua Augusta, 1000 - Centro, Lisboa, LX, 1100-205",   // 6
                              "Rua Augusta, 1000 - Centro, Lisboa - LX, 1100205",   // 7
                              "",                                                   // 8 = 1
                              "Rua Augusta, 1000 - Centro, Lisboa - LX, 1100",      // 9
                              "",                                                   // 10 = 1
                              "",                                                   // 11, 12: number not in field 0
                              "",
                          }));

    // Without a postcode the text is still recognised, with the same number and locality.
    const auto b = address_field_retries("Rua Augusta, 1000 - Centro, Lisboa - LX");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, 1000u);
    EXPECT_EQ(b->locality, "lisboa");
}

TEST(FieldRecognisers, AddressFieldRetriesCommaForm) {
    const Rules r = rules_with(field_options());
    rules::ScopedCurrent scope(r);
    // Comma form: the number ends field 0 and the locality is the field just before the region
    // code.
    const auto a = address_field_retries("Main St 12, Old Town, Springfield, LX, 1100-205");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->number, 12u);
    EXPECT_EQ(a->locality, "springfield");
    EXPECT_EQ(a->retries, (std::vector<std::string>{
                              "Main St 12, Springfield, LX, 1100-205",              // 1: district left out
                              "Main St 12, Springfield",                            // 2
                              "Main St 12, Old Town, Springfield, LX",              // 3
                              "Main St 12, Old Town, Springfield, 1100-205",        // 4
                              "Main St 12, Old Town, Springfield - LX, 1100-205",   // 5
                              "Main St 12, Old Town, Springfield, LX, 1100-205",    // 6
                              "Main St 12, Old Town, Springfield, LX, 1100205",     // 7
                              "",                                                   // 8 = 6
                              "Main St 12, Old Town, Springfield, LX, 1100",        // 9
                              "",                                                   // 10 = 6
                              "Main St, 12, Old Town, Springfield, LX, 1100-205",   // 11
                              "Main St, 12, Springfield",                           // 12
                          }));

    // A postcode written where the locality would be: the field before it.
    const auto b = address_field_retries("Rua Nova, n\u00ba 5, Braga, 4700-001, LX");
    // "nº 5" reads as number 5, and the second retry writes it bare.
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, 5u);
    EXPECT_EQ(b->locality, "braga");
    EXPECT_EQ(b->retries[1], "Rua Nova, 5, Braga");

    // Each of these lacks one part the recogniser needs: a number outside field 0's street, a
    // locality of letters only, or a region code named in the settings.
    for (const char* text : {
             "Main St 12, Springfield 2, LX",  // a digit in the locality
             "Springfield, LX",                // the locality in field 0
             "Main St, Springfield, LX",       // no number
             "Main St, Springfield, 12, LX",   // a number where the locality belongs
             "Main St 12, Springfield",        // no region code
             "Main St 12, Springfield, XY",    // not a region code of the settings
         })
        EXPECT_EQ(address_field_retries(text), std::nullopt) << text;
}

// Centro and Braga are communes; the settings name region codes LX and SP.
build::SheetSpec places_spec() {
    // The communes are the names geographic_field_retry can recognise. The street's postcode fits
    // the seven-digit, split-four settings.
    build::SheetSpec s;
    s.meta = {{"country", "pt"}};
    s.communes = {commune("C1", "Centro", 5, 41.55, -8.42), commune("B1", "Braga", 100, 41.55, -8.43),
                  commune("P1", "Porto", 300, 41.15, -8.61), commune("S1", "Sao Joao da Madeira", 20, 40.9, -8.5)};
    s.streets = {street("Rua Nova", 1, "4700-001", {house(12, 41.5501, -8.4301)})};
    for (const auto& [kind, key, value] : field_options()) s.rules.push_back({static_cast<uint8_t>(kind), key, value});
    return s;
}

TEST(FieldRecognisers, GeographicFieldRetry) {
    SearchSheet x(places_spec());
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* text;
        std::optional<std::string> retry;
        uint32_t number = 0;
    };
    for (const Case& c : std::vector<Case>{
             // The later commune replaces the earlier one.
             {"Rua Nova 12, Centro - Braga", "Rua Nova, 12, braga", 12},
             {"Rua Nova, 12 - Centro, Braga", "Rua Nova, 12, braga", 12},
             {"Rua Nova, n\u00ba 12b. Braga", "Rua Nova, 12b, braga", 12},
             {"Rua Nova, 12\u2013Braga", "Rua Nova, 12, braga", 12},
             {"Rua Nova, 12, S\u00e3o Jo\u00e3o da Madeira", "Rua Nova, 12, sao joao da madeira", 12},
             // After a region code only the same locality may follow.
             {"Rua Nova 12, Centro - Braga, LX, Braga", "Rua Nova, 12, braga", 12},
             {"Rua Nova 12, Centro - Braga LX - Porto", std::nullopt},
             {"Rua Nova 12, LX Porto", std::nullopt},
             // A postcode and two localities without a region code: unclear.
             {"Rua Nova 12, Centro 4700-001 Braga", std::nullopt},
             {"Rua Nova 12, Centro 4700-001 Braga LX", "Rua Nova, 12, braga", 12},
             {"Rua Nova 12, Braga 4700-001", "Rua Nova, 12, braga", 12},
             // No locality, no number, no street.
             {"Rua Nova 12, Nowhere", std::nullopt},
             {"Rua Nova, Braga", std::nullopt},
             {"12, Braga", std::nullopt},
             {"Rua Nova, 123456 Braga", std::nullopt},
             {"Rua Nova 12 Braga", std::nullopt},
         }) {
        const auto g = geographic_field_retry(*x, c.text);
        ASSERT_EQ(g.has_value(), c.retry.has_value()) << c.text << " -> " << (g ? g->text : "");
        if (!g) continue;
        EXPECT_EQ(g->text, *c.retry) << c.text;
        EXPECT_EQ(g->number, c.number) << c.text;
        // The reported locality always equals the text after the retry's last ", ".
        EXPECT_EQ(g->locality, c.retry->substr(c.retry->rfind(", ") + 2)) << c.text;
    }
    // Settings off: nothing.
    Rules off = x->rules();
    off.add(rules::kOptions, "enabled", "0");
    rules::ScopedCurrent scope(off);
    EXPECT_EQ(geographic_field_retry(*x, "Rua Nova 12, Centro - Braga"), std::nullopt);
}

// Two streets of one name with house 5 each; the second one `metres` north
// of the first.
build::SheetSpec twin_spec(double metres, bool suffix = false) {
    build::SheetSpec s;
    s.communes = {commune("A1", "Valmora", 10, 44.9, 8.6)};
    // 111195 metres per degree of latitude, so dlat moves the second house 5 `metres` due north.
    const double dlat = metres / 111195.0;
    // Only house 5 is duplicated across the two streets; houses 7 and 9 sit on one street each,
    // and the optional suffix marks only the first street's house 5.
    s.streets = {street("Via Roma", 0, "15030", {house(5, 44.9, 8.6, "", suffix ? "b" : ""), house(7, 44.9001, 8.6)}),
                 street("Via Roma", 0, "15031", {house(5, 44.9 + dlat, 8.6), house(9, 44.9002, 8.6)})};
    return s;
}

TEST(FieldHouse, PlacedOnTheFirstStreetWhenTheOthersAgree) {
    {
        SearchSheet x(twin_spec(100));
        ASSERT_TRUE(x.ok());
        // Ids are listed second street first, so the hit is placed on street 1 and takes its
        // postcode 15031.
        const std::vector<uint32_t> both = {1, 0};
        const auto hit = field_house_from_ids(*x, both, 5);
        ASSERT_TRUE(hit);
        const Hit& h = hit->first;
        EXPECT_EQ(h.precision, "house");
        EXPECT_NEAR(h.lat, 44.9 + 100 / 111195.0, 1e-6) << "the first listed street";
        EXPECT_EQ(h.housenumber, "5");
        EXPECT_EQ(h.postcode, "15031");
        EXPECT_EQ(h.street, "Via Roma");
        EXPECT_EQ(h.commune, "Valmora");
        EXPECT_EQ(h.flags, (std::vector<FixedText>{"street_exact", "house_rep"}));
        // An exact number adds the "house_rep" flag and a set feature, scoring 6.0 where the
        // suffixed house below scores 5.0.
        EXPECT_EQ(hit->second, (Features{1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
        EXPECT_FLOAT_EQ(h.score, 6.0f);
        EXPECT_FLOAT_EQ(h.confidence, 0.6f);

        // Nullopt for a number neither street has, for a number present only on an unlisted
        // street, for an empty id list and for ids past the street table.
        EXPECT_FALSE(field_house_from_ids(*x, both, 6));
        EXPECT_TRUE(field_house_from_ids(*x, std::vector<uint32_t>{0}, 7));
        EXPECT_FALSE(field_house_from_ids(*x, std::vector<uint32_t>{1}, 7));
        EXPECT_FALSE(field_house_from_ids(*x, std::vector<uint32_t>{}, 5));
        EXPECT_FALSE(field_house_from_ids(*x, std::vector<uint32_t>{7, 99}, 5)) << "ids past the table";
    }
    {
        SearchSheet x(twin_spec(200));
        ASSERT_TRUE(x.ok());
        // At 200 m the two house 5 entries disagree on place, where at 100 m they counted as one.
        EXPECT_FALSE(field_house_from_ids(*x, std::vector<uint32_t>{0, 1}, 5)) << "two places";
        EXPECT_TRUE(field_house_from_ids(*x, std::vector<uint32_t>{0}, 5));
    }
    {
        // A house with a suffix answers its number, as a lesser match.
        SearchSheet x(twin_spec(100, true));
        ASSERT_TRUE(x.ok());
        const auto hit = field_house_from_ids(*x, std::vector<uint32_t>{0}, 5);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->first.housenumber, "5b");
        EXPECT_EQ(hit->first.flags, (std::vector<FixedText>{"street_exact"}));
        EXPECT_EQ(hit->second, (Features{1, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
        EXPECT_FLOAT_EQ(hit->first.score, 5.0f);
        EXPECT_FLOAT_EQ(hit->first.confidence, 0.29f);
    }
}

build::SheetSpec avenues_spec() {
    build::SheetSpec s;
    // Two spellings of Avenida Paulista end up under one key, so one key can list several street
    // ids.
    s.communes = {commune("S1", "Sao Paulo", 1000, -23.55, -46.63)};
    s.streets = {street("Avenida Paulista", 0, "01310-100", {house(1578, -23.561, -46.656)}),
                 street("Rua Doutor Arnaldo", 0, "01246-000", {house(455, -23.555, -46.67)}),
                 street("Av. Paulista", 0, "01311-000", {house(2, -23.56, -46.65)}),
                 street("Praca da Se", 0, "01001-000", {house(1, -23.55, -46.63)})};
    for (const auto& [kind, key, value] : field_options() + kStreetTypes +
                                              Entries{{rules::kKind24Pairs, "avenida", "av"},
                                                      {rules::kKind24Pairs, "rua", "r"}})
        s.rules.push_back({static_cast<uint8_t>(kind), key, value});
    return s;
}

TEST(FieldStreetMaps, ProjectionAndTitleMap) {
    SearchSheet x(avenues_spec());
    ASSERT_TRUE(x.ok());
    const FieldStreetMap& projection = field_street_projection(*x);
    // The projection lowercases, folds accents and punctuation, and keys the street type while
    // keeping titles. The title map additionally drops "doutor", turning street 1's key into "r
    // arnaldo".
    EXPECT_EQ(projection, (FieldStreetMap{{"av paulista", {0, 2}}, {"r doutor arnaldo", {1}}, {"praca da se", {3}}}));
    // Both calls return the same object, so the map is built once per sheet and then reused.
    EXPECT_EQ(&field_street_projection(*x), &projection) << "built once";
    EXPECT_EQ(title_street_map(*x), (FieldStreetMap{{"av paulista", {0, 2}}, {"r arnaldo", {1}}, {"praca da se", {3}}}));

    const StreetTypeAliases aliases = field_street_type_aliases();
    // Query text is normalised the same way and must equal a key exactly. "Rua Arnaldo" lacks the
    // title the projection keeps, "Paulista" lacks the type, and a trailing number breaks the
    // match.
    for (const char* text : {"Avenida Paulista", "AV PAULISTA", "Av. Paulista", "Praça da Sé", "R. Doutor Arnaldo"})
        EXPECT_TRUE(projection_key_test(projection, aliases, text)) << text;
    for (const char* text : {"Rua Arnaldo", "Paulista", "Avenida Paulista 12"})
        EXPECT_FALSE(projection_key_test(projection, aliases, text)) << text;
}

// Sixteen threads spin until all are ready, then make their first calls at once, half of them
// asking for the title map first and half for the projection first. Each thread scopes the sheet's
// own rules and writes only its own two slots of `seen`.
TEST(FieldStreetMaps, RacingFirstUsesBuildOnce) {
    SearchSheet x(avenues_spec());
    ASSERT_TRUE(x.ok());
    const Rules& sheet_rules = x->rules();
    constexpr int kThreads = 16;
    std::atomic<int> ready = 0;
    std::vector<const FieldStreetMap*> seen(2 * kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            rules::ScopedCurrent scope(sheet_rules);
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            seen[2 * i] = (i % 2 ? &title_street_map(*x) : &field_street_projection(*x));
            seen[2 * i + 1] = (i % 2 ? &field_street_projection(*x) : &title_street_map(*x));
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        // Every thread saw the same address that a later call returns, so each map was built once
        // even when first calls raced.
        EXPECT_EQ(seen[2 * i], i % 2 ? &title_street_map(*x) : &field_street_projection(*x));
        EXPECT_EQ(seen[2 * i + 1], i % 2 ? &field_street_projection(*x) : &title_street_map(*x));
    }
    // The projection shared by the threads holds the full contents, both Paulista ids in table
    // order.
    EXPECT_EQ(field_street_projection(*x).at("av paulista"), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace tarnwik
