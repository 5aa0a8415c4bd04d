// The country-variant dispatcher: the layer of the query cascade where a
// country's own rewrites of a query are tried before its search. Which flow
// runs is decided by the sheet's country.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/index.hpp"
#include "query/hit_features.hpp"

namespace tarnwik::query {

// The sheet's country as the dispatcher reads it: the value of the first
// "country" entry of the metadata, and only when it is exactly two bytes long.
std::optional<std::string_view> dispatch_country(const Index& index);

// The hits for one raw query text, best first: the German flow on "de"
// sheets, the Spanish and Italian flows on "es" and "it" sheets, and the
// plain query driver (no hints) everywhere else.
std::vector<HitWithFeatures> query_feats_country_variants(const Index& index, std::string_view text, size_t k);

// The country flows the dispatcher hands a query to (de_flow.cpp,
// es_flow.cpp, it_flow.cpp). Each answers the query completely for its
// country.
std::vector<HitWithFeatures> query_feats_de(const Index& index, std::string_view text, size_t k);
std::vector<HitWithFeatures> query_feats_es(const Index& index, std::string_view text, size_t k);
std::vector<HitWithFeatures> query_feats_it(const Index& index, std::string_view text, size_t k);

// Spanish streets: the core of a street name without its type and connector
// ("paz" for "Calle de la Paz"; of a query, of the words before its house
// number), the town a query asks for, the query with each other connector
// ("calle paz 5, madrid" for "calle de la paz 5, madrid"), and whether some
// town has a street of that type and name.
std::string es_particle_street_key(std::string_view text, bool from_query);
std::string es_requested_commune(std::string_view query);
std::vector<std::string> es_connector_variants(std::string_view query);
bool street_name_exists(const Index& index, std::string_view type, std::string_view name);

// The query without the two-capital province codes that follow a commune
// name ("Milano MI", "Roma (RM),"), each cut with its punctuation and
// replaced by one space; the query itself when there is none.
std::string it_without_province_codes(const Index& index, std::string_view text);

}  // namespace tarnwik::query
