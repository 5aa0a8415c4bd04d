// The field-address recognisers, the rule-pair street variants, the
// street-type aliases, the per-sheet field street maps, the title key and
// the direct house placement are not written yet. Until they are, every
// recogniser answers "not a field address", a street has no other spelling,
// no street-type word has an alias, both maps are empty and no house is
// placed directly, which is also what each of them answers under rules
// without address-field settings. The street-data path already calls them
// where they belong, so filling in these bodies is all that is left to do.
#include "query/cascade/fields.hpp"

#include "query/keys.hpp"

namespace tarnwik::query {

std::optional<AddressFieldRetries> address_field_retries(std::string_view) { return std::nullopt; }

std::optional<CitylessFieldAddress> cityless_field_address(std::string_view) { return std::nullopt; }

std::optional<GeographicFieldRetry> geographic_field_retry(const Index&, std::string_view) { return std::nullopt; }

std::vector<std::string> street_data_variants(std::string_view street) { return {std::string(street)}; }

StreetTypeAliases field_street_type_aliases() { return {}; }

std::string field_street_type_key(std::string_view text, const StreetTypeAliases& aliases) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::string(text);
    auto it = aliases.find(text.substr(0, space));
    if (it == aliases.end()) return std::string(text);
    std::string out = it->second;
    out += text.substr(space);
    return out;
}

const FieldStreetMap& field_street_projection(const Index&) {
    static const FieldStreetMap kEmpty;
    return kEmpty;
}

const FieldStreetMap& title_street_map(const Index&) {
    static const FieldStreetMap kEmpty;
    return kEmpty;
}

std::optional<std::string> title_street_key(const Index&, std::string_view) { return std::nullopt; }

bool projection_key_test(const FieldStreetMap& projection, const StreetTypeAliases& aliases, std::string_view text) {
    if (projection.empty()) return false;
    const std::string key = prepared_query_key(text);
    for (const std::string& candidate : street_data_variants(key))
        if (projection.contains(field_street_type_key(candidate, aliases))) return true;
    return false;
}

std::optional<HitWithFeatures> field_house_from_ids(const Index&, std::span<const uint32_t>, uint32_t) {
    return std::nullopt;
}

}  // namespace tarnwik::query
