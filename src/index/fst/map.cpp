#include "index/fst/map.hpp"

#include <optional>
#include <string>

namespace tarnwik::fst {

namespace {

Error format_error(size_t size) {
    return Error{"Error opening FST with size " + std::to_string(size) +
                     " bytes: An unknown error occurred. This usually means you're trying to read "
                     "data that isn't actually an encoded FST.",
                 {}};
}

}  // namespace

Result<Map> Map::open(ByteView slice) {
    if (slice.size() < raw::kMinMapSize) return std::unexpected(format_error(slice.size()));
    const uint64_t version = slice.u64(0);
    if (version < 1 || version > raw::kMaxVersion) {
        return fail("Error opening FST: expected API version " + std::to_string(raw::kMaxVersion) +
                    ", got API version " + std::to_string(version) +
                    ". The data is not an FST map of a format version this engine reads, so it "
                    "must be regenerated.");
    }
    Map m;
    m.slice_ = slice;
    m.version_ = version;
    uint64_t end = slice.size();
    if (version >= 3) {
        // Carried for tools that want it; reading never verifies it.
        end -= raw::kChecksumSize;
        m.checksum_ = slice.u32(end);
    }
    m.map_type_ = slice.u64(8);
    m.key_count_ = slice.u64(end - 16);
    m.root_ = slice.u64(end - 8);
    // A root at address 0 (the map holding only the empty key, value 0) has no
    // node bytes, so the map is exactly header and footer long.
    const uint64_t bare = raw::kHeaderSize + raw::kFooterSize + (version >= 3 ? raw::kChecksumSize : 0);
    if (m.root_ == raw::kEmptyAddress && slice.size() > bare)
        return std::unexpected(format_error(slice.size()));
    m.open_ = true;
    m.root_node_ = raw::Node::read(m.slice_, m.root_, m.version_);
    return m;
}

std::optional<uint64_t> Map::get(std::string_view key) const { return get(walk_key({}), key); }

Map::KeyWalk Map::walk_key(std::string_view prefix) const {
    KeyWalk w;
    if (!open_) return w;
    w.node = root_node_;
    step_key(w, prefix);
    return w;
}

std::optional<uint64_t> Map::get(const KeyWalk& from, std::string_view more) const {
    if (!from.node) return std::nullopt;
    KeyWalk w = from;
    if (!step_key(w, more) || !w.node->is_final()) return std::nullopt;
    return w.sum + w.node->final_output();
}

bool Map::step_key(KeyWalk& w, std::string_view bytes) const {
    for (char c : bytes) {
        if (!w.node) return false;
        const auto i = w.node->find(static_cast<uint8_t>(c));
        if (!i) {
            w.node.reset();
            return false;
        }
        const raw::Transition t = w.node->transition(*i);
        w.sum += t.output;  // wraps by design: values are the wrapping sum of outputs
        raw::Node::read_into(w.node, slice_, t.target, version_);
    }
    return w.node.has_value();
}

std::optional<TopLevels> TopLevels::of(const Map& map) {
    TopLevels top;
    if (!map.is_open()) return top;
    bool ok = true;
    // Each entry stands for keys of its own: more than the map holds is
    // damaged data.
    auto add = [&](const Entry& e) {
        if (top.entries_.size() >= map.key_count()) {
            ok = false;
            return;
        }
        top.entries_.push_back(e);
    };
    Entry path;
    // Depth first, in key order: a node's own key before those below it.
    auto visit = [&](auto&& self, uint64_t addr, uint64_t out, uint8_t depth) -> void {
        const std::optional<raw::Node> node = raw::Node::read(map.slice(), addr, map.version());
        // A node that ends no key below the root is damaged, as a stream
        // that met it would say.
        if (!node || (depth > 0 && !node->is_final() && node->len() == 0)) {
            ok = false;
            return;
        }
        if (depth == kDepth) {
            Entry e = path;
            e.len = depth;
            e.target = addr;
            e.out = out;
            add(e);
            return;
        }
        if (node->is_final()) {
            Entry e = path;
            e.len = depth;
            e.out = out + node->final_output();
            add(e);
        }
        for (uint32_t i = 0; i < node->len() && ok; ++i) {
            const raw::Transition t = node->transition(i);
            path.bytes[depth] = t.input;
            self(self, t.target, out + t.output, static_cast<uint8_t>(depth + 1));
        }
    };
    visit(visit, map.root(), 0, 0);
    if (!ok) return std::nullopt;
    std::vector<Entry>& es = top.entries_;
    for (size_t i = 1; i < es.size(); ++i) {
        uint8_t n = 0;
        while (n < es[i].len && n < es[i - 1].len && es[i].bytes[n] == es[i - 1].bytes[n]) ++n;
        es[i].shared = n;
    }
    // An entry's subtree at i + 1 bytes ends at the first later entry that
    // shares fewer bytes with the one before it.
    for (size_t i = 0; i < kDepth; ++i) {
        auto end = static_cast<uint32_t>(es.size());
        for (size_t k = es.size(); k-- > 0;) {
            es[k].end[i] = end;
            if (es[k].shared < i + 1) end = static_cast<uint32_t>(k);
        }
    }
    return top;
}

bool Map::may_have_prefix(std::string_view prefix) const { return may_have_prefix(walk_prefix({}), prefix); }

Map::PrefixWalk Map::walk_prefix(std::string_view prefix) const {
    PrefixWalk w;
    // Streams stop after the footer's key count.
    if (!open_ || key_count_ == 0) {
        w.answer = false;
        return w;
    }
    w.node = root_node_;
    w.answer = step_prefix(w, prefix);
    return w;
}

bool Map::may_have_prefix(const PrefixWalk& from, std::string_view more) const {
    if (from.answer) return *from.answer;
    PrefixWalk w = from;
    return step_prefix(w, more).value_or(true);
}

std::optional<bool> Map::step_prefix(PrefixWalk& w, std::string_view bytes) const {
    // Mirrors how a range stream from the prefix to the prefix + 0xFF seeks
    // and then steps, so that on damaged node data too a false here means
    // the stream yields nothing: where the path leaves the map, the stream
    // next takes the transition after the path's at the deepest node that
    // has one, and ends at once when its byte is above the prefix's there
    // (as it always is in a well-formed map, whose inputs ascend). Corrupt
    // node data on the path answers true.
    for (char c : bytes) {
        if (!w.node) return true;
        const auto b = static_cast<uint8_t>(c);
        const uint32_t i = w.node->lower_bound(b);
        if (i < w.node->len() && w.node->input(i) == b) {
            if (i + 1 < w.node->len()) w.next_is_above = w.node->input(i + 1) > b;
            raw::Node::read_into(w.node, slice_, w.node->transition(i).target, version_);
            continue;
        }
        if (i < w.node->len()) return false;  // lower_bound: its input is above b
        return w.next_is_above.has_value() && !*w.next_is_above;
    }
    return std::nullopt;
}

}  // namespace tarnwik::fst
