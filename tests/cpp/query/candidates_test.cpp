/*
 * Tests how candidate streets are collected for a query and how a street text's alternative
 * spellings are listed, each against a small sheet built in memory through SearchSheet. The
 * helpers split a query text into words, bundle the optional postcode and house number into an
 * Ask, and keep the budget, seen street texts and postcode memo in a SearchState that callers can
 * share across several collect calls. The tables cover exact lookups with and without trailing
 * commune words, the postcode filter, the cap on commune-less streams, strict house-postcode mode
 * with its budget, and German street-type respellings. The exact-lookup table also checks that the
 * named and unnamed splits together give the full result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "query/search/candidates.hpp"
#include "query/search_sheet.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::SearchSheet;
using testing::slots;
using testing::street;
using S = MatchFlags::Slot;
using Texts = std::vector<std::string>;

// Splits on every single space and keeps empty pieces, so "a  b" gives {"a", "", "b"}, "a " gives
// {"a", ""} and an empty text gives {""}; the loop runs while start <= size so the final piece is
// always pushed.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// One search's shared state, as the prepared search keeps it.
struct SearchState {
    // Strict lookups spend this and abort at zero; ordinary lookups leave it at 1000, which the
    // tests check.
    uint64_t budget = 1000;
    // Street texts already searched in strict mode; a text found here is not searched again in the
    // same SearchState.
    SeenVariants seen;
    PostcodeMemo memo;
};

struct Ask {
    // Unset means no postcode; collect passes has_value as the flag and 0 as the value.
    std::optional<uint32_t> postcode;
    std::optional<uint32_t> number;
    bool from_labeller = false;
    // The strict-mode tests set this through ask's third argument, together with a postcode and
    // usually a number.
    bool no_fuzzy = false;
    // Further house numbers that, in strict mode, must all exist in the postcode along with the
    // main number.
    std::vector<uint32_t> extra_numbers;
};

// Leaves from_labeller false and extra_numbers empty; tests that need them copy the result and
// change the fields.
Ask ask(std::optional<uint32_t> postcode, std::optional<uint32_t> number = std::nullopt, bool no_fuzzy = false) {
    Ask a;
    a.postcode = postcode;
    a.number = number;
    a.no_fuzzy = no_fuzzy;
    return a;
}

// The caller's state is taken by reference, so budget, seen texts and memo carry over between
// calls that share one SearchState.
Candidates collect(const Index& x, std::string_view text, const Ask& a, SearchState& st,
                   Splits splits = Splits::all) {
    // The views in words point into owned, which must outlive the collect_candidates call.
    const std::vector<std::string> owned = words_of(text);
    const std::vector<std::string_view> words(owned.begin(), owned.end());
    return collect_candidates(x, words, a.postcode.has_value(), a.postcode.value_or(0), a.number.has_value(),
                              a.number.value_or(0), 0, a.from_labeller, a.no_fuzzy, a.extra_numbers, st.budget,
                              st.seen, st.memo, splits);
}

// A fresh SearchState per call, so each lookup starts at budget 1000 and with nothing seen.
Candidates collect(const Index& x, std::string_view text, const Ask& a = {}, Splits splits = Splits::all) {
    SearchState st;
    return collect(x, text, a, st, splits);
}

// ---------------------------------------------------------------------------
// Spellings of a street text

TEST(StreetTextVariants, SpellingsInOrder) {
    // A one-street French sheet; the variants checked below depend on the text passed in, not on
    // the sheet's streets.
    build::SheetSpec s;
    s.meta = {{"country", "fr"}};
    s.communes = {commune("1", "Paris")};
    s.streets = {street("Rue X", 0)};
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* street;
        Texts variants;
    } cases[] = {
        {"r victor hugo", {"r victor hugo", "rue victor hugo"}},
        {"st jean st", {"st jean st", "saint jean st", "st jean saint"}},
        {"victor hugo bd", {"victor hugo bd", "victor hugo boulevard"}},
        {"r", {"r"}},  // one word: no abbreviation step
        {"place du dix huit juin", {"place du dix huit juin", "place du 18 juin"}},
        {"un un", {"un un", "1 un"}},  // occurrences share no space
        {"dix sept dix", {"dix sept dix", "17 10"}},
        {"rue du vingt cinq aout", {"rue du vingt cinq aout", "rue du 25 aout"}},
        {"rue premier mai", {"rue premier mai", "rue 1er mai"}},
        {"rue dixie", {"rue dixie"}},
        {"bulevar kralja aleksandra", {"bulevar kralja aleksandra"}},
        {"bulevar kralj aleksandar", {"bulevar kralj aleksandar", "bulevar kralja aleksandar"}},
        {"ulica karadjordjeva", {"ulica karadjordjeva", "ulica karadjordja"}},
        {"knez mihailova", {"knez mihailova", "kneza mihaila"}},
        {"ulica nova", {"ulica nova"}},  // under five characters
        {"karadjordjeva", {"karadjordjeva"}},
        {"ленина улица", {"ленина улица", "улица ленина"}},
        {"улица ленина", {"улица ленина", "ленина улица"}},
        {"ул ленина", {"ул ленина", "улица ленина", "ленина улица"}},
        {"ленина", {"ленина"}},
        // Only the first two spellings are rotated; Cyrillic turns the
        // Serbian step off.
        {"r quatre улица", {"r quatre улица", "rue quatre улица", "r 4 улица", "улица r quatre", "улица rue quatre"}},
    };
    // Compares the whole ordered list, so both which spellings appear and their order are checked.
    for (const Case& c : cases) EXPECT_EQ(street_text_variants(*x, c.street), c.variants) << c.street;
}

// ---------------------------------------------------------------------------
// Exact lookups with and without commune words

build::SheetSpec french_sheet() {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}, {"layer", "addresses"}};
    s.communes = {
        commune("75056", "Paris", 100, 48.85, 2.35),      // 0
        commune("69123", "Lyon", 50, 45.76, 4.83),        // 1
        commune("13055", "Marseille", 60, 43.30, 5.37),   // 2
        commune("77", "Москва", 100, 55.75, 37.62),       // 3
    };
    // Three streets share one name in three communes, and only the third has no postcode, so the
    // postcode cases can show a filtered street and a street that always passes.
    s.streets = {
        street("Rue Victor Hugo", 0, "75011"),     // 0
        street("Rue Victor Hugo", 1, "69001"),     // 1
        street("Rue Victor Hugo", 2),              // 2: no postcode
        street("Place du 18 Juin", 0),             // 3
        street("Avenue Jean Moulin", 1),           // 4
        street("Route D 12", 2),                   // 5
        street("Улица Ленина", 3),                 // 6
    };
    return s;
}

TEST(CollectCandidates, ExactPhaseTable) {
    SearchSheet x(french_sheet());
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* words;
        std::optional<uint32_t> postcode;
        bool labeller;
        CandidateMap want;
    } cases[] = {
        // Without commune words every commune's street is streamed.
        {"rue victor hugo", {}, false, {{0, slots({S::street_exact})}, {1, slots({S::street_exact})}, {2, slots({S::street_exact})}}},
        {"r victor hugo", {}, false, {{0, slots({S::street_exact})}, {1, slots({S::street_exact})}, {2, slots({S::street_exact})}}},
        // Postcode filter by thousands; a street without postcode passes.
        {"rue victor hugo", 75012, false, {{0, slots({S::street_exact, S::pc_dept})}, {2, slots({S::street_exact})}}},
        {"rue victor hugo", 75011, false,
         {{0, slots({S::street_exact, S::pc_exact, S::pc_dept})}, {2, slots({S::street_exact})}}},
        {"rue victor hugo", 69001, false,
         {{1, slots({S::street_exact, S::pc_exact, S::pc_dept})}, {2, slots({S::street_exact})}}},
        // With commune words no filter: the Paris street in 69001 stays, without postcode flags.
        {"rue victor hugo paris", 69001, false, {{0, slots({S::street_exact, S::commune_exact})}}},
        {"rue victor hugo paris", 75012, false, {{0, slots({S::street_exact, S::commune_exact, S::pc_dept})}}},
        {"rue victor hugo paris", 75011, false,
         {{0, slots({S::street_exact, S::commune_exact, S::pc_exact, S::pc_dept})}}},
        {"rue victor hugo paris", {}, false, {{0, slots({S::street_exact, S::commune_exact})}}},
        // The commune only by prefix.
        {"rue victor hugo pari", {}, false, {{0, slots({S::street_exact, S::commune_prefix})}}},
        {"rue victor hugo lyon", {}, true, {{1, slots({S::street_exact, S::commune_exact, S::ml})}}},
        {"r victor hugo", {}, true,
         {{0, slots({S::street_exact, S::ml})}, {1, slots({S::street_exact, S::ml})}, {2, slots({S::street_exact, S::ml})}}},
        {"place du dix huit juin", {}, false, {{3, slots({S::street_exact})}}},
        // Added street types, swapped last words and unglued numbers: with a commune only.
        {"victor hugo lyon", {}, false, {{1, slots({S::street_exact, S::commune_exact})}}},
        {"victor hugo", {}, false, {}},
        {"avenue moulin jean lyon", {}, false, {{4, slots({S::street_exact, S::commune_exact})}}},
        {"avenue moulin jean", {}, false, {}},
        {"route d12 marseille", {}, false, {{5, slots({S::street_exact, S::commune_exact})}}},
        {"route d12", {}, false, {}},
        {"ленина улица", {}, false, {{6, slots({S::street_exact})}}},
        {"ленина москва", {}, false, {{6, slots({S::street_exact, S::commune_exact})}}},
        {"ленина", {}, false, {}},
        {"rue victor hugo nowhere", {}, false, {}},
    };
    // Each case is run three ways: all splits, then named and unnamed splits separately.
    for (const Case& c : cases) {
        Ask a;
        a.postcode = c.postcode;
        a.from_labeller = c.labeller;
        const Candidates got = collect(*x, c.words, a);
        EXPECT_EQ(got.streets, c.want) << c.words << " pc " << c.postcode.value_or(0);
        // None of these lookups is strict, so nothing spends budget and none aborts.
        EXPECT_FALSE(got.abort) << c.words;

        // The splits whose last words name a commune exactly, and the
        // others, together give the same candidates.
        const CandidateMap named = collect(*x, c.words, a, Splits::named).streets;
        CandidateMap both = collect(*x, c.words, a, Splits::unnamed).streets;
        for (const auto& [id, f] : named) {
            EXPECT_TRUE(f[S::commune_exact]) << c.words;
            // A street found by both kinds of split gets the union of its flags, matching a single
            // full search.
            both[id] |= f;
        }
        EXPECT_EQ(both, c.want) << c.words << " pc " << c.postcode.value_or(0);
    }
}

// A commune name is matched from at most nine trailing words: with all ten words the ten-word
// commune 0 is not read, and bravo to juliet names commune 1, where street 1 "Rue X Alpha" matches
// "rue x alpha".
TEST(CollectCandidates, AtMostNineTrailingWordsAreReadAsTheCommune) {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}};
    s.communes = {commune("10", "Alpha Bravo Charlie Delta Echo Foxtrot Golf Hotel India Juliet"),
                  commune("9", "Bravo Charlie Delta Echo Foxtrot Golf Hotel India Juliet")};
    s.streets = {street("Rue X", 0), street("Rue X Alpha", 1)};
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    const CandidateMap want = {{1, slots({S::street_exact, S::commune_exact})}};
    EXPECT_EQ(collect(*x, "rue x alpha bravo charlie delta echo foxtrot golf hotel india juliet").streets, want);
    // The nine-word commune 1 is named, but it has no street "rue x", so nothing is found.
    EXPECT_EQ(collect(*x, "rue x bravo charlie delta echo foxtrot golf hotel india juliet").streets, CandidateMap{});
    // Nine words name the first commune by prefix; eight the second.
    EXPECT_EQ(collect(*x, "rue x alpha bravo charlie delta echo foxtrot golf hotel india").streets,
              (CandidateMap{{0, slots({S::street_exact, S::commune_prefix})},
                            {1, slots({S::street_exact, S::commune_prefix})}}));
}

// 310 communes each with one "Rue Haute"; only the first 300 accepted streets of a commune-less
// stream are kept.
TEST(CollectCandidates, StreamWithoutCommuneStopsAfterThreeHundredAcceptedStreets) {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}};
    for (int i = 0; i < 310; ++i) {
        char code[8];
        // "c%03d" pads to three digits, so code order matches index order and street ids come out
        // as 0, 1, 2 and so on.
        std::snprintf(code, sizeof code, "c%03d", i);
        s.communes.push_back(commune(code, std::string("Ville ") + code));
        // The first ten (in key order) lie in another postcode area.
        s.streets.push_back(street("Rue Haute", static_cast<uint32_t>(i), i < 10 ? "69001" : ""));
    }
    SearchSheet x(s);
    ASSERT_TRUE(x.ok());
    auto ids_from = [](uint32_t first, uint32_t count) {
        CandidateMap m;
        for (uint32_t i = first; i < first + count; ++i) m[i] = slots({S::street_exact});
        return m;
    };
    EXPECT_EQ(collect(*x, "rue haute").streets, ids_from(0, 300));
    EXPECT_EQ(collect(*x, "r haute").streets, ids_from(0, 300));
    // Streets the postcode filter skips are not counted.
    EXPECT_EQ(collect(*x, "rue haute", ask(75001)).streets, ids_from(10, 300));
    // With commune words there is no cap (and the named commune decides).
    EXPECT_EQ(collect(*x, "rue haute ville c305").streets,
              (CandidateMap{{305, slots({S::street_exact, S::commune_exact})}}));
}

// ---------------------------------------------------------------------------
// Strict house-postcode mode

build::SheetSpec german_sheet(std::string country = "de", uint8_t version = 7) {
    // Version defaults to 7; the last two tests vary country and version to show when strict mode
    // applies.
    build::SheetSpec s;
    s.version = version;
    s.meta = {{"country", std::move(country)}, {"layer", "addresses"}};
    s.communes = {commune("01", "Aheim"), commune("02", "Beheim"), commune("03", "Cedorf")};
    // House 5 is in every street, house 7 only in street 0; streets 0 and 2 are in 10115 and
    // street 1 is in 20095.
    s.streets = {
        street("Hauptweg", 0, "", {house(5, 52.5, 13.4, "10115"), house(7, 52.5, 13.4001, "10115")}),  // 0
        street("Hauptweg", 1, "", {house(5, 53.5, 10.0, "20095")}),                                    // 1
        street("Hauptweg", 2, "", {house(5, 52.6, 13.4, "10115")}),                                    // 2
    };
    return s;
}

// The flags of a street whose postcode matches exactly; kStrictCommune adds commune_exact for
// lookups with commune words.
const MatchFlags kStrict = slots({S::street_exact, S::pc_exact, S::pc_dept});
const MatchFlags kStrictCommune = slots({S::street_exact, S::commune_exact, S::pc_exact, S::pc_dept});

TEST(CollectCandidatesStrict, HouseMustExistInThePostcodeAndEveryStreetCostsBudget) {
    SearchSheet x(german_sheet());
    ASSERT_TRUE(x.ok());
    SearchState st;
    st.budget = 10;
    const Ask strict = ask(10115, 5, true);
    Candidates c = collect(*x, "hauptweg", strict, st);
    EXPECT_EQ(c.streets, (CandidateMap{{0, kStrict}, {2, kStrict}}));
    EXPECT_FALSE(c.abort);
    // Three streets were examined in strict mode, one budget unit each: 10 becomes 7.
    EXPECT_EQ(st.budget, 7u);
    EXPECT_EQ(st.seen, (SeenVariants{"hauptweg"}));

    // A street text searched once is not searched again in the same search,
    // whatever the house number.
    Ask seven = strict;
    seven.number = 7;
    // "hauptweg" is already in seen, so this returns nothing and spends nothing even though the
    // number differs.
    c = collect(*x, "hauptweg", seven, st);
    EXPECT_EQ(c.streets, CandidateMap{});
    EXPECT_FALSE(c.abort);
    EXPECT_EQ(st.budget, 7u);

    // Every further number must exist too.
    SearchState fresh;
    Ask both = strict;
    both.extra_numbers = {7};
    // Only street 0 has both house 5 and house 7 in 10115; adding 9, which no street has, empties
    // the result.
    EXPECT_EQ(collect(*x, "hauptweg", both, fresh).streets, (CandidateMap{{0, kStrict}}));
    both.extra_numbers = {7, 9};
    SearchState fresh2;
    EXPECT_EQ(collect(*x, "hauptweg", both, fresh2).streets, CandidateMap{});

    // Ordinary mode on the same sheet: the postcode filter by thousands only.
    SearchState plain;
    // Without no_fuzzy the lookup is ordinary: street 1 is dropped only because 20095 is outside
    // the 10115 band, house 9 need not exist, and neither budget nor seen is touched.
    EXPECT_EQ(collect(*x, "hauptweg", ask(10115, 9), plain).streets,
              (CandidateMap{{0, kStrict}, {2, kStrict}}));
    EXPECT_EQ(plain.budget, 1000u);
    EXPECT_TRUE(plain.seen.empty());
}

TEST(CollectCandidatesStrict, RunningOutOfBudgetAborts) {
    SearchSheet x(german_sheet());
    ASSERT_TRUE(x.ok());
    const Ask strict = ask(10115, 5, true);
    {
        SearchState st;
        st.budget = 0;
        // A zero budget aborts before any street is examined.
        Candidates c = collect(*x, "hauptweg", strict, st);
        EXPECT_TRUE(c.abort);
        EXPECT_EQ(c.streets, CandidateMap{});
        EXPECT_EQ(st.budget, 0u);
    }
    {
        // Streets come in commune-code order: 0 is accepted, 1 examined and
        // refused, and there is nothing left for 2.
        SearchState st;
        st.budget = 2;
        // With budget 2, street 0 is accepted and street 1 examined and refused, which leaves
        // nothing for street 2.
        Candidates c = collect(*x, "hauptweg", strict, st);
        EXPECT_TRUE(c.abort);
        EXPECT_EQ(c.streets, (CandidateMap{{0, kStrict}}));
    }
    {
        SearchState st;
        st.budget = 0;
        Candidates c = collect(*x, "hauptweg cedorf", strict, st);
        EXPECT_TRUE(c.abort);
        EXPECT_EQ(c.streets, CandidateMap{});
    }
}

TEST(CollectCandidatesStrict, WithCommuneWordsEveryHitCostsBudgetAndSetsPostcodeFlags) {
    SearchSheet x(german_sheet());
    ASSERT_TRUE(x.ok());
    const Ask strict = ask(10115, 5, true);
    SearchState st;
    st.budget = 10;
    EXPECT_EQ(collect(*x, "hauptweg cedorf", strict, st).streets, (CandidateMap{{2, kStrictCommune}}));
    // With commune words only a matching key costs budget; lookups that find no key cost nothing.
    EXPECT_EQ(st.budget, 9u);  // one key hit; the misses cost nothing

    Ask wrong_pc = strict;
    wrong_pc.postcode = 20095;
    SearchState st2;
    st2.budget = 10;
    // Street 2 has no house 5 in 20095, so it is refused after being paid for.
    EXPECT_EQ(collect(*x, "hauptweg cedorf", wrong_pc, st2).streets, CandidateMap{});
    EXPECT_EQ(st2.budget, 9u);

    // Without a house number: spent, then skipped.
    const Ask no_number = ask(10115, std::nullopt, true);
    SearchState st3;
    st3.budget = 10;
    // Without a house number the hit is paid for and then skipped.
    EXPECT_EQ(collect(*x, "hauptweg cedorf", no_number, st3).streets, CandidateMap{});
    EXPECT_EQ(st3.budget, 9u);
    // ... while the commune-less stream is then in ordinary mode.
    EXPECT_EQ(collect(*x, "hauptweg", no_number, st3).streets, (CandidateMap{{0, kStrict}, {2, kStrict}}));
    EXPECT_EQ(st3.budget, 9u);
    EXPECT_TRUE(st3.seen.empty());

    // Ordinary lookups with the same words.
    EXPECT_EQ(collect(*x, "hauptweg cedorf", ask(10115, 5)).streets,
              (CandidateMap{{2, kStrictCommune}}));
    EXPECT_EQ(collect(*x, "hauptweg cedorf", ask(20095, 5)).streets,
              (CandidateMap{{2, slots({S::street_exact, S::commune_exact})}}));
}

TEST(CollectCandidatesStrict, OnlyOnGermanSheetsOfFormatSeven) {
    const Ask strict = ask(10115, 9, true);
    // A French sheet of format 7 and a German sheet of format 6 both fall outside strict mode.
    for (auto [country, version] : {std::pair<std::string, uint8_t>{"fr", 7}, {"de", 6}}) {
        SearchSheet x(german_sheet(country, version));
        ASSERT_TRUE(x.ok());
        SearchState st;
        // A zero budget would abort any strict lookup, so the absence of an abort shows strict
        // mode is off.
        st.budget = 0;
        // The commune-less stream is ordinary (house 9 exists nowhere) ...
        Candidates c = collect(*x, "hauptweg", strict, st);
        EXPECT_EQ(c.streets, (CandidateMap{{0, kStrict}, {2, kStrict}})) << country << int(version);
        EXPECT_FALSE(c.abort);
        EXPECT_TRUE(st.seen.empty());
        // ... and commune lookups find nothing at all, at no cost.
        c = collect(*x, "hauptweg cedorf", strict, st);
        EXPECT_EQ(c.streets, CandidateMap{}) << country << int(version);
        EXPECT_FALSE(c.abort);
    }
}

// ---------------------------------------------------------------------------
// German street-type spellings

build::SheetSpec spelling_sheet(bool with_types) {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes = {commune("01", "Essen"), commune("02", "Lauf")};
    s.streets = {
        street("Aachener Str.", 0),   // 0: a register's abbreviation
        street("Saarstraße", 1),      // 1
        street("Kölner Straße", 0),   // 2
        street("Kölner Str.", 1),     // 3: the same name spelled otherwise elsewhere
        street("Am Weiher", 0),       // 4
        street("Kölner Str.", 0),     // 5: both spellings in one commune
    };
    // The German street-type rules with empty replacements; without them, as the last test shows,
    // respelled keys do not find streets.
    if (with_types)
        for (const char* t : {"str", "straße", "strasse", "weg"}) s.rules.push_back({rules::kDeStreetTypes, t, ""});
    // Asks the builder to also write the respelled street-type keys that the German tests look up.
    s.street_type_spellings = true;
    return s;
}

TEST(CollectCandidatesGerman, EverySpellingOfTheStreetTypeFindsTheStreetAndSaysSo) {
    SearchSheet x(spelling_sheet(true));
    ASSERT_TRUE(x.ok());
    // own is the register's spelling; spelled adds de_street_type, which marks a hit through a
    // respelling; the _in forms add an exact commune.
    const MatchFlags own = slots({S::street_exact}), spelled = slots({S::street_exact, S::de_street_type});
    const MatchFlags own_in = slots({S::street_exact, S::commune_exact});
    const MatchFlags spelled_in = slots({S::street_exact, S::commune_exact, S::de_street_type});
    struct Case {
        const char* words;
        CandidateMap want;
    } cases[] = {
        // The register's own spelling carries no German flag.
        {"aachener str", {{0, own}}},
        // Written out, with and without ß: the builder's respelled keys.
        {"aachener straße", {{0, spelled}}},
        {"aachener strasse", {{0, spelled}}},
        {"aachener strasse essen", {{0, spelled_in}}},
        // Glued and split compounds: the query side's variants.
        {"saarstraße", {{1, own}}},
        {"saarstr", {{1, spelled}}},
        {"saarstrasse", {{1, spelled}}},
        {"saar straße", {{1, spelled}}},
        {"saar str lauf", {{1, spelled_in}}},
        // A street's own key is never taken by another street's respelling;
        // where only respellings meet, the first street has the key.
        {"kolner straße", {{2, own}, {3, spelled}}},
        {"kolner str", {{3, own}, {5, own}}},
        {"kolner str essen", {{5, own_in}}},
        {"kolner straße essen", {{2, own_in}}},
        {"kolner strasse essen", {{2, spelled_in}}},
        // Words outside the family are not respelled.
        {"am weiher", {{4, own}}},
    };
    // Each query runs with fresh state and no postcode, so only street and commune flags can
    // appear.
    for (const Case& c : cases) EXPECT_EQ(collect(*x, c.words).streets, c.want) << c.words;
}

TEST(CollectCandidatesGerman, WithoutGermanStreetTypesOnlyTheOwnSpellingFinds) {
    SearchSheet x(spelling_sheet(false));
    ASSERT_TRUE(x.ok());
    // The register's own abbreviation still finds its street without the German rules.
    EXPECT_EQ(collect(*x, "aachener str").streets, (CandidateMap{{0, slots({S::street_exact})}}));
    for (const char* words : {"aachener straße", "saarstr", "saar straße"})
        EXPECT_EQ(collect(*x, words).streets, CandidateMap{}) << words;
}

}  // namespace
}  // namespace tarnwik
