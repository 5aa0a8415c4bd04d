// FST map speed: building maps of a few million street-like keys, then
// streaming and looking them all up. Run by hand in a Release build:
//   fst_bench [key count, default 2000000]
// Prints wall times, map sizes and the process's peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "builder/fst/builder.hpp"
#include "index/fst/map.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time since t, in seconds, as a double.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives whole megabytes, rounded down.
    return u.ru_maxrss / 1024;
}

// Keys shaped like the street-commune map: type word, a name made of
// syllables, the separator byte and a commune code.
std::vector<std::pair<std::string, uint64_t>> street_keys(size_t n) {
    static const char* types[] = {"rue ", "avenue ", "chemin ", "place ", "allee ", "impasse ", "route ", ""};
    static const char* syll[] = {"ber", "lin", "ma", "rie", "sch", "ul", "tz", "gar", "ten", "wald",
                                 "au", "bach", "dorf", "heim", "ing", "os", "ka", "ro", "vi", "st"};
    static const char* tails[] = {"strasse", "weg", "gasse", "platz", "", "", "", ""};
    std::mt19937_64 rng(12345);
    std::vector<std::pair<std::string, uint64_t>> out;
    // It draws an eighth more candidates than asked, n + n/8 (2,250,000 for the default
    // 2,000,000), so that enough remain after duplicates are dropped; the resize below only trims
    // and never pads.
    out.reserve(n + n / 8);
    while (out.size() < n + n / 8) {
        std::string k = types[rng() % 8];
        // Two to four syllables, and in one key of three a second word of two more.
        const int parts = 2 + rng() % 3;
        for (int i = 0; i < parts; ++i) k += syll[rng() % 20];
        if (rng() % 3 == 0) k += std::string(" ") + syll[rng() % 20] + syll[rng() % 20];
        k += tails[rng() % 8];
        // The 0x1F byte separates the name from a commune code between 1000 and 35999.
        k += '\x1F';
        k += std::to_string(1000 + rng() % 35000);
        out.emplace_back(std::move(k), 0);
    }
    // Sorting and then dropping repeated key texts leaves the keys in order and distinct, the form
    // they are handed to build_map in.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end(), [](auto& a, auto& b) { return a.first == b.first; }),
              out.end());
    if (out.size() > n) out.resize(n);
    // Each key's value is its position in sorted order, so key i carries i; the lookup check below
    // compares against this.
    for (size_t i = 0; i < out.size(); ++i) out[i].second = i;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0, which gives an empty key set.
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
    auto t = Clock::now();
    const auto keys = street_keys(n);
    size_t key_bytes = 0;
    for (const auto& [k, v] : keys) key_bytes += k.size();
    std::printf("%zu keys, %.1f MB of key text, generated in %.2f s\n", keys.size(), key_bytes / 1e6,
                since(t));

    // The same keys are built in map versions 1 and 3, so their build, stream and lookup times can
    // be compared.
    for (int version : {1, 3}) {
        t = Clock::now();
        const std::string bytes = tarnwik::build::fst::build_map(keys, version);
        const double build_s = since(t);
        // The map reads `bytes` in place, and both live to the end of this loop pass.
        auto m = tarnwik::fst::Map::open(tarnwik::ByteView(std::string_view(bytes)));
        if (!m) {
            std::printf("open failed: %s\n", m.error().message.c_str());
            return 1;
        }

        t = Clock::now();
        auto s = m->range();
        size_t streamed = 0;
        uint64_t sum = 0;
        while (s.next()) {
            ++streamed;
            // The values are summed and the sum is printed mod 1000, so the streamed values are
            // used.
            sum += s.value();
        }
        const double stream_s = since(t);

        t = Clock::now();
        size_t found = 0;
        // found counts only the lookups that return the key's own value, so a full match prints
        // found equal to the key count.
        for (const auto& [k, v] : keys) found += m->get(k) == v;
        const double get_s = since(t);

        std::printf("v%d: build %.2f s, %.1f MB map; stream %zu keys %.2f s; get %zu/%zu %.2f s (%llu)\n",
                    version, build_s, bytes.size() / 1e6, streamed, stream_s, found, keys.size(), get_s,
                    static_cast<unsigned long long>(sum % 1000));
    }
    std::printf("peak resident memory %ld MB\n", peak_rss_mb());
    return 0;
}
