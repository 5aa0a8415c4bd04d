// The search core on real addresses, one core (thread CPU time): for each
// address file a sheet is built in-process, then 1,000 random records are
// asked for as "street number, postcode city" (Essen has no postcodes:
// "street number, city"), once as written and once with one typo in the
// street name (a letter deleted, substituted, inserted or two letters
// swapped). Each query is timed once; the figures are the median and the
// 99th percentile. As a baseline, the same run times a std::unordered_map
// lookup of the exact normalised address string.
//
// Besides the times, the share of queries whose first hit is a house within
// 50 m of the record's own position is printed: a sanity figure, not a goal.
//
//   search_bench [data_dir] [queries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder/csv_import.hpp"
#include "builder/sheet_file.hpp"
#include "index/index.hpp"
#include "norm/norm.hpp"
#include "query/search/search.hpp"
#include "util/text.hpp"

namespace {

using namespace tarnwik;

constexpr double kCleanTargetUs = 50;
constexpr double kTypoTargetUs = 300;
constexpr double kNearM = 50;

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Record {
    std::string number, street, city, postcode;
    double lat = 0, lon = 0;
};

std::vector<Record> read_records(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    build::CsvReader reader(in);
    build::CsvRecord rec;
    std::vector<Record> out;
    if (!reader.next(rec)) return out;
    std::unordered_map<std::string, size_t> col;
    for (size_t i = 0; i < rec.fields.size(); ++i) col[rec.fields[i]] = i;
    for (const char* c : {"LON", "LAT", "NUMBER", "STREET", "CITY", "POSTCODE"})
        if (!col.contains(c)) return out;
    while (reader.next(rec)) {
        auto field = [&](const char* c) -> std::string {
            const size_t i = col[c];
            return i < rec.fields.size() ? rec.fields[i] : std::string();
        };
        Record r{field("NUMBER"), field("STREET"), field("CITY"), field("POSTCODE")};
        const auto lat = build::parse_coordinate(field("LAT")), lon = build::parse_coordinate(field("LON"));
        if (!lat || !lon || r.number.empty() || r.street.empty() || r.city.empty()) continue;
        r.lat = *lat;
        r.lon = *lon;
        out.push_back(std::move(r));
    }
    return out;
}

std::string query_text(const Record& r, const std::string& street) {
    std::string q = street + " " + r.number + ", ";
    if (!r.postcode.empty()) q += r.postcode + " ";
    return q + r.city;
}

// One edit in a word of five or more letters, never its first letter.
std::string with_typo(const std::string& street, std::mt19937_64& rng) {
    std::u32string s;
    for (size_t i = 0; i < street.size();) s.push_back(text::next_scalar(street, i));
    std::vector<std::pair<size_t, size_t>> words;  // [begin, end) of letter runs
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && ((s[j] >= U'a' && s[j] <= U'z') || (s[j] >= U'A' && s[j] <= U'Z') || s[j] >= 0xC0))
            ++j;
        if (j - i >= 5) words.emplace_back(i, j);
        i = j == i ? i + 1 : j;
    }
    if (words.empty()) return street;
    const auto [b, e] = words[rng() % words.size()];
    const size_t at = b + 1 + rng() % (e - b - 2);  // a letter with a letter after it
    const char32_t letter = U'a' + static_cast<char32_t>(rng() % 26);
    switch (rng() % 4) {
        case 0: s.erase(at, 1); break;
        case 1: s[at] = s[at] == letter ? (letter == U'z' ? U'a' : letter + 1) : letter; break;
        case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), letter); break;
        default:
            if (s[at] == s[at + 1]) s[at] = s[at] == letter ? (letter == U'z' ? U'a' : letter + 1) : letter;
            else std::swap(s[at], s[at + 1]);
    }
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
}

struct Timing {
    double median_us = 0, p99_us = 0;
    double house_near = 0;  // share of first hits that are houses within kNearM
};

Timing run(const Index& idx, const std::vector<std::string>& queries, const std::vector<const Record*>& records) {
    std::vector<double> us;
    size_t near = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        const double t0 = thread_seconds();
        const auto hits = query::search_prepared(idx, queries[i], 1);
        us.push_back((thread_seconds() - t0) * 1e6);
        if (!hits.empty() && hits[0].first.precision == "house" &&
            Index::dist_km(hits[0].first.lat, hits[0].first.lon, records[i]->lat, records[i]->lon) * 1000 <= kNearM)
            ++near;
    }
    std::sort(us.begin(), us.end());
    Timing t;
    t.median_us = us[us.size() / 2];
    t.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    t.house_near = 100.0 * static_cast<double>(near) / static_cast<double>(queries.size());
    return t;
}

// Nanoseconds per lookup of the normalised address in a hash map of every
// record's normalised address.
double baseline_ns(const std::vector<Record>& all, const std::vector<std::string>& queries) {
    std::unordered_map<std::string, std::pair<double, double>> map;
    map.reserve(all.size());
    for (const Record& r : all) map.emplace(norm::normalize(query_text(r, r.street)), std::make_pair(r.lat, r.lon));
    std::vector<std::string> keys;
    for (const std::string& q : queries) keys.push_back(norm::normalize(q));
    size_t found = 0;
    const int rounds = 200;
    const double t0 = thread_seconds();
    for (int round = 0; round < rounds; ++round)
        for (const std::string& k : keys) found += map.count(k);
    const double took = thread_seconds() - t0;
    if (found == 0) std::printf("  (baseline found nothing)\n");
    return took * 1e9 / (static_cast<double>(rounds) * static_cast<double>(keys.size()));
}

struct DataFile {
    const char* path;
    const char* country;
};

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path(TW_BENCH_DATA_DIR);
    const size_t n_queries = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 1000;
    fs::create_directories(TW_BENCH_WORK_DIR);

    // Essen is searched as a German sheet without the German query rules,
    // which are not part of the search core.
    const DataFile files[] = {
        {"es/la-rioja.csv", "es"},
        {"it/alessandria.csv", "it"},
        {"fr/limousin.csv", "fr"},
        {"de/essen.csv", "de"},
    };
    bool all_ok = true;
    for (const DataFile& f : files) {
        const fs::path csv = data / f.path;
        if (!fs::exists(csv)) {
            std::printf("%s: skipped, absent\n", f.path);
            continue;
        }
        const double b0 = thread_seconds();
        build::AddressImporter importer(build::ImportOptions{.country = f.country});
        if (auto r = importer.add_file(csv.string()); !r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        const std::string path = std::string(TW_BENCH_WORK_DIR) + "/search-" + f.country + ".sheet";
        const build::SheetSpec spec = importer.finish();
        if (auto w = build::write_sheet_file(path, spec); !w) {
            std::fprintf(stderr, "%s\n", w.error().message.c_str());
            return 1;
        }
        auto idx = Index::open(path);
        if (!idx) {
            std::fprintf(stderr, "%s\n", idx.error().message.c_str());
            return 1;
        }
        const double build_s = thread_seconds() - b0;

        const std::vector<Record> records = read_records(csv.string());
        std::mt19937_64 rng(20240611);
        std::vector<const Record*> picked, warm_picked;
        for (size_t i = 0; i < n_queries; ++i) picked.push_back(&records[rng() % records.size()]);
        for (size_t i = 0; i < 200; ++i) warm_picked.push_back(&records[rng() % records.size()]);
        std::vector<std::string> clean, typo, warm;
        for (const Record* r : picked) {
            clean.push_back(query_text(*r, r->street));
            typo.push_back(query_text(*r, with_typo(r->street, rng)));
        }
        for (const Record* r : warm_picked) warm.push_back(query_text(*r, with_typo(r->street, rng)));

        run(**idx, warm, warm_picked);  // page cache, branch predictors
        const Timing c = run(**idx, clean, picked);
        const Timing t = run(**idx, typo, picked);
        const double base = baseline_ns(records, clean);
        const bool ok = c.median_us <= kCleanTargetUs && t.median_us <= kTypoTargetUs;
        all_ok = all_ok && ok;

        std::printf("%s: %zu houses, %zu streets, %zu communes (sheet built in %.1f s)\n", f.path, spec.streets.empty() ? 0 : [&] {
            size_t n = 0;
            for (const auto& s : spec.streets) n += s.houses.size();
            return n;
        }(), (*idx)->street_count(), (*idx)->commune_count(), build_s);
        std::printf("  clean: median %7.1f us  p99 %7.1f us  (target %3.0f us: %s)  first hit house <= 50 m: %5.1f %%\n",
                    c.median_us, c.p99_us, kCleanTargetUs, c.median_us <= kCleanTargetUs ? "OK" : "MISSED",
                    c.house_near);
        std::printf("  typo:  median %7.1f us  p99 %7.1f us  (target %3.0f us: %s)  first hit house <= 50 m: %5.1f %%\n",
                    t.median_us, t.p99_us, kTypoTargetUs, t.median_us <= kTypoTargetUs ? "OK" : "MISSED",
                    t.house_near);
        std::printf("  baseline: unordered_map lookup of the normalised address %.0f ns; median clean/baseline %.0fx, "
                    "typo/baseline %.0fx\n",
                    base, c.median_us * 1000 / base, t.median_us * 1000 / base);
        std::printf("  e.g. %s  |  %s\n", clean[0].c_str(), typo[0].c_str());
        std::fflush(stdout);
    }
    return all_ok ? 0 : 2;
}
