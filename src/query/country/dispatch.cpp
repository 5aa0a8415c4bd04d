/*
 * Chooses the country flow for a query from the sheet's country metadata. Only a two-byte value is
 * accepted. A missing value, or one of any other length or unknown code, goes to query_feats_d.
 */
#include "query/country/dispatch.hpp"

#include "query/cascade/driver.hpp"

namespace tarnwik::query {

std::optional<std::string_view> dispatch_country(const Index& index) {
    // meta_value answers with the first entry of the key.
    const std::optional<std::string_view> country = index.country();
    // For example, "deu" and "" are rejected here.
    if (!country || country->size() != 2) return std::nullopt;
    return country;
}

std::vector<HitWithFeatures> query_feats_country_variants(const Index& index, std::string_view text, size_t k) {
    const std::optional<std::string_view> country = dispatch_country(index);
    // Comparing an empty optional with "de" is false, and the comparison is case-sensitive, so
    // "DE" falls through to query_feats_d.
    if (country == "de") return query_feats_de(index, text, k);
    if (country == "es") return query_feats_es(index, text, k);
    if (country == "it") return query_feats_it(index, text, k);
    return query_feats_d(index, text, k);
}

}  // namespace tarnwik::query
