// A locality resolved to one point (see resolve_place in communes.hpp); the
// query memo keeps them, so the type lives apart from the lookups.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwik::query {

// A locality resolved to one point: the prominence-weighted mean of the
// communes that make it up.
struct ResolvedPlace {
    std::string name;
    double lat = 0;
    double lon = 0;
    uint32_t prominence = 0;  // sum of the merged communes' weights, clamped
    bool exact = false;       // through the name rather than a name prefix
};

}  // namespace tarnwik::query
