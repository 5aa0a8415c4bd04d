// How hits travel above the search core: the hit and its ten 0/1 features.
#pragma once

#include <utility>

#include "query/hit.hpp"
#include "query/match_flags.hpp"

namespace tarnwik::query {

using HitWithFeatures = std::pair<Hit, Features>;

}  // namespace tarnwik::query
