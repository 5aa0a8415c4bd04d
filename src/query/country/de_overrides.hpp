// The German overrides after the rescues: each reads a rigid form of the raw
// query, looks it up in the postcode roster (or the blank-postcode
// projection), and yields one answer when exactly one candidate fits, or
// nothing. The German flow merges them (a conflict changes nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "de/de.hpp"
#include "index/index.hpp"
#include "query/hit_features.hpp"

namespace tarnwik::query {

// Bounds of every roster scan, projection run and house budget.
inline constexpr size_t kOverrideScan = 8192;

// The single street of the typed postcode whose key and commune equal the
// one reading of a rigid layout (an eight-field record, a note in
// parentheses, a c/o line) and that holds the house (and its pair) in that
// postcode: one hit, flagged "de_audited_compound" (and "de_house_set_exact"
// for a pair).
std::optional<std::vector<HitWithFeatures>> de_audited_compound_fallback(const Index& index, std::string_view raw);

// "Street N, PLZ Ort" with the top hit on the typed street and house in a
// neighbouring postcode: the position (1 to 4) of the one later hit among
// the first five whose street is named "Street (Ort)", without postcode.
// `q`: de_street_locality_qualifier_spec of the raw query.
std::optional<size_t> de_street_locality_qualifier_promotion(const std::optional<de::DeStreetLocalityQualifierSpec>& q,
                                                             std::span<const HitWithFeatures> best);

// "Street N, PLZ Ort" whose street is mistyped: the house on the one street
// of the postcode's roster one or two edits from it (same first letter,
// similar, in a fitting commune), flagged "de_strict_source_street_typo".
// Where the roster has nothing for the postcode, the best list without its
// hits of the house in another postcode and an unfitting commune, when that
// drops some and leaves some.
// `s`: de_strict_source_street_typo_spec of the raw query.
std::optional<std::vector<HitWithFeatures>> de_strict_source_street_typo_override(
    const Index& index, const std::optional<de::DeStrictSourceStreetTypoSpec>& s,
    std::span<const HitWithFeatures> best);

// A near or interpolated top hit on the typed street in the typed postcode
// and commune, while a street of the same key and commune without postcode
// holds the exact house: that house, flagged "de_blank_postcode_house_override".
// `q`: de_street_locality_qualifier_spec of `raw`.
std::optional<std::vector<HitWithFeatures>> de_blank_postcode_house_override(
    const Index& index, std::string_view raw, const std::optional<de::DeStreetLocalityQualifierSpec>& q,
    std::span<const HitWithFeatures> best);

// The one commune of the roster streets of the reading's postcode whose
// street and locality keys are the reading's; nothing for none or several.
struct DeBlankPostcodeHouseSpec {
    std::string street, locality, postcode_text;
    uint32_t postcode = 0, number = 0;
    std::string suffix;
};
std::optional<uint32_t> de_blank_postcode_anchor_commune_id(const Index& index, const DeBlankPostcodeHouseSpec& spec);

// The postcode texts of the street's houses with exactly that number and
// suffix; each house read costs one unit of `budget`. Nothing when the budget
// runs out (or is 0) or the block cannot be read.
std::optional<std::vector<std::string>> de_exact_house_record_postcodes(const Index& index, uint32_t street_id,
                                                                        const StreetRecord& record, uint32_t number,
                                                                        uint32_t suffix_id, uint64_t& budget);

// Edit distance in characters with adjacent transpositions as one edit.
size_t de_osa_distance(std::u32string_view a, std::u32string_view b);
// Total length of the matching blocks of two byte strings: the longest common
// block (earliest in a, then in b), then recursively left and right of it.
size_t de_matching_bytes(std::string_view a, std::string_view b);

}  // namespace tarnwik::query
