// Lookups and streams over built maps agree with a std::map, for every key
// shape and all three format versions.
#include <algorithm>

#include <gtest/gtest.h>

#include "fst/fst_test_util.hpp"

namespace {

using namespace fsttest;
using tarnwik::fst::AlwaysMatch;
using tarnwik::fst::Bound;
using tarnwik::fst::Map;
using tarnwik::fst::StartsWith;
using tarnwik::fst::TopLevels;

// Case pairs a scenario's key set with one format version, and each pair becomes one instance of
// the MapAgrees suite.
struct Case {
    Scenario scenario;
    int version;
};

// Crosses every scenario with versions 1 to 3, so N scenarios give 3N suite instances.
std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Scenario& s : scenarios())
        for (int v = 1; v <= 3; ++v) out.push_back({s, v});
    return out;
}

class MapAgrees : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ref_ = GetParam().scenario.keys;
        bytes_ = build(ref_, GetParam().version);
        map_ = open_map(bytes_);
        // The seed depends only on key count and version, so an instance draws the same probes on
        // every run; for example, 4 keys at version 2 give seed 126.
        rng_.seed(ref_.size() * 31 + GetParam().version);
    }

    // Probe strings: every key, every key's prefixes and one-byte extensions,
    // and random strings over the keys' own bytes.
    std::vector<std::string> probes() {
        // Seeds cover the empty string, the lowest and highest single bytes, and a string past
        // most keys. The set removes duplicates and keeps the probes sorted.
        std::set<std::string> p{"", std::string("\x00", 1), "\xFF", "zzzz"};
        std::string alphabet;
        for (const auto& [k, v] : ref_) {
            alphabet += k;
            p.insert(k);
            // Prefixes are taken at a stride of 1 + size/4, so a 9-byte key adds prefixes of
            // lengths 0, 3 and 6 before the key itself.
            for (size_t n = 0; n < k.size() && p.size() < 6000; n += 1 + k.size() / 4) p.insert(k.substr(0, n));
            p.insert(k + '\x00');
            p.insert(k + '\xFF');
            if (!k.empty()) {
                std::string bumped = k;
                // Adding one to the last byte gives a string that sorts just after the key. A last
                // byte of 0xFF wraps round to 0x00.
                bumped.back() = static_cast<char>(static_cast<uint8_t>(bumped.back()) + 1);
                p.insert(bumped);
            }
            // Caps the work for large scenarios; the loop can still go a few entries past 6000
            // before it stops.
            if (p.size() > 6000) break;
        }
        // An empty map gives no key bytes, and random_string needs a non-empty alphabet because it
        // picks indices from 0 to size - 1.
        if (alphabet.empty()) alphabet = "ab";
        for (int i = 0; i < 300; ++i) p.insert(random_string(rng_, alphabet, 0, 8));
        return {p.begin(), p.end()};
    }

    // A few bound texts: absent and present keys, prefixes, extremes.
    std::vector<std::string> bound_texts() {
        std::vector<std::string> t{"", std::string("\x00", 1), "\xFF\xFF"};
        std::vector<std::string> all = probes();
        // probes() always holds at least its four seeds, so this pick range is never empty.
        std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
        for (int i = 0; i < 5; ++i) t.push_back(all[pick(rng_)]);
        // The first and last keys test bounds that sit exactly on the map's extremes.
        if (!ref_.empty()) {
            t.push_back(ref_.begin()->first);
            t.push_back(ref_.rbegin()->first);
        }
        return t;
    }

    // Gives the unbounded case plus an included and an excluded bound per text. A non-empty map
    // has 10 texts, so 21 bounds and 441 range pairs.
    std::vector<Bound> bounds() {
        std::vector<Bound> b{Bound::unbounded()};
        for (const std::string& s : bound_texts()) {
            b.push_back(Bound::included(s));
            b.push_back(Bound::excluded(s));
        }
        return b;
    }

    Ref ref_;
    std::string bytes_;
    Map map_;
    std::mt19937_64 rng_;
};

TEST_P(MapAgrees, FooterAndGet) {
    EXPECT_EQ(map_.key_count(), ref_.size());
    EXPECT_EQ(map_.version(), static_cast<uint64_t>(GetParam().version));
    for (const std::string& p : probes()) {
        auto it = ref_.find(p);
        const std::optional<uint64_t> want =
            it == ref_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
        // get must return the stored value for keys and nullopt for prefixes, extensions and
        // neighbours. The loop below checks that walk_key over the first part, followed by get on
        // the rest, gives the same answer.
        ASSERT_EQ(map_.get(p), want) << "key of " << p.size() << " bytes";
        // The same in two steps, split anywhere.
        for (size_t cut = 0; cut <= p.size(); ++cut)
            ASSERT_EQ(map_.get(map_.walk_key(p.substr(0, cut)), p.substr(cut)), want)
                << "key of " << p.size() << " bytes cut after " << cut;
    }
}

TEST_P(MapAgrees, RangeWithEveryBoundCombination) {
    const std::vector<Bound> bs = bounds();
    for (const Bound& lo : bs)
        for (const Bound& hi : bs) {
            // Every pair of bounds is tried, crossed ones included, and each must match the
            // reference filtered by the same bounds.
            Collected got = collect(map_.range(lo, hi));
            ASSERT_FALSE(got.corrupt);
            ASSERT_EQ(got.items, brute(ref_, lo, hi, [](const std::string&) { return true; }))
                << "lower kind " << int(lo.kind) << " '" << lo.bytes << "', upper kind " << int(hi.kind)
                << " '" << hi.bytes << "'";
        }
}

TEST_P(MapAgrees, PrefixRangeYieldsExactlyThePrefixedKeys) {
    for (const std::string& p : bound_texts()) {
        // The excluded upper bound p + 0xFF stops before keys whose byte after p is 0xFF. That is
        // why the expected list leaves those keys out while keeping p itself.
        Collected got = collect(map_.range(Bound::included(p), Bound::excluded(p + '\xFF')));
        Pairs want;
        for (const auto& [k, v] : ref_)
            if (k.starts_with(p) && !(k.size() > p.size() && k[p.size()] == '\xFF')) want.emplace_back(k, v);
        ASSERT_EQ(got.items, want) << "prefix of " << p.size() << " bytes";
        const bool some = std::any_of(ref_.begin(), ref_.end(), [&](const auto& kv) { return kv.first.starts_with(p); });
        // may_have_prefix is held to an exact answer here: true only when some key starts with p.
        ASSERT_EQ(map_.may_have_prefix(p), some) << "prefix of " << p.size() << " bytes";
        // The same in two steps, split anywhere.
        for (size_t cut = 0; cut <= p.size(); ++cut)
            ASSERT_EQ(map_.may_have_prefix(map_.walk_prefix(p.substr(0, cut)), p.substr(cut)), some)
                << "prefix of " << p.size() << " bytes cut after " << cut;
    }
}

TEST_P(MapAgrees, AutomatonStreamsAgreeWithBruteForce) {
    // Members: some keys, some prefixes of keys, some strings not in the map.
    std::set<std::string> members;
    std::vector<std::string> all = probes();
    std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
    // Duplicate picks collapse in the set, so the automaton has at most 25 members.
    for (int i = 0; i < 25; ++i) members.insert(all[pick(rng_)]);
    const SetAutomaton a(members);
    // This mirrors what StartsWith accepts: some prefix of k is a member, counting both the empty
    // prefix and k itself.
    auto has_member_prefix = [&](const std::string& k) {
        for (size_t n = 0; n <= k.size(); ++n)
            if (a.contains(k.substr(0, n))) return true;
        return false;
    };

    std::vector<Bound> bs = bounds();
    // Only the first 9 bounds are used, which gives 81 bound pairs with two streams each.
    bs.resize(std::min<size_t>(bs.size(), 9));
    for (const Bound& lo : bs)
        for (const Bound& hi : bs) {
            Collected exact = collect(map_.stream(a, lo, hi));
            ASSERT_FALSE(exact.corrupt);
            ASSERT_EQ(exact.items, brute(ref_, lo, hi, [&](const std::string& k) { return a.contains(k); }));

            Collected pre = collect(map_.stream(StartsWith<SetAutomaton>(a), lo, hi));
            ASSERT_FALSE(pre.corrupt);
            ASSERT_EQ(pre.items, brute(ref_, lo, hi, has_member_prefix));
        }

    // The same walks with the first levels read from the map's table, with
    // and without the automaton naming the bytes it may take.
    const std::optional<TopLevels> top = TopLevels::of(map_);
    // The table must be available for every scenario and version, including the empty map.
    ASSERT_TRUE(top.has_value());
    const NamingSetAutomaton named(members);
    const Pairs members_only = brute(ref_, {}, {}, [&](const std::string& k) { return a.contains(k); });
    const Pairs with_member_prefix = brute(ref_, {}, {}, has_member_prefix);
    ASSERT_EQ(collect(map_.stream(*top, a)).items, members_only);
    ASSERT_EQ(collect(map_.stream(*top, named)).items, members_only);
    ASSERT_EQ(collect(map_.stream(*top, StartsWith<SetAutomaton>(a))).items, with_member_prefix);
    ASSERT_EQ(collect(map_.stream(*top, StartsWith<NamingSetAutomaton>(named))).items, with_member_prefix);
    // AlwaysMatch over the table must give back the whole map in key order.
    ASSERT_EQ(collect(map_.stream(*top, AlwaysMatch{})).items, pairs_of(ref_));
}

TEST_P(MapAgrees, StartsWithOverEmptyMatchAcceptsEveryKey) {
    // An inner automaton that matches at the start makes every key a match,
    // even one that the inner automaton could never step through.
    const SetAutomaton a({"", "never-a-key-prefix"});
    // No bounds are given, so every key of the map is expected, in order.
    Collected got = collect(map_.stream(StartsWith<SetAutomaton>(a)));
    EXPECT_EQ(got.items, pairs_of(ref_));
    EXPECT_FALSE(got.corrupt);
}

TEST_P(MapAgrees, SkippedExtensionsAreLeftOutAndNothingElse) {
    // Walks that now and then skip the rest of a prefix of the current key
    // (from nothing to the whole key), from the start and from a lower bound,
    // and from the start with the first levels read from the map's table.
    const std::vector<std::pair<std::string, uint64_t>> all = pairs_of(ref_);
    const std::optional<TopLevels> top = TopLevels::of(map_);
    ASSERT_TRUE(top.has_value());
    std::uniform_int_distribution<int> coin(0, 2);
    for (int round = 0; round < 9; ++round) {
        // Rounds cycle through three walks: a plain range from the start, a range from a random
        // key's included lower bound, and a table walk. i is the index of the next key the stream
        // must yield.
        size_t i = round % 3 != 1 || all.empty() ? 0 : rng_() % all.size();  // the next key expected
        auto s = round % 3 == 2 ? map_.stream(*top, AlwaysMatch{})
                 : i == 0       ? map_.range()
                                : map_.range(Bound::included(all[i].first));
        while (true) {
            const bool got = s.next();
            if (i == all.size()) {
                ASSERT_FALSE(got);
                break;
            }
            ASSERT_TRUE(got);
            ASSERT_EQ(std::string(s.key()), all[i].first);
            ASSERT_EQ(s.value(), all[i].second);
            const std::string key = all[i++].first;
            // About one key in three is followed by a skip.
            if (coin(rng_) != 0) continue;
            // p runs from 0 to the key's length. The skip drops every later key that shares the
            // key's first p bytes, and the next line moves i past the same keys. For example, with
            // key "ab" and p = 1 all later keys starting with "a" vanish, while p = 0 ends the
            // stream.
            const size_t p = rng_() % (key.size() + 1);
            s.skip_extensions(p);
            while (i < all.size() && all[i].first.starts_with(key.substr(0, p))) ++i;
        }
        // Skips must never leave the stream marked corrupt.
        EXPECT_FALSE(s.corrupt());
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MapAgrees, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             // Instance names look like "wide_nodes_v2".
                             return info.param.scenario.name + "_v" + std::to_string(info.param.version);
                         });

TEST(MapStream, KeyBufferHoldsTheYieldedKey) {
    const Ref ref{{"alpha", 1}, {"alphabet", 2}, {"beta", 3}};
    const std::string bytes = build(ref, 3);
    const Map m = open_map(bytes);
    auto s = m.range();
    std::vector<std::string> keys;
    while (s.next()) keys.emplace_back(s.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "alphabet", "beta"}));
    // Calling next once more after the end still returns false.
    EXPECT_FALSE(s.next());  // stays at the end
}

TEST(MapStream, DeadStartStateYieldsNothing) {
    const std::string bytes = build({{"", 1}, {"a", 2}}, 3);
    const Map m = open_map(bytes);
    // An empty member set makes the start state dead. Nothing is yielded, not even the empty key,
    // which is in the map with value 1.
    Collected got = collect(m.stream(SetAutomaton({})));
    EXPECT_TRUE(got.items.empty());
    EXPECT_FALSE(got.corrupt);
}

// A default-constructed Map must behave as an empty map: zero keys, no lookups found, and an empty
// range.
TEST(MapHandle, DefaultHandleHasNoKeys) {
    const Map m;
    EXPECT_EQ(m.key_count(), 0u);
    EXPECT_EQ(m.get(""), std::nullopt);
    EXPECT_EQ(m.get("a"), std::nullopt);
    Collected got = collect(m.range());
    EXPECT_TRUE(got.items.empty());
    EXPECT_FALSE(got.corrupt);
}

TEST(MapLargeSet, HundredThousandAddressLikeKeys) {
    // Street-commune shaped keys at a size where a slow registry or a
    // non-minimal build would show.
    std::mt19937_64 rng(7);
    const char* types[] = {"rue ", "avenue ", "chemin ", "place ", "impasse ", "boulevard "};
    Ref ref;
    while (ref.size() < 100000) {
        std::string k = std::string(types[rng() % 6]) + random_string(rng, "abcdefghilmnoprstu ", 3, 14) +
                        '\x1F' + std::to_string(10000 + rng() % 3000);
        // C++17 evaluates the right side of = before ref[k] inserts, so a new key gets the number
        // of keys that were there before it.
        ref[k] = ref.size();
    }
    const std::string bytes = build(ref, 3);
    const Map m = open_map(bytes);
    EXPECT_EQ(m.key_count(), ref.size());
    Collected all = collect(m.range());
    EXPECT_EQ(all.items, pairs_of(ref));
    for (int i = 0; i < 2000; ++i) {
        std::string p = std::string(types[rng() % 6]) + random_string(rng, "abcdefghilmnoprstu ", 3, 14);
        auto it = ref.lower_bound(p);
        // About half the probes become the nearest key at or after p, so lookups hit present keys
        // as well as mostly missing ones.
        if (it != ref.end() && rng() % 2) p = it->first;
        const auto want = ref.count(p) ? std::optional<uint64_t>(ref.at(p)) : std::nullopt;
        ASSERT_EQ(m.get(p), want);
    }
}

}  // namespace
