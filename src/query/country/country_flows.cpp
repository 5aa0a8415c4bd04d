// The Spanish query flow of the dispatcher.
//
// Its connector retries have not been written yet: until they are, the flow
// searches the query as it stands, exactly as the dispatcher does for any
// other country.
#include "query/country/dispatch.hpp"
#include "query/cascade/driver.hpp"

namespace tarnwik::query {

std::vector<HitWithFeatures> query_feats_es(const Index& index, std::string_view text, size_t k) {
    return query_feats_d(index, text, k);
}

}  // namespace tarnwik::query
