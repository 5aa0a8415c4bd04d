// The two tables a German sheet gets at open: the postcode roster (which
// streets carry a five-digit postcode) and the blank-postcode display
// projection (streets grouped by their strict name and locality where at
// least one of the group has no postcode at all).
//
// Both are built from the section bytes alone, so that they can be built
// (and tested) on tables that open would refuse as well as on opened ones.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace tarnwik {

// One roster pair; the roster is sorted by postcode, then street id.
struct DePostcodeStreet {
    uint32_t postcode = 0;
    uint32_t street = 0;
    auto operator<=>(const DePostcodeStreet&) const = default;
};

// The sections the German tables are read from, as open holds them.
struct DeRosterSource {
    ByteView streets_meta, communes_meta, houses, names;
    uint8_t version = 0;
};

// The run of roster pairs with `postcode` (empty when there is none).
inline std::span<const DePostcodeStreet> de_postcode_range(std::span<const DePostcodeStreet> roster,
                                                           uint32_t postcode) {
    auto lo = std::lower_bound(roster.begin(), roster.end(), postcode,
                               [](const DePostcodeStreet& p, uint32_t v) { return p.postcode < v; });
    auto hi = std::upper_bound(lo, roster.end(), postcode,
                               [](uint32_t v, const DePostcodeStreet& p) { return v < p.postcode; });
    return {lo, hi};
}

// (street key, locality key) -> ascending street ids: every street under
// that pair of strict names, for pairs that hold both a street without any
// postcode and a street in the roster. A run holds at most kRunCap ids, one
// more than the callers accept, so that a full run reads as too many.
class DeBlankPostcodeDisplayProjection {
public:
    static constexpr size_t kRunCap = 8193;

    // The street ids filed under the pair, or nothing.
    std::optional<std::span<const uint32_t>> get(std::string_view street_key,
                                                 std::string_view locality_key) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair{street_key, locality_key},
                                   [this](const Entry& e, const std::pair<std::string_view, std::string_view>& k) {
                                       return std::pair{street_of(e), locality_of(e)} < k;
                                   });
        if (it == entries_.end() || street_of(*it) != street_key || locality_of(*it) != locality_key)
            return std::nullopt;
        return std::span<const uint32_t>(ids_).subspan(it->start, it->len);
    }
    bool empty() const { return entries_.empty(); }
    size_t key_count() const { return entries_.size(); }

private:
    friend class DeProjectionBuilder;

    // Both keys live in `keys_`, the street key first.
    struct Entry {
        uint64_t key_off = 0;
        uint32_t street_len = 0, locality_len = 0;
        uint32_t start = 0, len = 0;
    };
    std::string_view street_of(const Entry& e) const { return std::string_view(keys_).substr(e.key_off, e.street_len); }
    std::string_view locality_of(const Entry& e) const {
        return std::string_view(keys_).substr(e.key_off + e.street_len, e.locality_len);
    }

    std::string keys_;
    std::vector<Entry> entries_;  // sorted by (street key, locality key)
    std::vector<uint32_t> ids_;   // all runs, one after another
};

}  // namespace tarnwik
