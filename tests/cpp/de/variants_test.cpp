/*
 * Tests `query_variants`, which turns one address text into an ordered list of `DeQueryVariant`
 * records. Each record holds a text, the effects that produced it in the order applied, and an
 * optional third string that only the alias effects set here. The tests compare whole lists, so
 * order, removal of repeats and the cap of twenty are all fixed by them. Each `check` builds a
 * rule set, installs it for all its cases and runs them in turn. Other tests cover `push_unique`
 * directly, the flag names of each effect, and a bulk run over long and randomly assembled inputs.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "de/de.hpp"
#include "de/print.hpp"
#include "rules/rules.hpp"

namespace tarnwik::de {
namespace {

using enum Effect;
using Variants = std::vector<DeQueryVariant>;
using Pairs = std::initializer_list<std::pair<const char*, const char*>>;

// Holds the four rule lists a test may add. Unset members stay empty, so `check({}, ...)` runs on
// the default rules alone. The designated initializers used in the tests must follow this member
// order.
struct GermanRules {
    std::initializer_list<const char*> country_words, admin_tail_words;
    Pairs abbreviations, city_aliases;

    // Word lists are added with empty values and pair lists as key and value, each in the order
    // given. Within one key, earlier entries therefore come first.
    Rules build() const {
        Rules r = rules::defaults();
        for (const char* w : country_words) r.add(rules::kDeCountryWords, w, "");
        for (const char* w : admin_tail_words) r.add(rules::kDeAdminTailWords, w, "");
        for (const auto& [k, v] : abbreviations) r.add(rules::kDeAbbreviations, k, v);
        for (const auto& [k, v] : city_aliases) r.add(rules::kDeCityAliases, k, v);
        return r;
    }
};

// `expected` is the complete output in order, not a subset. An extra or reordered variant fails
// the case.
struct Case {
    const char* input;
    Variants expected;
};

// The rules are built once per call and stay current across all its cases. `r` is declared before
// `scope`, so `scope` is destroyed first.
void check(const GermanRules& g, std::initializer_list<Case> cases) {
    const Rules r = g.build();
    rules::ScopedCurrent scope(r);
    for (const Case& c : cases) EXPECT_EQ(query_variants(c.input), c.expected) << c.input;
}

TEST(DeVariants, WithoutRules) {
    // Named because this text is both a variant text and, in the dashed-range case, the text
    // reached with two effects.
    const std::string bad_homburg = "hauptstr 12 61348 bad homburg v d hohe";
    const std::string ludwigshafen = "ludwigshafen am rhein";
    // The default rules show several rules here. A four-digit postcode is padded to "01067" only
    // when text precedes it, since a bare "1067 dresden" gives nothing. A leading "d" or "d10115"
    // is dropped as CountryPostcode. Effects are listed in the order applied, as in "muller straße
    // 3" with Abbrev then Umlaut. The Ludwigshafen alias appears only for the comma form with a
    // plain house number: "5a", "05" or no comma give none. An empty input still yields one
    // variant, the empty text.
    check({}, {
        {"Hauptstr. 5, 10115 Berlin", {{"Hauptstr. 5, 10115 Berlin", {}}, {"hauptstr 5 10115 berlin", {}}}},
        // The spelled-out seed comes later and is dropped with its fold.
        {"Hauptstraße 5 Berlin",
         {{"Hauptstraße 5 Berlin", {}}, {"hauptstraße 5 berlin", {}}, {"hauptstrasse 5 berlin", {Umlaut}}}},
        {"mueller str 3",
         {{"mueller str 3", {}},
          {"muller str 3", {Umlaut}},
          {"mueller straße 3", {Abbrev}},
          {"muller straße 3", {Abbrev, Umlaut}},
          {"mueller strasse 3", {Abbrev, Umlaut}}}},
        {"mueller str", {{"mueller str", {}}, {"muller str", {Umlaut}}}},
        {"d 10115 berlin", {{"d 10115 berlin", {}}, {"10115 berlin", {CountryPostcode}}}},
        {"d10115 berlin", {{"d10115 berlin", {}}, {"10115 berlin", {CountryPostcode}}}},
        {"de 1011 berlin", {{"de 1011 berlin", {}}, {"de 01011 berlin", {Postcode}}}},
        {"hauptstr 5 1067 dresden", {{"hauptstr 5 1067 dresden", {}}, {"hauptstr 5 01067 dresden", {Postcode}}}},
        {"1067 dresden", {{"1067 dresden", {}}}},
        {"Hauptstr. 12, 61348 Bad Homburg vor der Höhe",
         {{"Hauptstr. 12, 61348 Bad Homburg vor der Höhe", {}},
          {"hauptstr 12 61348 bad homburg vor der hohe", {}},
          {bad_homburg, {OfficialCommuneAlias}, "bad homburg v d hohe"},
          {"hauptstr 12 61348 bad homburg vor der hoehe", {Umlaut}}}},
        {"Bahnhofstr 5, 67059 Ludwigshafen Rhein",
         {{"Bahnhofstr 5, 67059 Ludwigshafen Rhein", {}},
          {"bahnhofstr 5 67059 ludwigshafen rhein", {}},
          {"bahnhofstr 5 67059 ludwigshafen am rhein", {OfficialCommuneAlias}, ludwigshafen}}},
        {"Bahnhofstr 5 67059 Ludwigshafen Rhein",
         {{"Bahnhofstr 5 67059 Ludwigshafen Rhein", {}}, {"bahnhofstr 5 67059 ludwigshafen rhein", {}}}},
        {"Bahnhofstr 5a, 67059 Ludwigshafen Rhein",
         {{"Bahnhofstr 5a, 67059 Ludwigshafen Rhein", {}}, {"bahnhofstr 5a 67059 ludwigshafen rhein", {}}}},
        {"Bahnhofstr 05, 67059 Ludwigshafen Rhein",
         {{"Bahnhofstr 05, 67059 Ludwigshafen Rhein", {}}, {"bahnhofstr 05 67059 ludwigshafen rhein", {}}}},
        {"", {{"", {}}}},
        // First occurrence wins: the fold of the spelled-out seed reaches
        // "mullerstr 5" again with [Umlaut, Umlaut] and is dropped.
        {"Müllerstr 5", {{"Müllerstr 5", {}}, {"mullerstr 5", {}}, {"muellerstr 5", {Umlaut}}}},
        // A seed carrying Umlaut folded again carries it twice.
        {"Müller str 5",
         {{"Müller str 5", {}},
          {"muller str 5", {}},
          {"muller straße 5", {Abbrev}},
          {"muller strasse 5", {Abbrev, Umlaut}},
          {"mueller str 5", {Umlaut}},
          {"mueller straße 5", {Umlaut, Abbrev}},
          {"mueller strasse 5", {Umlaut, Abbrev, Umlaut}}}},
        // A compact letter range is searched as its first house first; the
        // raw text itself is never tried.
        {"Hauptstr 12a-12c Berlin", {{"hauptstr 12a berlin", {HouseRange}}, {"hauptstr 12a 12c berlin", {HouseRange}}}},
        {"An die Poststelle, Hauptstr 5, 10115 Berlin",
         {{"An die Poststelle, Hauptstr 5, 10115 Berlin", {}},
          {"Hauptstr 5, 10115 Berlin", {RecipientPrefix}},
          {"an die poststelle hauptstr 5 10115 berlin", {}},
          {"hauptstr 5 10115 berlin", {RecipientPrefix}}}},
        // In official-alias mode a dashed range is also cut to its first
        // number, as the normaliser does with a hyphen.
        {"Hauptstr. 12\u201314, 61348 Bad Homburg vor der Höhe",
         {{"Hauptstr. 12\u201314, 61348 Bad Homburg vor der Höhe", {}},
          {"hauptstr 12\u201314 61348 bad homburg vor der hohe", {}},
          {"hauptstr 12\u201314 61348 bad homburg v d hohe", {OfficialCommuneAlias}, "bad homburg v d hohe"},
          {"hauptstr 12\u201314 61348 bad homburg vor der hoehe", {Umlaut}},
          {"hauptstr 12 14 61348 bad homburg vor der hohe", {HouseRange}},
          {"hauptstr 12 14 61348 bad homburg v d hohe", {HouseRange, OfficialCommuneAlias}, "bad homburg v d hohe"},
          {"hauptstr 12 61348 bad homburg vor der hohe", {HouseRange}},
          {bad_homburg, {HouseRange, OfficialCommuneAlias}, "bad homburg v d hohe"}}},
    });
}

// Adds one rule of each kind, to show which pipeline stage each kind feeds.
TEST(DeVariants, RuleStages) {
    const GermanRules g{
        .country_words = {"deutschland", "germany"},
        .admin_tail_words = {"landkreis"},
        .abbreviations = {{"a b", "x"}, {"hbf", "hauptbahnhof"}},
        .city_aliases = {{"ffm", "frankfurt am main"}, {"frankfurt", "frankfurt am main"}},
    };
    // `ffm` serves both as a variant text and as the alias text carried in the third field.
    const std::string ffm = "frankfurt am main";
    // "deutschland" alone is stripped to the empty text, but "landkreis x" alone is left whole, so
    // the admin tail needs something before it. "xffm" gives no alias, so aliases match whole
    // words only. "a b" becomes "x" only after the tail is cut, so a rule abbreviation can span
    // two words.
    check(g, {
        // A rule abbreviation takes precedence over the built-in street types.
        {"hbf str 5", {{"hbf str 5", {}}, {"hauptbahnhof str 5", {Abbrev}}}},
        {"deutschland", {{"deutschland", {}}, {"", {Country}}}},
        {"ffm", {{"ffm", {}}, {ffm, {CityAlias}, ffm}}},
        {"zeil 5 ffm germany",
         {{"zeil 5 ffm germany", {}}, {"zeil 5 ffm", {Country}}, {"zeil 5 frankfurt am main", {Country, CityAlias}, ffm}}},
        {"a b c 1 landkreis x", {{"a b c 1 landkreis x", {}}, {"a b c 1", {AdminTail}}, {"x c 1", {AdminTail, Abbrev}}}},
        {"landkreis x", {{"landkreis x", {}}}},
        {"de 10115 berlin deutschland",
         {{"de 10115 berlin deutschland", {}},
          {"10115 berlin deutschland", {CountryPostcode}},
          {"10115 berlin", {CountryPostcode, Country}}}},
        {"xffm", {{"xffm", {}}}},
    });
}

TEST(DeVariants, CappedAtTwentyInOrder) {
    const GermanRules g{
        .country_words = {"deutschland"},
        .admin_tail_words = {"landkreis"},
        .abbreviations = {{"muehlenstraße", "muehlendamm"}},
        .city_aliases = {{"berlin", "berlin mitte"}},
    };
    // One seed whose six pipeline stages all fire, each with its spellings:
    // 22 texts, of which the last two are cut.
    const std::vector<Effect> cp = {CountryPostcode}, c = {CountryPostcode, Country},
                              at = {CountryPostcode, Country, AdminTail},
                              ab = {CountryPostcode, Country, AdminTail, Abbrev};
    // Takes `e` by value so each call returns a fresh list and leaves `cp`, `c`, `at` and `ab`
    // unchanged.
    const auto plus = [](std::vector<Effect> e, Effect x) {
        e.push_back(x);
        return e;
    };
    // The list has exactly 20 entries. Each stage's seed is followed by its Postcode variant and
    // its Umlaut variants. Under `ab` the street word is gone, so only one Umlaut spelling
    // follows. The city alias comes last, and anything after it is cut.
    check(g, {{"d 10115 muehlenstraße 5 1067 berlin deutschland landkreis x",
               {
                   {"d 10115 muehlenstraße 5 1067 berlin deutschland landkreis x", {}},
                   {"d 10115 muehlenstraße 5 01067 berlin deutschland landkreis x", {Postcode}},
                   {"d 10115 muhlenstraße 5 1067 berlin deutschland landkreis x", {Umlaut}},
                   {"d 10115 muehlenstrasse 5 1067 berlin deutschland landkreis x", {Umlaut}},
                   {"10115 muehlenstraße 5 1067 berlin deutschland landkreis x", cp},
                   {"10115 muehlenstraße 5 01067 berlin deutschland landkreis x", plus(cp, Postcode)},
                   {"10115 muhlenstraße 5 1067 berlin deutschland landkreis x", plus(cp, Umlaut)},
                   {"10115 muehlenstrasse 5 1067 berlin deutschland landkreis x", plus(cp, Umlaut)},
                   {"10115 muehlenstraße 5 1067 berlin landkreis x", c},
                   {"10115 muehlenstraße 5 01067 berlin landkreis x", plus(c, Postcode)},
                   {"10115 muhlenstraße 5 1067 berlin landkreis x", plus(c, Umlaut)},
                   {"10115 muehlenstrasse 5 1067 berlin landkreis x", plus(c, Umlaut)},
                   {"10115 muehlenstraße 5 1067 berlin", at},
                   {"10115 muehlenstraße 5 01067 berlin", plus(at, Postcode)},
                   {"10115 muhlenstraße 5 1067 berlin", plus(at, Umlaut)},
                   {"10115 muehlenstrasse 5 1067 berlin", plus(at, Umlaut)},
                   {"10115 muehlendamm 5 1067 berlin", ab},
                   {"10115 muehlendamm 5 01067 berlin", plus(ab, Postcode)},
                   {"10115 muhlendamm 5 1067 berlin", plus(ab, Umlaut)},
                   {"10115 muehlendamm 5 1067 berlin mitte", plus(ab, CityAlias), "berlin mitte"},
               }}});
}

// Checks that repeats are judged by text alone and that the first record with a given text is kept
// unchanged.
TEST(DeVariants, PushUniqueKeepsFirst) {
    Variants out;
    std::unordered_set<std::string> seen;
    push_unique(out, seen, {"a", {}, std::nullopt});
    push_unique(out, seen, {"b", {Umlaut}, std::nullopt});
    // Same text as the first entry but with different effects and a third string. It is dropped
    // and the first record stays as it was.
    push_unique(out, seen, {"a", {CityAlias}, "x"});
    // Differs from "a" only in letter case, so it counts as new and is kept.
    push_unique(out, seen, {"A", {}, std::nullopt});
    // Parentheses keep the commas inside the braced list from splitting the macro arguments.
    EXPECT_EQ(out, (Variants{{"a", {}, std::nullopt}, {"b", {Umlaut}, std::nullopt}, {"A", {}, std::nullopt}}));
    EXPECT_EQ(seen, (std::unordered_set<std::string>{"a", "b", "A"}));
}

TEST(DeVariants, EffectFlags) {
    // CountryPostcode is the only effect in this table that maps to two flags, country first, then
    // postcode.
    const std::pair<Effect, std::vector<std::string_view>> cases[] = {
        {Umlaut, {"de_umlaut"}},
        {CityAlias, {"de_city_alias"}},
        {OfficialCommuneAlias, {"de_official_commune_alias"}},
        {Abbrev, {"de_abbrev"}},
        {AdminTail, {"de_admin_tail"}},
        {RecipientPrefix, {"de_recipient_prefix"}},
        {SubaddressTail, {"de_subaddress_tail"}},
        {ParentheticalSubaddress, {"de_parenthetical_subaddress"}},
        {AddressField, {"de_address_field"}},
        {LocalityFirst, {"de_locality_first"}},
        {MissingPostcodeComma, {"de_missing_postcode_comma"}},
        {Country, {"de_country"}},
        {HouseRange, {"de_house_range"}},
        {HouseSlash, {"de_house_slash"}},
        {CountryPostcode, {"de_country", "de_postcode"}},
        {Postcode, {"de_postcode"}},
    };
    for (const auto& [e, flags] : cases) {
        const auto got = effect_flags(e);
        // Copies whatever range `effect_flags` returns into a vector so that it compares with
        // `==`. The int cast names the failing effect in the message.
        EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), flags) << static_cast<int>(e);
    }
}

// Texts of any bytes: long ones, and many short ones put together from the
// pieces the rewriters look for. Run under the sanitizers as well.
TEST(DeVariants, AnyBytes) {
    // Two 1 MiB runs of one byte test long inputs. "\xE2\x80" is a UTF-8 lead byte and one
    // continuation byte with the third byte missing. "/2" and a trailing multibyte dash test slash
    // and range handling at the very ends.
    std::vector<std::string> inputs = {std::string(1 << 20, '-'), std::string(1 << 20, '\xFF'), "\xE2\x80", "-",
                                       "/2", "12a\xE2\x80\x93"};
    std::string junk;
    // Each repeat is 26 bytes, so the result is about a megabyte. It mixes ranges, cut UTF-8
    // sequences, slashes and a country letter over and over.
    for (int i = 0; i < 40000; ++i) junk += "12a-\xE2\x80 /2 d \xC3 pl. 1-2\u2013x ";
    inputs.push_back(std::move(junk));
    // Each piece is one of the patterns the rewriters react to, including invalid bytes, so short
    // random joins reach their edge cases.
    static constexpr std::string_view kPieces[] = {
        "1", "2", "12", "1067", "10115", "a", "B", "-", "\u2013", "/", ",", " ", "   ", "\t", "pl.", "Markt",
        "d", "de", "(", ")", "\xFF", "\xE2\x80", "\xC3", "ß", "Ä", "bis", "Berlin", "Tel.", "str", "ae", "ss",
    };
    // The fixed seed makes the 3000 inputs the same on every run. Unsigned 32-bit arithmetic wraps
    // modulo 2^32. Taking bits from 16 upward skips the low bits, which repeat with short periods
    // in this kind of generator.
    uint32_t state = 12345;
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        // Input `n` gets `(n % 12) + 1` pieces, so lengths cycle from 1 to 12 pieces.
        for (int k = (n % 12) + 1; k > 0; --k) {
            state = state * 1103515245u + 12345u;
            s += kPieces[(state >> 16) % std::size(kPieces)];
        }
        inputs.push_back(std::move(s));
    }
    for (const std::string& s : inputs) {
        const Variants v = query_variants(s);
        // Even the empty or unreadable input must give at least one variant and never more than
        // the cap of 20 fixed above. The first variant is not required to equal the input, since a
        // letter range replaces the raw text.
        ASSERT_GE(v.size(), 1u) << s;
        ASSERT_LE(v.size(), 20u) << s;
        std::unordered_set<std::string> texts;
        // Each text may appear only once in the output, whatever effects produced it.
        for (const DeQueryVariant& x : v) EXPECT_TRUE(texts.insert(x.text).second) << s;
        const std::vector<DeQuerySeed> seeds = derived_seeds(s);
        ASSERT_FALSE(seeds.empty());
        // The first derived seed is always the normalized input. `ASSERT_FALSE` above guards this
        // index.
        EXPECT_EQ(seeds[0].text, norm::normalize(s));
        // These four results are discarded. Calling them only shows they return on any bytes, with
        // no sanitizer report.
        postal_tail_eligible(s);
        de_product_normalize_compound_street(s);
        de_street_locality_qualifier_spec(s);
        de_strict_source_street_typo_spec(s);
    }
}

}  // namespace
}  // namespace tarnwik::de
