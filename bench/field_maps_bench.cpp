// The two per-sheet maps of the field-address rescues (the field street
// projection and the title map), which the first query that needs them
// builds from every street name of the sheet. Opens SHEET afresh five times
// and, with the sheet's rules and title settings in force, times on each
// open the first build of each map, beside the baseline of one pass over all
// of its streets' house blocks (working out every street's box for reverse
// geocoding); prints the best of five.
//
//   field_maps_bench SHEET
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "index/index.hpp"
#include "query/cascade/fields.hpp"
#include "rules/rules.hpp"

namespace {

using namespace tarnwik;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: field_maps_bench SHEET\n");
        return 2;
    }
    double open_ms = 1e300, boxes_ms = 1e300, projection_ms = 1e300, titles_ms = 1e300;
    size_t streets = 0, projection_keys = 0, title_keys = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        auto opened = Index::open(argv[1]);
        if (!opened) {
            std::fprintf(stderr, "field_maps_bench: %s\n", opened.error().message.c_str());
            return 1;
        }
        open_ms = std::min(open_ms, ms_since(t0));
        const Index& index = **opened;
        streets = index.street_count();

        // The sheet's own rules with the title settings switched on, as a
        // sheet of a country that writes addresses as fields carries them.
        Rules rules = index.rules();
        rules.add(rules::kOptions, "enabled", "1");
        rules.add(rules::kOptions, "street_titles", "doktor professor sankt");
        rules.add(rules::kOptions, "street_title_aliases", "dr:doktor prof:professor st:sankt");
        rules::ScopedCurrent scope(rules);

        t0 = Clock::now();
        const StreetBoxes& table = index.street_boxes();
        size_t boxes = 0;
        for (uint32_t id = 0; id < table.size(); ++id) boxes += table.get(id).empty() ? 0 : 1;
        boxes_ms = std::min(boxes_ms, ms_since(t0));
        t0 = Clock::now();
        projection_keys = query::field_street_projection(index).size();
        projection_ms = std::min(projection_ms, ms_since(t0));
        t0 = Clock::now();
        title_keys = query::title_street_map(index).size();
        titles_ms = std::min(titles_ms, ms_since(t0));
        if (boxes == 0) std::fprintf(stderr, "field_maps_bench: no street has a box\n");
    }
    std::printf("field_maps streets=%zu open_ms=%.2f boxes_ms=%.2f projection_keys=%zu projection_ms=%.2f "
                "title_keys=%zu titles_ms=%.2f\n",
                streets, open_ms, boxes_ms, projection_keys, projection_ms, title_keys, titles_ms);
    return 0;
}
