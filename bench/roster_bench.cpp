// The German postcode roster and blank-postcode display projection, which
// every open of a German sheet builds. Lays out the street, commune, house
// and name tables of a synthetic German sheet of 1,000,000 streets in memory
// and times both builders on it (best of five), for two sheets:
//
//   shared    names from a vocabulary of some 20,000 (the usual case: the
//             same street names in many towns), mostly "...straße"
//   distinct  every street name different and not ASCII (the most work
//             the projection can be given)
//
// 90 % of the streets carry a postcode text, 3 % a house-postcode dictionary,
// 2 % only the postcode number and 5 % no postcode at all. With a sheet path
// it then prints the wall time of opening that sheet, the first open of the
// process.
//
//   roster_bench [SHEET]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/index.hpp"

namespace {

using namespace tarnwik;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStreets = 1'000'000;
constexpr uint32_t kCommunes = 10'000;

void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

class Pool {
public:
    Pool() { bytes_.push_back('\0'); }
    uint32_t add(const std::string& s) {
        auto [it, fresh] = seen_.try_emplace(s, static_cast<uint32_t>(bytes_.size()));
        if (fresh) {
            bytes_.push_back(static_cast<char>(s.size()));
            bytes_ += s;
        }
        return it->second;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::unordered_map<std::string, uint32_t> seen_;
};

struct Tables {
    std::string streets_meta, communes_meta, houses, names;
    DeRosterSource source() const {
        return DeRosterSource{ByteView(streets_meta), ByteView(communes_meta), ByteView(houses), ByteView(names), 7};
    }
};

// A small deterministic generator, so that every run measures the same sheet.
struct Lcg {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
};

std::string postcode_text(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%05u", v % 100000);
    return b;
}

Tables synthetic(bool distinct_names) {
    static const char* kStems[] = {"Haupt", "Linden", "Bahnhof", "Schul", "Kirch", "Garten", "Berg", "Wald",
                                   "Müller", "Goethe", "Schiller", "Ahorn", "Birken", "Eichen", "Rosen", "Tal",
                                   "Mühlen", "Brücken", "Feld", "Wiesen", "Sonnen", "Dorf", "Markt", "Post"};
    static const char* kTypes[] = {"straße", "str.", "weg", "gasse", "platz", "ring", "allee", " Straße",
                                   "-Straße", "damm", "ufer", "steig"};
    Tables t;
    Pool pool;
    Lcg rng;
    for (uint32_t c = 0; c < kCommunes; ++c) {
        t.communes_meta.append(8, '\0');
        put_u32(t.communes_meta, pool.add((c % 7 == 0 ? "Bad Öhringen " : "Neustadt ") + std::to_string(c)));
        put_u32(t.communes_meta, c % 100);
    }
    const size_t n_stems = std::size(kStems), n_types = std::size(kTypes);
    for (uint32_t i = 0; i < kStreets; ++i) {
        std::string name;
        if (distinct_names) {
            name = std::string(kStems[i % n_stems]) + "-" + std::to_string(i) + kTypes[i % n_types];
        } else {
            const uint32_t v = rng.next() % 20000;
            name = std::string(kStems[v % n_stems]) + kTypes[(v / n_stems) % n_types];
            if (v >= n_stems * n_types) name = "Am " + std::to_string(v) + " " + name;
        }
        const uint32_t commune = rng.next() % kCommunes;
        const uint32_t kind = rng.next() % 100;
        const uint32_t pc = 1000 + rng.next() % 98000;
        uint32_t postcode_num = 0, postcode_ref = 0;
        const uint64_t houses_off = t.houses.size();
        if (kind < 90) {
            postcode_num = pc;
            postcode_ref = pool.add(postcode_text(pc));
        } else if (kind < 93) {
            std::vector<std::string> dict = {postcode_text(pc), postcode_text(pc + 1), postcode_text(pc + 7)};
            std::sort(dict.begin(), dict.end());
            t.houses.push_back(static_cast<char>(dict.size()));
            for (const std::string& d : dict) put_u32(t.houses, pool.add(d));
            postcode_num = pc;
            postcode_ref = StreetRecord::kDictionaryMarker;
        } else if (kind < 95) {
            postcode_num = pc;
        }
        // One house record's worth of bytes; the builders never read them.
        t.houses.append(5, '\x01');
        put_u32(t.streets_meta, 525000000);
        put_u32(t.streets_meta, 134000000);
        put_u32(t.streets_meta, commune);
        put_u32(t.streets_meta, postcode_num);
        put_u32(t.streets_meta, pool.add(name));
        put_u64(t.streets_meta, houses_off);
        put_u32(t.streets_meta, 3);
        put_u32(t.streets_meta, postcode_ref);
    }
    t.names = pool.bytes();
    return t;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int measure(const char* label, const Tables& t) {
    double best_roster = 1e300, best_display = 1e300;
    size_t pairs = 0, keys = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        auto roster = Index::build_de_postcode_streets(t.source());
        const double roster_ms = ms_since(t0);
        if (!roster) {
            std::fprintf(stderr, "%s\n", roster.error().message.c_str());
            return 1;
        }
        const auto t1 = Clock::now();
        auto display = Index::build_de_blank_postcode_display_streets(t.source(), *roster);
        const double display_ms = ms_since(t1);
        if (!display) {
            std::fprintf(stderr, "%s\n", display.error().message.c_str());
            return 1;
        }
        best_roster = std::min(best_roster, roster_ms);
        best_display = std::min(best_display, display_ms);
        pairs = roster->size();
        keys = display->key_count();
    }
    std::printf("%-8s streets=%u roster_pairs=%zu roster_ms=%.1f display_keys=%zu display_ms=%.1f total_ms=%.1f\n",
                label, kStreets, pairs, best_roster, keys, best_display, best_roster + best_display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: roster_bench [SHEET]\n");
        return 2;
    }
    // The open first, while the process is fresh.
    if (argc == 2) {
        const auto t0 = Clock::now();
        auto index = Index::open(argv[1]);
        const double open_ms = ms_since(t0);
        if (!index) {
            std::fprintf(stderr, "%s\n", index.error().message.c_str());
            return 1;
        }
        std::printf("open     sheet=%s streets=%zu roster_pairs=%zu display_keys=%zu open_ms=%.1f\n", argv[1],
                    (*index)->street_count(), (*index)->de_postcode_streets().size(),
                    (*index)->de_blank_postcode_display().key_count(), open_ms);
    }
    if (int rc = measure("shared", synthetic(false))) return rc;
    return measure("distinct", synthetic(true));
}
