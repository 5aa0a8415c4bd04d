// The German flow of the country-variant dispatcher and the pieces of it
// that other German code shares.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "de/de.hpp"
#include "index/index.hpp"
#include "query/cascade/driver.hpp"
#include "query/hit_features.hpp"
#include "query/search/prepared_memo.hpp"

namespace tarnwik::query {

// What the German flow did for one query: the readings it had, the driver
// searches it ran in full and the ones it ran as probes, only as far as the
// exact phase of each search (readings answered from memory not counted).
struct DeFlowCounts {
    size_t variants = 0;
    size_t searches = 0;
    size_t probes = 0;
    size_t shallow_probes = 0;
};

// The German flow of query_feats_country_variants, counting into `counts`
// when given.
std::vector<HitWithFeatures> query_feats_de(const Index& index, std::string_view text, size_t k,
                                            DeFlowCounts* counts);

// Every hit gets the flags of every effect, in order, each flag once.
void annotate_de_effects(std::vector<HitWithFeatures>& hits, std::span<const de::Effect> effects);

// A hit that answers the official-alias reading of a Ludwigshafen query: the
// typed street's house, exact, in "Ludwigshafen am Rhein", in the typed
// postcode or in none.
bool de_ludwigshafen_agrees(const HitWithFeatures& hit, const de::DeStrictSourceStreetTypoSpec& spec);

// For as long as one is open on the thread (the outermost wins), the German
// flow answers a driver search it has already run in this scope from memory:
// one query's postal retry and city tail hand the dispatcher texts whose
// German readings overlap. The scope holds the prepared-search memo open as
// well. Open around one whole query.
class DeDriverMemoScope {
public:
    DeDriverMemoScope();
    ~DeDriverMemoScope();
    DeDriverMemoScope(const DeDriverMemoScope&) = delete;
    DeDriverMemoScope& operator=(const DeDriverMemoScope&) = delete;

private:
    std::unique_ptr<struct DeDriverMemo> memo_;  // null when an outer scope is open
    PreparedMemoScope prepared_;
};

}  // namespace tarnwik::query
