/*
 * Checks the query-side fuzzy automata against independent references. SingleEditKeys is compared
 * with a brute-force list of one-edit spellings: first byte by byte on keys made of street text,
 * 0x1F and a code, then by streaming an FST map built from such keys. LevenshteinRows and
 * LevenshteinDfa are stepped in lockstep with the automaton that levenshtein::Levenshtein builds,
 * and must agree on every dead state and every match. Under StartsWith they must also stream the
 * same keys. Further tests check the reach rule after a walk that takes no key, and that state
 * counting agrees with the builder and its limit.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder/fst/builder.hpp"
#include "index/fst/map.hpp"
#include "levenshtein/levenshtein.hpp"
#include "query/search/fuzzy_keys.hpp"
#include "util/text.hpp"

namespace tarnwik {
namespace {

using namespace query;

// next_scalar advances i by itself, so the loop has no increment step.
std::u32string scalars(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) out.push_back(text::next_scalar(s, i));
    return out;
}
// Re-encodes code points, so utf8(scalars(s)) gives back any valid UTF-8 string s.
std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
}

// The spellings one edit away, written out one by one.
std::set<std::string> spellings(std::string_view street, EditAlphabet alphabet) {
    // Edits work on code points, so "ß" or "ё" is one position rather than two bytes.
    const std::u32string s = scalars(street);
    // With EditAlphabet::none the letter list is empty, so only deletions and transpositions are
    // produced.
    const std::u32string letters = alphabet == EditAlphabet::latin     ? U"abcdefghijklmnopqrstuvwxyz"
                                   : alphabet == EditAlphabet::russian ? U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя"
                                                                       : U"";
    std::set<std::string> out;
    const size_t n = s.size();
    // Deletions never remove a space; for "a b" this gives " b" and "a " but not "ab".
    for (size_t i = 0; i < n; ++i)
        if (s[i] != U' ') out.insert(utf8(s.substr(0, i) + s.substr(i + 1)));
    // A swap of equal neighbours would give the street back unchanged, and swaps touching a space
    // are not edits here, so both are skipped.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (s[i] == U' ' || s[i + 1] == U' ' || s[i] == s[i + 1]) continue;
        std::u32string v = s;
        std::swap(v[i], v[i + 1]);
        out.insert(utf8(v));
    }
    // Each letter is tried as a substitution at every non-space position and as an insertion at
    // every gap from 0 to n.
    for (char32_t a : letters) {
        for (size_t i = 0; i < n; ++i) {
            if (s[i] == U' ' || s[i] == a) continue;
            std::u32string v = s;
            v[i] = a;
            out.insert(utf8(v));
        }
        for (size_t i = 0; i <= n; ++i) {
            // No insertion goes between two adjacent spaces; the "ab  cd" case depends on this.
            if (i > 0 && i < n && s[i - 1] == U' ' && s[i] == U' ') continue;
            out.insert(utf8(s.substr(0, i) + a + s.substr(i)));
        }
    }
    // Every branch skips edits that change nothing, so the unchanged street is never in the set;
    // the set also merges duplicates, e.g. deleting either 'l' of "ll".
    return out;
}

// Whether the automaton accepts the whole key.
template <class A>
bool accepts(const A& a, std::string_view key) {
    // Works with any automaton that offers start, accept and is_match. A missing next state means
    // the automaton is dead, and the key is rejected at once.
    auto s = a.start();
    for (char c : key) {
        auto next = a.accept(s, static_cast<uint8_t>(c));
        if (!next) return false;
        s = *next;
    }
    return a.is_match(s);
}

// Keys near the street: every spelling one edit away, some two edits away,
// the street itself, and a few strangers.
std::vector<std::string> street_parts(std::string_view street, EditAlphabet alphabet, std::mt19937& rng) {
    // The exact street is added here but is not a spelling, so the tests also check that it is
    // rejected.
    std::set<std::string> parts = spellings(street, alphabet);
    parts.insert(std::string(street));
    std::vector<std::string> once(parts.begin(), parts.end());
    // Up to 60 random two-edit parts: a random one-edit part, then a random Latin edit of it,
    // whatever the street's alphabet.
    for (int i = 0; i < 60 && !once.empty(); ++i) {
        const auto twice = spellings(once[rng() % once.size()], EditAlphabet::latin);
        auto it = twice.begin();
        std::advance(it, rng() % twice.size());
        parts.insert(*it);
    }
    // Includes the empty part and a Cyrillic word, to test rejection of unrelated text.
    for (const char* s : {"", "a", "zzzz", "rue", "улица"}) parts.insert(s);
    return std::vector<std::string>(parts.begin(), parts.end());
}

// Without a code list, part + 0x1F + any tail must be accepted exactly when part is a spelling.
// With the list, the tail must also be one of the listed codes. "1234" and "1" extend or cut a
// listed code, so they check that codes match whole.
TEST(SingleEditKeys, AcceptsExactlyTheKeysOfTheSpellings) {
    struct Case {
        const char* street;
        EditAlphabet alphabet;
    } cases[] = {
        {"rue de lille", EditAlphabet::none},   {"rue de lille", EditAlphabet::latin},
        {"allee", EditAlphabet::latin},          {"a b", EditAlphabet::latin},
        {"graßmannstr", EditAlphabet::none},     {"graßmannstr", EditAlphabet::latin},
        {"улица ленина", EditAlphabet::russian}, {"ёлки", EditAlphabet::russian},
        {"x", EditAlphabet::latin},              {"", EditAlphabet::latin},
        {"ab  cd", EditAlphabet::latin},  // two spaces: nothing is inserted between them
    };
    // The list holds the empty code and "12" twice, so an empty tail counts as coded and a
    // duplicate must not matter.
    const std::vector<std::string_view> codes = {"12", "123", "7", "", "12"};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        const std::set<std::string> want = spellings(c.street, c.alphabet);
        const SingleEditKeys any(c.street, c.alphabet, nullptr);
        const SingleEditKeys in_codes(c.street, c.alphabet, &codes);
        for (const std::string& part : street_parts(c.street, c.alphabet, rng)) {
            const bool spelled = want.contains(part);
            for (const char* tail : {"12", "123", "1234", "7", "", "8", "1"}) {
                // 0x1F separates the street text from the code.
                const std::string key = part + '\x1F' + tail;
                const bool coded = std::string_view(tail) == "12" || std::string_view(tail) == "123" ||
                                   std::string_view(tail) == "7" || std::string_view(tail).empty();
                EXPECT_EQ(accepts(any, key), spelled) << c.street << " | " << key;
                EXPECT_EQ(accepts(in_codes, key), spelled && coded) << c.street << " | " << key;
            }
            EXPECT_FALSE(accepts(any, part)) << c.street << " | " << part;  // no separator
        }
    }
}

// Keys in the map are street parts times three codes. "750" is a prefix of "75056", and "69123" is
// not listed. The stream must yield exactly the spelled parts with a listed code, each once.
TEST(SingleEditKeys, StreamsAMapLikeOneLookupPerSpelling) {
    const std::string street = "rue de lille";
    std::mt19937 rng(11);
    std::map<std::string, uint64_t> keys;
    uint64_t id = 0;
    for (const std::string& part : street_parts(street, EditAlphabet::latin, rng))
        for (const char* code : {"75056", "69123", "750"}) keys.emplace(part + '\x1F' + code, id++);
    // std::map iterates in key order, which gives build_map its sorted input.
    std::vector<std::pair<std::string, uint64_t>> sorted(keys.begin(), keys.end());
    const std::string bytes = build::fst::build_map(sorted, 3);
    auto map = fst::Map::open(ByteView(std::string_view(bytes)));
    ASSERT_TRUE(map);

    const std::vector<std::string_view> codes = {"75056", "750"};
    const std::set<std::string> spelled = spellings(street, EditAlphabet::latin);
    std::set<std::string> want, got;
    for (const auto& [k, v] : keys) {
        // Street parts never contain 0x1F, so the first separator splits each key into part and
        // code.
        const std::string part = k.substr(0, k.find('\x1F')), code = k.substr(k.find('\x1F') + 1);
        if (spelled.contains(part) && (code == "75056" || code == "750")) want.insert(k);
    }
    auto stream = map->stream(SingleEditKeys(street, EditAlphabet::latin, &codes));
    while (stream.next()) got.insert(std::string(stream.key()));
    EXPECT_FALSE(stream.corrupt());
    EXPECT_EQ(got, want);
    // Guards against a vacuous pass.
    EXPECT_GT(want.size(), 100u);
}

// ---------------------------------------------------------------------------
// LevenshteinRows against the built automaton

std::string random_text(std::mt19937& rng, size_t max_len, std::string_view alphabet) {
    // Length is uniform in 0..max_len. Characters are picked byte by byte, so the alphabet must be
    // single-byte text.
    std::string s;
    const size_t n = rng() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
}

// Each input is fed to three automata in step. They must agree on every transition's existence and
// on every match, including the match at the start, which is true when q is within d of the empty
// string.
TEST(LevenshteinRows, RowsAndNumberedRowsStepLikeTheBuiltAutomaton) {
    std::mt19937 rng(3);
    // Inputs mix the query's letters, other ASCII, multi-byte characters and
    // bytes that are not UTF-8.
    const std::vector<std::string> pieces = {"a", "b", "c", " ", "x", "é", "ß", "€", "😀", "\xC0", "\x80", "\xE0\x80",
                                             "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    // Counts long queries over 64 bytes that stayed within the builder's limit.
    int long_checked = 0;
    for (int round = 0; round < 400; ++round) {
        // Short queries at both distances; every fourth a long one (past a
        // 64-character word of the position masks) at distance 1, read by
        // inputs that follow it closely so that rows deep into it are live.
        const bool long_query = round % 4 == 3;
        // Long queries always use distance 1; short ones use 1 or 2.
        const uint32_t d = long_query ? 1 : 1 + rng() % 2;
        const std::string q = long_query ? random_text(rng, 90, "abc ") : random_text(rng, 9, "abc ");
        const auto built = levenshtein::Levenshtein::create(q, d);
        // create returns nothing past the state limit, and then there is no reference to compare
        // with.
        if (!built) continue;  // beyond the state limit
        if (long_query && q.size() > 64) ++long_checked;
        const LevenshteinRows rows(q, d);
        const LevenshteinDfa dfa(q, d);  // one per query, so its tables are shared by the inputs
        for (int t = 0; t < 40; ++t) {
            std::string input;
            if (long_query) {
                // Up to two single-byte positions of q are replaced, so the input stays within a
                // few edits and deep rows stay live.
                input = q;
                for (int e = 0; e < 2 && !input.empty(); ++e)
                    input.replace(rng() % input.size(), 1, pieces[rng() % pieces.size()]);
            } else {
                const size_t n = rng() % 12;
                for (size_t i = 0; i < n; ++i) input += pieces[rng() % pieces.size()];
            }
            auto a = built->start();
            auto b = rows.start();
            auto c = dfa.start();
            EXPECT_EQ(built->is_match(a), rows.is_match(b));
            EXPECT_EQ(built->is_match(a), dfa.is_match(c));
            for (size_t i = 0; i < input.size(); ++i) {
                const auto na = built->accept(a, static_cast<uint8_t>(input[i]));
                const auto nb = rows.accept(b, static_cast<uint8_t>(input[i]));
                const auto nc = dfa.accept(c, static_cast<uint8_t>(input[i]));
                // An ASSERT failure ends the whole test, so the first disagreement is the one
                // reported.
                ASSERT_EQ(na.has_value(), nb.has_value()) << q << " d=" << d << " | " << text::debug_quote(input)
                                                          << " at " << i;
                ASSERT_EQ(na.has_value(), nc.has_value()) << q << " d=" << d << " | " << text::debug_quote(input)
                                                          << " at " << i;
                // Past this point all three are dead, so the rest of the input is not read.
                if (!na) break;
                a = *na;
                b = *nb;
                c = *nc;
                ASSERT_EQ(built->is_match(a), rows.is_match(b)) << q << " d=" << d << " | "
                                                                << text::debug_quote(input) << " at " << i;
                ASSERT_EQ(built->is_match(a), dfa.is_match(c)) << q << " d=" << d << " | "
                                                               << text::debug_quote(input) << " at " << i;
                // A live LevenshteinRows state must never report that no match is possible.
                ASSERT_TRUE(rows.can_match(b));
            }
        }
    }
    // Makes sure the over-64-character path was actually run.
    EXPECT_GT(long_checked, 10);
}

// StartsWith streams every key that has a prefix the automaton matches. The key lists are compared
// as vectors, so order must agree as well as content.
TEST(LevenshteinRows, StreamsTheSameKeysWithStartsWith) {
    // The keys the search streams: street text, 0x1F, commune code.
    std::mt19937 rng(9);
    std::map<std::string, uint64_t> keys;
    // emplace drops repeated keys, so the map may hold fewer than 3000.
    for (int i = 0; i < 3000; ++i)
        keys.emplace(random_text(rng, 14, "rue dlithgo") + '\x1F' + std::to_string(rng() % 50), i);
    std::vector<std::pair<std::string, uint64_t>> sorted(keys.begin(), keys.end());
    const std::string bytes = build::fst::build_map(sorted, 3);
    auto map = fst::Map::open(ByteView(std::string_view(bytes)));
    ASSERT_TRUE(map);
    for (const char* q : {"rue de lille", "rue victor hugo", "de li", "hugo", "rue"}) {
        for (uint32_t d : {1u, 2u}) {
            std::vector<std::string> want, got;
            auto built = levenshtein::Levenshtein::create(q, d);
            // All these queries must fit the builder's limit, or there is no reference.
            ASSERT_TRUE(built);
            auto a = map->stream(fst::StartsWith(*built));
            while (a.next()) want.emplace_back(a.key());
            auto b = map->stream(fst::StartsWith(LevenshteinRows(q, d)));
            while (b.next()) got.emplace_back(b.key());
            EXPECT_EQ(got, want) << q << " d=" << d;
            std::vector<std::string> got_dfa;
            auto c = map->stream(fst::StartsWith(LevenshteinDfa(q, d)));
            while (c.next()) got_dfa.emplace_back(c.key());
            EXPECT_EQ(got_dfa, want) << q << " d=" << d;
        }
    }
}

TEST(LevenshteinRows, ABarrenWalkSpeaksForQueriesThatAgreeBeyondItsReach) {
    // A walk that takes no key and reached query prefixes of at most r
    // characters: a query at no greater distance that shares more than r
    // characters with it takes no key either. Keys that read like the
    // queries, so that walks get deep and many queries do take keys.
    std::mt19937 rng(23);
    const std::string alphabet = "rue dlith";
    std::map<std::string, uint64_t> keys;
    for (int i = 0; i < 4000; ++i) {
        std::string street = random_text(rng, 16, alphabet);
        // Every seventh street gets a two-byte "é" followed by more text.
        if (i % 7 == 0) street += "é" + random_text(rng, 3, alphabet);
        keys.emplace(street + '\x1F' + std::to_string(rng() % 50), i);
    }
    std::vector<std::pair<std::string, uint64_t>> sorted(keys.begin(), keys.end());
    const std::string bytes = build::fst::build_map(sorted, 3);
    auto map = fst::Map::open(ByteView(std::string_view(bytes)));
    ASSERT_TRUE(map);
    // True when the stream yields at least one key.
    auto takes_key = [&](const std::string& q, uint32_t d) {
        auto s = map->stream(fst::StartsWith(LevenshteinDfa(q, d)));
        return s.next();
    };
    int barren = 0, beyond = 0, within_taking = 0;
    for (int round = 0; round < 600; ++round) {
        // Most queries start like a key and go on with other words.
        std::string a = sorted[rng() % sorted.size()].first;
        // The cut falls at the separator or the first "é", whichever comes first, so a holds only
        // single-byte characters and bytes equal characters.
        a = a.substr(0, std::min(a.find('\x1F'), a.find("é")));
        // A random prefix of a real street, continued with random text of up to 12 bytes.
        a = a.substr(0, rng() % (a.size() + 1)) + random_text(rng, 12, alphabet);
        const uint32_t d = 1 + rng() % 2;
        auto walk = map->stream(fst::StartsWith(LevenshteinDfa(a, d)));
        if (walk.next()) continue;
        ASSERT_FALSE(walk.corrupt());
        // inner() unwraps the StartsWith adapter to reach the LevenshteinDfa the walk used.
        const size_t reach = walk.automaton().inner().reach();
        ASSERT_LE(reach, a.size());
        ++barren;
        for (int t = 0; t < 6; ++t) {
            // c ranges over 0..a.size(), so b agrees with a on exactly its first c bytes.
            const size_t c = rng() % (a.size() + 1);
            const std::string b = a.substr(0, c) + random_text(rng, 6, alphabet);
            // Only distances no greater than the barren walk's are covered by the rule.
            for (uint32_t db = 1; db <= d; ++db) {
                if (c > reach) {
                    ++beyond;
                    EXPECT_FALSE(takes_key(b, db)) << text::debug_quote(a) << " d=" << d << " reach " << reach
                                                   << " | " << text::debug_quote(b) << " d=" << db;
                } else {
                    // A bool adds 0 or 1.
                    within_taking += takes_key(b, db);
                }
            }
        }
    }
    // The rule was exercised, and is not vacuous: shorter agreements do take keys.
    EXPECT_GT(barren, 100);
    EXPECT_GT(beyond, 300);
    EXPECT_GT(within_taking, 50);
}

// For SingleEditKeys, reach counts characters, and the rule needs agreement on at least reach + 2
// of them, not just more than reach.
TEST(SingleEditKeys, ABarrenWalkSpeaksForStreetPartsThatAgreeBeyondItsReach) {
    // A single-edit walk that takes no key and reached street character r:
    // a part with the same first r + 2 characters and alphabet takes no key
    // either, whatever the codes. Keys one edit from the queries are common.
    std::mt19937 rng(29);
    // "ß" and "é" are two bytes each, so characters and bytes differ here; the test slices by code
    // points throughout.
    const std::vector<std::string> pieces = {"r", "u", "e", " ", "d", "l", "ß", "é"};
    auto text_of = [&](size_t max_len) {
        std::string s;
        for (size_t i = 0, n = rng() % (max_len + 1); i < n; ++i) s += pieces[rng() % pieces.size()];
        return s;
    };
    std::map<std::string, uint64_t> keys;
    // Codes run from 0 to 19, so the listed codes "3", "7" and "12" occur among the keys.
    for (int i = 0; i < 4000; ++i) keys.emplace(text_of(8) + '\x1F' + std::to_string(rng() % 20), i);
    std::vector<std::pair<std::string, uint64_t>> sorted(keys.begin(), keys.end());
    const std::string bytes = build::fst::build_map(sorted, 3);
    auto map = fst::Map::open(ByteView(std::string_view(bytes)));
    ASSERT_TRUE(map);
    const std::vector<std::string_view> codes = {"3", "7", "12"};
    auto takes_key = [&](const std::string& q, EditAlphabet alphabet, bool with_codes) {
        auto s = map->stream(SingleEditKeys(q, alphabet, with_codes ? &codes : nullptr));
        return s.next();
    };
    int barren = 0, beyond = 0, within_taking = 0;
    for (int round = 0; round < 800; ++round) {
        std::string a = sorted[rng() % sorted.size()].first;
        a = a.substr(0, a.find('\x1F'));
        const std::u32string a_chars = scalars(a);
        // Cutting by code points keeps multi-byte characters whole.
        a = utf8(a_chars.substr(0, rng() % (a_chars.size() + 1))) + text_of(6);
        // b is tested with the same alphabet as a, but with and without codes, whatever a's walk
        // used.
        const EditAlphabet alphabet = rng() % 2 ? EditAlphabet::latin : EditAlphabet::none;
        auto walk = map->stream(SingleEditKeys(a, alphabet, rng() % 2 ? &codes : nullptr));
        if (walk.next()) continue;
        ASSERT_FALSE(walk.corrupt());
        // SingleEditKeys is streamed directly, so automaton() is the SingleEditKeys itself, with
        // no inner().
        const size_t reach = walk.automaton().reach();
        const std::u32string chars = scalars(a);
        ASSERT_LE(reach, chars.size());
        ++barren;
        for (int t = 0; t < 6; ++t) {
            const size_t c = rng() % (chars.size() + 1);
            const std::string b = utf8(chars.substr(0, c)) + text_of(4);
            for (bool with_codes : {false, true}) {
                // c >= reach + 2 is where the rule applies; shorter agreements are only counted
                // when they take keys.
                if (c >= reach + 2) {
                    ++beyond;
                    EXPECT_FALSE(takes_key(b, alphabet, with_codes))
                        << text::debug_quote(a) << " reach " << reach << " | " << text::debug_quote(b);
                } else {
                    within_taking += takes_key(b, alphabet, with_codes);
                }
            }
        }
    }
    EXPECT_GT(barren, 100);
    EXPECT_GT(beyond, 200);
    EXPECT_GT(within_taking, 50);
}

// Queries of up to 28 bytes over three alphabets must fit at distance 1. Their counted state total
// must stay within (len + 2) * 17 * 19; at 28 characters that is 30 * 323 = 9690.
TEST(LevenshteinRows, AQueryOfAtMost28CharactersFitsAtDistanceOne) {
    // levenshtein_fits answers these without counting: the count itself
    // stays under the bound it relies on, whatever the characters.
    std::mt19937 rng(31);
    for (int round = 0; round < 300; ++round) {
        const size_t n = rng() % 29;
        // The three alphabets are two letters, ten letters, and a letter with a space.
        const std::string q = random_text(rng, n, round % 3 == 0 ? "ab" : round % 3 == 1 ? "abcdefghij" : "a b");
        const auto counted = levenshtein_plain_states(q, 1, levenshtein::kStateLimit);
        ASSERT_TRUE(counted) << q;
        EXPECT_LE(*counted, (q.size() + 2) * 17 * 19) << q;
        EXPECT_TRUE(levenshtein_fits(q, 1));
    }
}

TEST(LevenshteinRows, CountsStatesLikeTheBuilder) {
    std::mt19937 rng(17);
    int failures = 0;
    for (int round = 0; round < 160; ++round) {
        const uint32_t d = 1 + rng() % 2;
        // Mostly street-like texts; long ones at distance 2 exceed the limit.
        const std::string q = round % 4 == 0 ? random_text(rng, 70, "ab ") : random_text(rng, 60, "abcdefghijklmnopqrstuvwxyz ");
        const auto built = levenshtein::Levenshtein::create(q, d);
        const auto counted = levenshtein_plain_states(q, d, levenshtein::kStateLimit);
        // The count must fail exactly when the builder fails, and levenshtein_fits must give the
        // same answer without building.
        ASSERT_EQ(counted.has_value(), built.has_value()) << q << " d=" << d;
        EXPECT_EQ(levenshtein_fits(q, d), built.has_value()) << q << " d=" << d;
        if (built)
            EXPECT_EQ(*counted, built->counted_states()) << q << " d=" << d;
        else
            ++failures;
    }
    EXPECT_GT(failures, 0);  // the limit itself was exercised
    // A lower limit cuts the count off.
    EXPECT_FALSE(levenshtein_plain_states("rue de la republique", 2, 100));
    EXPECT_TRUE(levenshtein_plain_states("rue de la republique", 2, 100000));
}

}  // namespace
}  // namespace tarnwik
