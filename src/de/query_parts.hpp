// Pieces the German query files share; private to this folder (the rest of
// the engine goes through de.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "de/de.hpp"

namespace tarnwik::de::detail {

using CleanupSeeds = std::vector<std::pair<std::string, std::vector<Effect>>>;

// derived_seeds with the parts query_variants needs as well already worked
// out: `norm` is norm::normalize(text), `compact` and `cleanups` are
// compact_letter_house_range_variants(text) and
// raw_structural_cleanup_seeds(text, base) for the matching base.
std::vector<DeQuerySeed> derived_seeds(std::string_view text, const std::string& norm,
                                       const std::optional<std::pair<std::string, std::string>>& compact,
                                       const CleanupSeeds& cleanups);

// A plain numeric range at the first dash that forms one ("12-14", both
// numbers of 1 to 4 digits standing alone), cut to its left number: the text
// before the dash followed by the text after the right number. Not normalised.
std::optional<std::string> numeric_house_range_cut(std::string_view text);

// "Bahnhofstr 5, 67059 Ludwigshafen Rhein" in exactly that shape. Unlike the
// other official commune names this one is lengthened, not shortened, so it
// is only tried on a query that is plainly one street address.
bool ludwigshafen_strict_form(std::string_view raw);

}  // namespace tarnwik::de::detail
