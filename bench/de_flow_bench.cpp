// The German flow per query class, one core (thread CPU time). Reads lines
// "CLASS<TAB>QUERY" from standard input and answers each query through the
// whole cascade (index_query, k=1) on the sheet given, then once more
// through the German flow alone, counting its readings and the driver
// searches it ran. Prints one line per class:
//
//   CLASS queries=N per_s=Q readings=R searches=S us_per_search=T
//
// where R and S are means per query and T is the German flow's time over
// its searches.
//
//   de_flow_bench SHEET < queries.tsv
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "index/index.hpp"
#include "query/cascade/cascade.hpp"
#include "query/country/de_flow.hpp"
#include "rules/rules.hpp"

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwik;
    if (argc != 2) {
        std::fprintf(stderr, "usage: de_flow_bench SHEET < queries.tsv\n");
        return 2;
    }
    auto index = Index::open(argv[1]);
    if (!index) {
        std::fprintf(stderr, "%s\n", index.error().message.c_str());
        return 1;
    }
    std::map<std::string, std::vector<std::string>> classes;
    std::vector<std::string> order;
    for (std::string line; std::getline(std::cin, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string cls = line.substr(0, tab);
        if (!classes.contains(cls)) order.push_back(cls);
        classes[cls].push_back(line.substr(tab + 1));
    }
    for (const std::string& cls : order) {
        const std::vector<std::string>& queries = classes[cls];
        for (size_t i = 0; i < std::min<size_t>(queries.size(), 50); ++i) query::index_query(**index, queries[i], 1);
        // Whole queries, as a caller sees them: at least a second of them.
        size_t asked = 0;
        const double start = thread_seconds();
        double spent = 0;
        while (spent < 1.0) {
            for (const std::string& q : queries) query::index_query(**index, q, 1);
            asked += queries.size();
            spent = thread_seconds() - start;
        }
        // The German flow alone, counted.
        query::DeFlowCounts counts;
        const rules::ScopedCurrent scope((*index)->rules());
        const double flow_start = thread_seconds();
        for (const std::string& q : queries) {
            query::DeDriverMemoScope memo;
            query::query_feats_de(**index, q, 1, &counts);
        }
        const double flow = thread_seconds() - flow_start;
        const double n = static_cast<double>(queries.size());
        const size_t runs = counts.searches + counts.probes + counts.shallow_probes;
        std::printf(
            "%s queries=%zu per_s=%.0f readings=%.2f shallow_probes=%.2f probes=%.2f searches=%.2f us_per_run=%.1f\n",
            cls.c_str(), queries.size(), static_cast<double>(asked) / spent, static_cast<double>(counts.variants) / n,
            static_cast<double>(counts.shallow_probes) / n, static_cast<double>(counts.probes) / n,
            static_cast<double>(counts.searches) / n, runs ? flow * 1e6 / static_cast<double>(runs) : 0.0);
    }
    return 0;
}
