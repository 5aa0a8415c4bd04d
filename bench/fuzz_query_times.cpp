// The time each input of the forward fuzz target takes on a plain release
// build: the target's own code (fuzz/fuzz_query.cpp, with the sheets it
// builds at start-up and the checks it makes) run once per input file, in
// thread CPU time, without libFuzzer's instrumentation. An input is one or
// two forward queries (the selector's "ask twice" bit), so these are the
// worst single calls a caller can meet on odd texts.
//
//   fuzz_query_times [-n SLOWEST] FILE_OR_DIR...
//
// Prints the count, mean, median, 99th and 99.9th percentile and maximum in
// milliseconds, then the slowest inputs with their times.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double quantile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    size_t slowest = 10;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-n" && i + 1 < argc) {
            slowest = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file()) inputs.push_back(e.path());
        } else {
            inputs.emplace_back(arg);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: fuzz_query_times [-n SLOWEST] FILE_OR_DIR...\n");
        return 2;
    }
    std::sort(inputs.begin(), inputs.end());
    // The first input builds the target's sheets: not timed.
    const uint8_t warm[] = {0, 1, 'a'};
    LLVMFuzzerTestOneInput(warm, sizeof warm);

    std::vector<std::pair<double, std::string>> times;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const double start = thread_seconds();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        times.emplace_back((thread_seconds() - start) * 1e3, path.filename().string());
    }
    std::vector<double> ms;
    double total = 0;
    for (const auto& [t, name] : times) {
        ms.push_back(t);
        total += t;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("inputs=%zu mean_ms=%.2f p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f max_ms=%.2f\n", ms.size(),
                total / static_cast<double>(ms.size()), quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 0.999),
                ms.back());
    std::sort(times.begin(), times.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < std::min(slowest, times.size()); ++i)
        std::printf("%9.2f ms  %s\n", times[i].first, times[i].second.c_str());
    return 0;
}
