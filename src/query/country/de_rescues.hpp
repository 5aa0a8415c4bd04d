// The German postcode and house rescues: when the reading loop of the German
// flow ends without an exact street-and-house answer, or with one whose
// postcode contradicts the typed one, the query is rewritten into street,
// house and postcode, searched strictly (exact keys, the house inside the
// postcode), and the single house that agrees with the typed postcode and
// locality is taken. Each rescue gives one hit or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "de/de.hpp"
#include "index/index.hpp"
#include "query/hit_features.hpp"

namespace tarnwik::query {

// The strict search of `rescue_text` (street, house and postcode) and its
// German readings, sharing one lookup budget of kRescueLookups, keeping hits
// on an exact street with the exact house whose postcode is `postcode` and
// whose commune fits `locality` (or the Frankfurt the raw query names);
// unless `effect` is given or the locality check is skipped, only the best
// fitting commune. One hit, flagged "de_postcode_house" (and
// "de_house_left_endpoint" with an effect, "de_house_set_exact" with extra
// houses, which must exist on the street too), or nothing when none or
// several remain, when one street gives two different houses, or when the
// budget runs out.
inline constexpr uint64_t kRescueLookups = 8192;
std::optional<std::vector<HitWithFeatures>> de_postcode_house_rescue_parsed(
    const Index& index, std::string_view raw, std::string_view rescue_text, uint32_t postcode,
    std::string_view locality, size_t k, std::optional<de::Effect> effect, std::span<const uint32_t> extra_houses,
    bool skip_locality_check);

// The rescue of a compact house pair's left number ("Hauptstr. 12-14 10115
// Berlin" as house 12); a solidus pair needs both numbers of 10 or more.
std::optional<std::vector<HitWithFeatures>> de_compact_house_pair_left_rescue(const Index& index,
                                                                              std::string_view raw, size_t k);

// Whether the typed postcode may override the best answer: its top hit is a
// house on an exact street with the house, in another postcode; or it is a
// near or interpolated house, in that postcode or on an exact street.
bool de_strict_postcode_house_override_allowed(std::span<const HitWithFeatures> best, uint32_t postcode);

// Whether the best answer, a near or interpolated house on an exact street,
// is in a place the typed postcode and locality fit: its postcode is the
// typed one, or it has none and some street of the typed postcode's roster
// lies in a commune the locality fits (at most kRescueLookups of them are
// looked at), and its own commune fits the locality.
bool de_typed_postcode_near_has_locality_evidence(const Index& index, std::span<const HitWithFeatures> best,
                                                  uint32_t postcode, std::string_view locality);

}  // namespace tarnwik::query
