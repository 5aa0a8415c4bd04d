// try_reverse against a plain reference: every house of every street listed
// around the point, measured, stably sorted, repeats dropped. The engine
// visits streets nearest box first and stops early, so any slip in its
// bounds, its tie order or its repeat handling shows up as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <tuple>

#include "builder/csv_import.hpp"
#include "index/index.hpp"
#include "index/sheet_fixture.hpp"
#include "query/reverse/reverse.hpp"

namespace tarnwik {
namespace {

// One measured house: d is its distance in metres, and the rest are the raw house fields used to
// build a Hit and to spot repeats.
struct Ref {
    double d;
    uint32_t street, number, suffix, postcode;
    int32_t lat, lon;
};

std::vector<Hit> reference_reverse(const Index& x, double lat, double lon, uint64_t k) {
    // The result is capped at 100 hits whatever k is, as the engine does.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(k, 100));
    std::vector<uint32_t> keys;
    // lower_bound below needs these keys in ascending order, so this relies on the grid listing
    // its cells sorted by cell_key.
    for (size_t i = 0; i < x.grid_cell_count(); ++i) keys.push_back(x.grid_cell(i).cell_key);
    // Row and column of a 0.01-degree grid: lat 50.005 gives floor(140.005 / 0.01) = 14000. A cell
    // key is row * 36000 + col.
    const auto row = static_cast<int64_t>(std::floor((lat + 90) / 0.01));
    const auto col = static_cast<int64_t>(std::floor((lon + 180) / 0.01));
    std::vector<uint32_t> ids;
    // The neighbourhood grows from a 3x3 square to 5x5 to 9x9 cells. It stops at the first radius
    // giving three distinct street ids; otherwise whatever radius 4 holds is used.
    for (int64_t radius : {1, 2, 4}) {
        // Cleared each round, so a larger radius replaces the smaller radius's set instead of
        // adding to it.
        ids.clear();
        for (int64_t dr = -radius; dr <= radius; ++dr)
            for (int64_t dc = -radius; dc <= radius; ++dc) {
                // Clamping keeps the square within rows 0 to 17999 and columns 0 to 35999. At an
                // edge, clamped positions visit the same cell twice, and the sort and unique below
                // drop the repeated ids.
                const int64_t r = std::clamp<int64_t>(row + dr, 0, 17999), c = std::clamp<int64_t>(col + dc, 0, 35999);
                auto it = std::lower_bound(keys.begin(), keys.end(), static_cast<uint32_t>(r * 36000 + c));
                if (it == keys.end() || *it != r * 36000 + c) continue;
                const GridCell cell = x.grid_cell(static_cast<size_t>(it - keys.begin()));
                // A cell's street ids lie in the grid blob as consecutive u32 values starting at
                // entry first, hence the byte offset (first + j) * 4.
                for (uint32_t j = 0; j < cell.count; ++j)
                    ids.push_back(x.grid_blob().u32((uint64_t{cell.first} + j) * 4));
            }
        std::sort(ids.begin(), ids.end());
        // A street listed by several cells counts once toward the three.
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (ids.size() >= 3) break;
    }
    // Longitude metres shrink with cos(lat). The floor of 0.01 keeps the factor from reaching zero
    // near the poles.
    const double f = std::max(std::cos(lat * M_PI / 180), 0.01);
    std::vector<Ref> all;
    for (uint32_t sid : ids) {
        // Ids past the street table are skipped rather than read.
        if (sid >= x.street_count()) continue;
        HouseWalk w = x.walk_houses(sid, x.street(sid));
        for (HouseRecord h; w.next(h);) {
            // 111320 metres per degree; coordinates are stored as 1e-7 degrees.
            const double dy = (h.lat_e7 / 1e7 - lat) * 111320, dx = (h.lon_e7 / 1e7 - lon) * 111320 * f;
            all.push_back({std::sqrt(dy * dy + dx * dx), sid, h.number, h.suffix_id, h.postcode_off, h.lat_e7, h.lon_e7});
        }
    }
    // The sort looks only at distance, so equal distances keep street-id order (ids were sorted)
    // and then each street's walk order.
    std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.d < b.d; });
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> used;
    std::vector<Hit> hits;
    for (const Ref& c : all) {
        if (hits.size() == want) break;
        // The repeat key is street, number and suffix. The nearest record of a house wins, and a
        // different suffix makes a different house.
        if (!used.insert({c.street, c.number, c.suffix}).second) continue;
        Hit h;
        h.lat = c.lat / 1e7;
        h.lon = c.lon / 1e7;
        // Both bounds are inclusive: exactly 50 m is still "house".
        h.precision = c.d <= 50 ? "house" : c.d <= 250 ? "near" : "approximate";
        // 0.97 - d / 500 clamped to [0.1, 0.95]: d = 100 gives 0.77, and d = 0 gives 0.97, clamped
        // to 0.95.
        h.confidence = static_cast<float>(std::min(0.95, std::max(0.1, 0.97 - c.d / 500)));
        const StreetRecord r = x.street(c.street);
        h.street = x.name(r.name_off);
        h.housenumber = x.house_number(c.number, c.suffix);
        h.commune = x.commune_name(r.commune_id);
        h.postcode = x.postcode_for_house(r, c.postcode);
        // Rounded to 0.1 m only for display; precision and confidence above use the unrounded d.
        h.distance_m = std::round(c.d * 10) / 10;
        hits.push_back(std::move(h));
    }
    return hits;
}

// Only used in failure messages. A missing house number prints empty and a missing distance prints
// -1.
std::string show(const Hit& h) {
    return h.street + " " + h.housenumber.value_or("") + " / " + h.commune + " " + h.postcode + " @" +
           std::to_string(h.lat) + "," + std::to_string(h.lon) + " " + std::string(h.precision) + " " +
           std::to_string(h.confidence) + " " + std::to_string(h.distance_m.value_or(-1));
}

void expect_same(const Index& x, double lat, double lon, uint64_t k) {
    auto got = query::try_reverse(x, lat, lon, k);
    ASSERT_TRUE(got);
    const std::vector<Hit> want = reference_reverse(x, lat, lon, k);
    // Sizes are checked first so the indexed loop below stays in range for both lists.
    ASSERT_EQ(got->size(), want.size()) << lat << ", " << lon << " k=" << k;
    for (size_t i = 0; i < want.size(); ++i) {
        const Hit& a = (*got)[i];
        const Hit& b = want[i];
        // Every field, floats included, uses exact equality, so the engine must compute the same
        // doubles by the same steps.
        const bool same = a.lat == b.lat && a.lon == b.lon && a.street == b.street && a.housenumber == b.housenumber &&
                          a.commune == b.commune && a.postcode == b.postcode && a.precision == b.precision &&
                          a.confidence == b.confidence && a.distance_m == b.distance_m;
        ASSERT_TRUE(same) << "at " << lat << ", " << lon << " k=" << k << " hit " << i << ":\n  engine    " << show(a)
                          << "\n  reference " << show(b);
    }
}

// Streets on a coarse lattice: many houses at equal distances from lattice
// points, repeated numbers, long streets over several cells, and empty
// stretches where the neighbourhood has to grow.
build::SheetSpec lattice_sheet(uint32_t seed) {
    std::mt19937 rng(seed);
    build::SheetSpec s;
    s.communes.push_back({"1", "Gitterstadt", 1, 50.0, 8.0, {}});
    // A lattice step of 0.0005 degrees, so 20 steps make one 0.01-degree grid cell and streets
    // span several cells.
    const double step = 0.0005;  // about 55 m north-south
    for (int st = 0; st < 60; ++st) {
        build::StreetSpec street{"Street " + std::to_string(st), 0, std::nullopt, std::nullopt, "", {}};
        const bool along_lat = rng() % 2;
        // Start positions of 0 to 79 steps and lengths of 1 to 40 make streets overlap, cross and
        // run through several cells.
        const int start_a = static_cast<int>(rng() % 80), start_b = static_cast<int>(rng() % 80);
        const int len = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) {
            const int a = along_lat ? start_a + i : start_a, b = along_lat ? start_b : start_b + i;
            // Numbers 1 to 30 repeat along a street, so repeat removal is exercised; one house in
            // four gets suffix "a".
            const uint32_t number = 1 + static_cast<uint32_t>(rng() % 30);
            const std::string suffix = rng() % 4 == 0 ? "a" : "";
            const std::string pc = rng() % 3 == 0 ? "10115" : rng() % 2 ? "10117" : "";
            street.houses.push_back({number, suffix, 50.0 + a * step, 8.0 + b * step, pc});
            if (rng() % 5 == 0)  // a second record of the same house elsewhere
                street.houses.push_back({number, suffix, 50.0 + (a + 1) * step, 8.0 + b * step, pc});
        }
        s.streets.push_back(std::move(street));
    }
    return s;
}

TEST(ReverseReference, LatticeWithTiesAndRepeats) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        testing::TempSheet file(testing::write_or_die(lattice_sheet(seed)));
        auto idx = Index::open(file.path());
        ASSERT_TRUE(idx);
        std::mt19937 rng(seed * 7919);
        // Multiples of 0.00025, half a lattice step, so even-numbered points fall on lattice
        // points and midpoints; -20 starts a little south and west of the lattice.
        std::uniform_int_distribution<int> cell(-20, 100);
        std::uniform_real_distribution<double> any(-0.01, 0.05);
        for (int i = 0; i < 400; ++i) {
            // Lattice points and midpoints give exact ties; random points the rest.
            const bool on_lattice = i % 2 == 0;
            const double lat = on_lattice ? 50.0 + cell(rng) * 0.00025 : 50.0 + any(rng);
            const double lon = on_lattice ? 8.0 + cell(rng) * 0.00025 : 8.0 + any(rng);
            // Each point is checked at k 1, 3, 17 and 100, covering early stops at small k as well
            // as the full cap.
            for (uint64_t k : {1, 3, 17, 100}) expect_same(**idx, lat, lon, k);
        }
    }
}

TEST(ReverseReference, RealAddresses) {
    // The data directory comes from the build as a macro; any file missing from it is skipped.
    const std::filesystem::path data = TW_TEST_DATA_DIR;
    bool any = false;
    for (const char* name : {"li/liechtenstein.csv", "de/osm-towns.csv", "fr/limousin.csv"}) {
        const auto csv = data / name;
        if (!std::filesystem::exists(csv)) continue;
        any = true;
        SCOPED_TRACE(name);
        build::AddressImporter importer(build::ImportOptions{});
        ASSERT_TRUE(importer.add_file(csv.string()));
        build::SheetSpec spec = importer.finish();
        std::vector<std::pair<double, double>> houses;
        for (const auto& st : spec.streets)
            for (const auto& h : st.houses) houses.emplace_back(h.lat, h.lon);
        testing::TempSheet file(testing::write_or_die(spec));
        auto idx = Index::open(file.path());
        ASSERT_TRUE(idx);
        std::mt19937 rng(11);
        // About ±330 m north-south, so points land between houses rather than on them.
        std::uniform_real_distribution<double> jitter(-0.003, 0.003);
        for (int i = 0; i < 300; ++i) {
            // Query points start from real house positions, which gives distance-0 hits and ties
            // between houses at one position.
            const auto [lat, lon] = houses[rng() % houses.size()];
            expect_same(**idx, lat, lon, 3);                               // on a house
            expect_same(**idx, lat + jitter(rng), lon + jitter(rng), 10);  // near houses
        }
    }
    // Skipped only when none of the three files exist.
    if (!any) GTEST_SKIP() << "no address data in " << data;
}

}  // namespace
}  // namespace tarnwik
