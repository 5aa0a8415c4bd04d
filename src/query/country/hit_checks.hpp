// What the country flows read and write on hits: a feature slot, a flag.
// Private to this folder.
#pragma once

#include <algorithm>
#include <string_view>

#include "query/hit_features.hpp"

namespace tarnwik::query::country {

// A feature slot is set when its value is above one half.
inline bool slot(const HitWithFeatures& h, MatchFlags::Slot s) { return h.second[s] > 0.5f; }

inline bool has_flag(const Hit& h, std::string_view flag) {
    return std::find(h.flags.begin(), h.flags.end(), flag) != h.flags.end();
}

// Appends the flag unless the hit carries it.
inline void add_flag(Hit& h, FixedText flag) {
    if (!has_flag(h, flag)) h.flags.push_back(flag);
}

}  // namespace tarnwik::query::country
