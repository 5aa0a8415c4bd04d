// FST maps: sorted byte-string keys with 64-bit values, read in place.
//
// A map is a minimal acyclic transducer stored in one byte slice (a section
// of a sheet). Nothing is copied at open: `Map` is a few words pointing into
// the slice, `get` allocates nothing and a `Stream` allocates only its key
// buffer and its explicit walk stack.
//
// Maps come from files, so node data is untrusted even after `open`, which
// checks only the frame. Every node read is bounds-checked (index/fst/raw):
// `get` treats a damaged node as an absent key, and a stream ends with
// `corrupt()` set. Walks always terminate: a transition's target is stored as
// a distance below the node's lowest byte, so addresses strictly decrease
// along every path and no cycle can be encoded at all.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/fst/raw/node.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwik::fst {

struct Bound {
    enum class Kind { Unbounded, Included, Excluded } kind = Kind::Unbounded;
    std::string bytes;

    static Bound unbounded() { return {}; }
    static Bound included(std::string_view b) { return {Kind::Included, std::string(b)}; }
    static Bound excluded(std::string_view b) { return {Kind::Excluded, std::string(b)}; }
};

// Automaton: a type A with `using State = ...;` and
//   State start() const; bool is_match(const State&) const; bool can_match(const State&) const;
//   std::optional<State> accept(const State&, uint8_t byte) const;   // nullopt = dead state
// `can_match` is false only when no extension of the input read so far can
// match; the stream skips such subtrees. Streams hold their automaton by
// value, so a large automaton should be passed as a cheap handle.

// An automaton may also name, for a state, the only bytes it may take from
// there:
//   void live_bytes(const State&, LiveBytes&) const;
// leaving `count` at kAny where it may take others too. A walk reading the
// first levels of a map from its table (see TopLevels) then passes over the
// other entries without offering them.
struct LiveBytes {
    static constexpr uint8_t kAny = 0xFF;
    std::array<uint8_t, 8> bytes{};  // distinct
    uint8_t count = kAny;
};

// Matches every key: plain range scans.
struct AlwaysMatch {
    struct State {};
    State start() const { return {}; }
    bool is_match(const State&) const { return true; }
    bool can_match(const State&) const { return true; }
    std::optional<State> accept(const State&, uint8_t) const { return State{}; }
};

// Accepts the keys that have some prefix accepted by A. Once A has matched,
// the rest of the key is irrelevant (Done); a byte A cannot take ends the
// attempt (Dead).
template <class A>
class StartsWith {
public:
    // `inner` means something only while Running; it is kept in place
    // rather than in an optional because the walks copy states at every
    // transition.
    struct State {
        enum class Tag : uint8_t { Done, Running, Dead } tag = Tag::Dead;
        typename A::State inner{};
    };

    explicit StartsWith(A inner) : a_(std::move(inner)) {}

    State start() const {
        auto s = a_.start();
        if (a_.is_match(s)) return State{State::Tag::Done, {}};
        return State{State::Tag::Running, std::move(s)};
    }
    bool is_match(const State& s) const {
        switch (s.tag) {
            case State::Tag::Done: return true;
            case State::Tag::Running: return a_.is_match(s.inner);
            case State::Tag::Dead: return false;
        }
        return false;
    }
    bool can_match(const State& s) const {
        switch (s.tag) {
            case State::Tag::Done: return true;
            case State::Tag::Running: return a_.can_match(s.inner);
            case State::Tag::Dead: return false;
        }
        return false;
    }
    std::optional<State> accept(const State& s, uint8_t byte) const {
        switch (s.tag) {
            case State::Tag::Done: return s;
            case State::Tag::Running: {
                auto next = a_.accept(s.inner, byte);
                if (!next) return State{State::Tag::Dead, {}};
                if (a_.is_match(*next)) return State{State::Tag::Done, {}};
                return State{State::Tag::Running, std::move(*next)};
            }
            case State::Tag::Dead: return s;
        }
        return s;
    }

    void live_bytes(const State& s, LiveBytes& out) const {
        if constexpr (requires { a_.live_bytes(s.inner, out); })
            if (s.tag == State::Tag::Running) a_.live_bytes(s.inner, out);
    }

    const A& inner() const { return a_; }

private:
    A a_;
};

template <class A>
class Stream;
class Map;

// The first levels of a map laid out flat, in key order: every key shorter
// than kDepth bytes with its value, and every node kDepth bytes down with
// the outputs summed on the way. An automaton walk from the root visits all
// of them (a typo-tolerant automaton takes almost every byte near the root);
// read from here, they cost a step of the automaton each instead of a node
// to decode and a frame to push and pop.
class TopLevels {
public:
    static constexpr size_t kDepth = 3;
    struct Entry {
        std::array<uint8_t, kDepth> bytes{};
        uint8_t len = 0;      // kDepth: a node; less: a key
        uint8_t shared = 0;   // first bytes in common with the entry before
        // For each i < len: the first entry after those that start with
        // the entry's first i + 1 bytes.
        std::array<uint32_t, kDepth> end{};
        uint64_t target = 0;  // the node's address (a node)
        uint64_t out = 0;     // the outputs on the way (a node); the key's value (a key)
    };

    // Nothing when a node of these levels is damaged.
    static std::optional<TopLevels> of(const Map& map);
    std::span<const Entry> entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

class Map {
public:
    Map() = default;  // an empty handle (no keys), used before open

    // Checks the frame (size, version, footer); node data is checked as it
    // is read.
    static Result<Map> open(ByteView slice);

    uint64_t key_count() const { return key_count_; }
    uint64_t version() const { return version_; }
    uint64_t map_type() const { return map_type_; }
    std::optional<uint32_t> checksum() const { return checksum_; }
    uint64_t root() const { return root_; }
    ByteView slice() const { return slice_; }
    bool is_open() const { return open_; }

    // Nothing when the key is absent, or when node data on its path is corrupt.
    std::optional<uint64_t> get(std::string_view key) const;
    // get in two steps, for callers that look up many keys after one prefix:
    // the walk of the prefix, then the value of the prefix followed by `more`.
    class KeyWalk {
    private:
        friend class Map;
        std::optional<raw::Node> node;  // nothing once the path left the map
        uint64_t sum = 0;               // the outputs on the way
    };
    KeyWalk walk_key(std::string_view prefix) const;
    std::optional<uint64_t> get(const KeyWalk& walk, std::string_view more) const;

    // False only when no key can start with `prefix`: its path leaves the
    // map. A cheap answer for the common miss, before a range stream is set
    // up; corrupt node data on the path answers true, leaving the verdict to
    // the stream.
    bool may_have_prefix(std::string_view prefix) const;

    // may_have_prefix in two steps, for callers that ask about many texts
    // after one prefix: the walk of the prefix, then the answer for the
    // prefix followed by `more`.
    class PrefixWalk {
    private:
        friend class Map;
        std::optional<raw::Node> node;        // where the path is (no answer yet)
        std::optional<bool> next_is_above;    // see may_have_prefix
        std::optional<bool> answer;           // decided within the prefix
    };
    PrefixWalk walk_prefix(std::string_view prefix) const;
    bool may_have_prefix(const PrefixWalk& walk, std::string_view more) const;

    // The (key, value) pairs within the bounds whose key the automaton
    // accepts, in ascending byte order.
    template <class A>
    Stream<A> stream(A automaton, Bound lower = {}, Bound upper = {}) const {
        return Stream<A>(*this, std::move(automaton), std::move(lower), std::move(upper));
    }
    Stream<AlwaysMatch> range(Bound lower = {}, Bound upper = {}) const;
    // All keys the automaton accepts, as stream() gives them, with the first
    // levels read from `top` (which must be this map's).
    template <class A>
    Stream<A> stream(const TopLevels& top, A automaton) const {
        Stream<A> s(*this, std::move(automaton), {}, {});
        s.top_ = &top;
        return s;
    }

private:
    // Walks `bytes` on from `w`: the answer once the path leaves the map (or
    // meets damaged data), nothing while it stays in it.
    std::optional<bool> step_prefix(PrefixWalk& w, std::string_view bytes) const;
    // Walks `bytes` on from `w` as get does; false (and no node) where the
    // path leaves the map or meets damaged data.
    bool step_key(KeyWalk& w, std::string_view bytes) const;

    ByteView slice_;
    uint64_t version_ = 0;
    uint64_t map_type_ = 0;
    uint64_t key_count_ = 0;
    uint64_t root_ = raw::kEmptyAddress;
    // Every lookup starts at the root: decoded once at open (nothing when its
    // bytes are damaged, and then every lookup misses, as reading it would).
    std::optional<raw::Node> root_node_;
    std::optional<uint32_t> checksum_;
    bool open_ = false;
};

// A depth-first walk in ascending input order. The stack holds one frame per
// node on the current path; the key buffer holds the inputs taken, so
// key().size() + 1 == number of frames between calls.
template <class A>
class Stream {
public:
    Stream(const Map& map, A automaton, Bound lower, Bound upper)
        : slice_(map.slice()),
          version_(map.version()),
          root_(map.root()),
          key_count_(map.key_count()),
          open_(map.is_open()),
          aut_(std::move(automaton)),
          lower_(std::move(lower)),
          upper_(std::move(upper)) {
        stack_.reserve(32);
        key_.reserve(64);
    }

    // Advances to the next (key, value); false at the end.
    bool next() {
        if (top_) return next_from_top();
        if (!started_) {
            started_ = true;
            if (seek() && pending_) {
                pending_ = false;
                return true;
            }
        }
        if (walk_stack()) return true;
        return finish();
    }

    // Walks the frames on the stack on to the next key: true when one is
    // found, false once the stack is empty or the walk is over.
    bool walk_stack() {
        while (!done_ && !stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next >= top.node.len()) {
                stack_.pop_back();
                if (!key_.empty()) key_.pop_back();
                continue;
            }
            // Only the input byte is read up front: an automaton turns most
            // bytes of a node away, and their targets and outputs are never needed.
            const uint32_t i = top.next++;
            const uint8_t input = top.node.input(i);
            std::optional<State> state;
            if (upper_.kind == Bound::Kind::Unbounded) {
                // The key grows only by the bytes the automaton takes (most
                // are turned away).
                state = aut_.accept(top.state, input);
                if (!state || !aut_.can_match(*state)) continue;
                key_.push_back(static_cast<char>(input));
            } else {
                // Keys come in ascending order and a prefix sorts before its
                // extensions, so the first prefix past the upper bound ends
                // the walk.
                key_.push_back(static_cast<char>(input));
                if (beyond_upper()) return finish();
                state = aut_.accept(top.state, input);
                if (!state || !aut_.can_match(*state)) {
                    key_.pop_back();
                    continue;
                }
            }
            const raw::Transition t = top.node.transition(i);
            if (!push(t.target, top.out + t.output, std::move(*state))) return finish();
            const Frame& child = stack_.back();
            if (child.node.is_final() && aut_.is_match(child.state)) {
                value_ = child.out + child.node.final_output();
                return true;
            }
        }
        return false;
    }

    // Leaves out the keys still to come that start with the first
    // `prefix_len` bytes of the current key (at most its length): the walk
    // goes on after that prefix's subtree. A caller that judges a key by a
    // prefix of it need not be shown the rest of the prefix's keys.
    void skip_extensions(size_t prefix_len) {
        if (done_ || prefix_len > key_.size()) return;
        if (top_) {
            if (prefix_len == 0) {
                finish();
                return;
            }
            if (prefix_len < TopLevels::kDepth) {
                // The first levels come from the table: its entries under
                // the prefix are passed over.
                stack_.clear();
                key_.resize(prefix_len);
                skip_.assign(key_);
                return;
            }
            // The stack starts kDepth bytes down.
            while (stack_.size() > prefix_len - TopLevels::kDepth + 1) stack_.pop_back();
            key_.resize(prefix_len);
            stack_.back().next = stack_.back().node.len();
            return;
        }
        // One frame per byte taken, plus the root's: the frame of the node
        // the prefix reaches is at depth prefix_len.
        while (stack_.size() > prefix_len + 1) stack_.pop_back();
        key_.resize(prefix_len);
        Frame& top = stack_.back();
        top.next = top.node.len();
    }

    // Valid until the next call to next().
    std::string_view key() const { return key_; }
    uint64_t value() const { return value_; }
    // The automaton as the walk left it (an automaton that learns as it
    // reads, such as a lazily built DFA, tells what the walk met).
    const A& automaton() const { return aut_; }
    // True when the walk ended because node data lay outside the map, the
    // map holds more keys than its footer declares, or a path leads to a
    // node that ends no key.
    bool corrupt() const { return corrupt_; }

private:
    friend class Map;
    using State = typename A::State;

    // next() over the first levels read from the table: the automaton is
    // offered the same bytes in the same order as by a walk from the root,
    // and below them the walk goes on from the table's nodes.
    bool next_from_top() {
        if (!started_) {
            started_ = true;
            if (!open_) return finish();
            path_states_[0] = aut_.start();
            if (!aut_.can_match(*path_states_[0])) return finish();
        }
        const std::span<const TopLevels::Entry> entries = top_->entries();
        while (!done_) {
            if (!stack_.empty() && walk_stack()) return true;
            if (done_ || top_next_ >= entries.size()) break;
            const TopLevels::Entry& e = entries[top_next_++];
            if (!skip_.empty()) {
                if (e.len >= skip_.size() && std::memcmp(skip_.data(), e.bytes.data(), skip_.size()) == 0) continue;
                skip_.clear();
            }
            // The states of the bytes it shares with the entry before are
            // known (a byte the automaton turned away took every entry
            // under it along), as far as that entry's were stepped; the
            // rest are stepped on. (Damaged data can repeat an entry whose
            // last byte was turned away: no state of that byte is known.)
            size_t level = std::min<size_t>(e.shared, top_known_);
            for (; level < e.len; ++level) {
                const uint8_t b = e.bytes[level];
                if (level + 1 == TopLevels::kDepth && live_level_ == level && !live_.test(b)) break;
                std::optional<State> next = aut_.accept(*path_states_[level], b);
                if (next && !aut_.can_match(*next)) next.reset();
                if (!next) break;
                path_states_[level + 1] = std::move(next);
                if (level + 2 == TopLevels::kDepth) note_live(level + 1);
            }
            top_known_ = level;
            if (level < e.len) {
                // Turned away at this level: so is every entry below it,
                // except where only a byte of the last level was.
                if (level + 1 < TopLevels::kDepth) top_next_ = e.end[level];
                continue;
            }
            key_.assign(reinterpret_cast<const char*>(e.bytes.data()), e.len);
            const State& state = *path_states_[e.len];
            if (e.len < TopLevels::kDepth) {
                // A key above the table's nodes.
                if (++finals_ > key_count_) {
                    corrupt_ = true;
                    return finish();
                }
                if (!aut_.is_match(state)) continue;
                value_ = e.out;
                return true;
            }
            if (!push(e.target, e.out, state)) return finish();
            const Frame& child = stack_.back();
            if (child.node.is_final() && aut_.is_match(child.state)) {
                value_ = child.out + child.node.final_output();
                return true;
            }
        }
        return finish();
    }

    // The bytes the state at `level` (the last above the table's nodes) may
    // take, as a set, where the automaton names them.
    void note_live(size_t level) {
        live_level_ = SIZE_MAX;
        if constexpr (requires(LiveBytes& l) { aut_.live_bytes(*path_states_[level], l); }) {
            LiveBytes live;
            aut_.live_bytes(*path_states_[level], live);
            if (live.count == LiveBytes::kAny) return;
            live_.reset();
            for (uint8_t i = 0; i < live.count; ++i) live_.set(live.bytes[i]);
            live_level_ = level;
        }
    }

    struct Frame {
        raw::Node node;
        uint32_t next = 0;  // the next transition to follow
        uint64_t out = 0;   // outputs summed along the path to this node
        State state;
    };

    bool finish() {
        done_ = true;
        stack_.clear();
        return false;
    }

    // Decodes the node at `addr` and makes it the top frame. Also guards
    // against damaged data that forms a huge DAG: each final node met on a
    // distinct path is a distinct key, so meeting more of them than the footer
    // declares keys means the walk is not over a well-formed map, and it is
    // stopped as corrupt instead of enumerating an exponential number of paths.
    // That bound holds only if every path ends in a final node, so a node
    // that ends no key at all (not final, no transitions; a well-formed map
    // has one only as the root of an empty map) is corrupt too: a DAG of such
    // dead ends would otherwise be walked path by path without ever meeting
    // a final node.
    bool push(uint64_t addr, uint64_t out, State state) {
        auto node = raw::Node::read(slice_, addr, version_);
        if (!node || (node->is_final() && ++finals_ > key_count_) ||
            (!node->is_final() && node->len() == 0 && !stack_.empty())) {
            corrupt_ = true;
            return false;
        }
        stack_.push_back(Frame{*node, 0, out, std::move(state)});
        return true;
    }

    bool beyond_upper() const {
        switch (upper_.kind) {
            case Bound::Kind::Unbounded: return false;
            case Bound::Kind::Included: return std::string_view(key_) > upper_.bytes;
            case Bound::Kind::Excluded: return std::string_view(key_) >= upper_.bytes;
        }
        return false;
    }

    // Descends along the lower bound, leaving on the stack exactly the frames
    // whose remaining transitions lead to keys above it. Returns false when
    // the stream is already over. Sets pending_ when the bound itself is a
    // key to yield first.
    bool seek() {
        if (!open_) return finish();
        State start = aut_.start();
        if (!aut_.can_match(start)) return finish();
        if (!push(root_, 0, std::move(start))) return finish();
        // Unbounded below is the same as included(""); excluded("") skips
        // only the empty key.
        const std::string_view low = lower_.bytes;
        for (size_t d = 0; d < low.size(); ++d) {
            Frame& top = stack_.back();
            const uint8_t b = static_cast<uint8_t>(low[d]);
            const uint32_t i = top.node.lower_bound(b);
            if (i >= top.node.len() || top.node.input(i) != b) {
                top.next = i;  // every remaining transition is above the bound
                return true;
            }
            top.next = i + 1;
            const raw::Transition t = top.node.transition(i);
            key_.push_back(static_cast<char>(b));
            if (beyond_upper()) return finish();
            auto state = aut_.accept(top.state, b);
            if (!state || !aut_.can_match(*state)) {
                key_.pop_back();
                return true;
            }
            if (!push(t.target, top.out + t.output, std::move(*state))) return finish();
        }
        if (beyond_upper()) return finish();
        const Frame& top = stack_.back();
        if (lower_.kind != Bound::Kind::Excluded && top.node.is_final() && aut_.is_match(top.state)) {
            value_ = top.out + top.node.final_output();
            pending_ = true;
        }
        return true;
    }

    ByteView slice_;
    uint64_t version_;
    uint64_t root_;
    uint64_t key_count_;
    bool open_;
    A aut_;
    Bound lower_, upper_;

    std::vector<Frame> stack_;
    std::string key_;
    // Reading the first levels from a table (null: from the root).
    const TopLevels* top_ = nullptr;
    size_t top_next_ = 0;
    std::array<std::optional<State>, TopLevels::kDepth + 1> path_states_{};
    size_t top_known_ = 0;  // the levels of path_states_ that hold the last entry's bytes
    std::bitset<256> live_;        // the bytes the state at live_level_ may take
    size_t live_level_ = SIZE_MAX;  // none
    std::string skip_;  // entries under this prefix are passed over
    uint64_t value_ = 0;
    uint64_t finals_ = 0;
    bool started_ = false;
    bool pending_ = false;
    bool done_ = false;
    bool corrupt_ = false;
};

inline Stream<AlwaysMatch> Map::range(Bound lower, Bound upper) const {
    return stream(AlwaysMatch{}, std::move(lower), std::move(upper));
}

}  // namespace tarnwik::fst
