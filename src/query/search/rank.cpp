/*
 * Orders street candidates and scored hits. order_candidates works out each candidate's quality
 * and commune prominence once, sorts those keyed copies and writes them back in order. order_hits
 * sorts a permutation of indices with compare_hits, then moves the hits and their distances
 * through it together, so ref_km stays aligned with its hit.
 */
#include "query/search/rank.hpp"

#include <numeric>

#include "query/search/hypotheses.hpp"

namespace tarnwik::query {

namespace {

// Higher first: negative when a is higher. NaN compares as a tie.
template <class T>
int higher_first(T a, T b) {
    if (a > b) return -1;
    if (b > a) return 1;
    return 0;
}

template <class T>
int lower_first(T a, T b) {
    // Negating swaps the sign: lower_first(3, 5) is -higher_first(3, 5) = -1, so the 3 goes first.
    return -higher_first(a, b);
}

std::optional<uint32_t> nonzero_postcode(std::string_view text) {
    const std::optional<uint32_t> v = parse_u32_decimal(text);
    // A parsed 0 counts as no postcode, so such a hit is never ranked by postcode.
    if (!v || *v == 0) return std::nullopt;
    return v;
}

// Subtracting the smaller value avoids unsigned wraparound: distance(75001, 75010) = 9.
uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

uint32_t street_commune_prominence(const Index& index, uint32_t street_id) {
    if (street_id >= index.street_count()) return 0;
    const uint32_t commune = index.street(street_id).commune_id;
    if (commune >= index.commune_count()) return 0;
    return index.commune(commune).prominence;
}

void order_candidates(const Index& index, std::vector<Candidate>& candidates) {
    struct Keyed {
        int quality;
        uint32_t prominence;
        Candidate c;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(candidates.size());
    // Both keys are computed once per candidate rather than on every comparison.
    for (Candidate& c : candidates)
        keyed.push_back({match_quality(c.second), street_commune_prominence(index, c.first), std::move(c)});
    stable_sort_by(keyed, [](const Keyed& a, const Keyed& b) {
        if (a.quality != b.quality) return a.quality > b.quality;
        if (a.prominence != b.prominence) return a.prominence > b.prominence;
        return a.c.first < b.c.first;
    });
    for (size_t i = 0; i < keyed.size(); ++i) candidates[i] = std::move(keyed[i].c);
}

int compare_hits(const ScoredHit& a, double a_km, const ScoredHit& b, double b_km, const HitOrderQuery& q) {
    if (int c = higher_first(a.hit.score, b.hit.score)) return c;
    if (int c = higher_first(a.best_token_similarity, b.best_token_similarity)) return c;
    if (q.postcode_given) {
        const auto pa = nonzero_postcode(a.hit.postcode), pb = nonzero_postcode(b.hit.postcode);
        // If either hit lacks a usable postcode, this criterion is skipped and house distance
        // decides next.
        if (pa && pb) {
            // With query 75011, a hit at 75010 (distance 1) goes before one at 75020 (distance 9).
            if (int c = lower_first(distance(*pa, q.postcode_value), distance(*pb, q.postcode_value))) return c;
        }
    }
    if (int c = lower_first(a.house_distance, b.house_distance)) return c;
    if (int c = lower_first(a_km, b_km)) return c;
    return higher_first(a.commune_prominence, b.commune_prominence);
}

void order_hits(std::vector<ScoredHit>& hits, std::vector<double>& ref_km, const HitOrderQuery& q) {
    std::vector<size_t> order(hits.size());
    std::iota(order.begin(), order.end(), size_t{0});
    auto km = [&](size_t i) { return i < ref_km.size() ? ref_km[i] : 0.0; };
    // Sorting indices leaves hits and ref_km untouched until the final order is known.
    stable_sort_by(order, [&](size_t a, size_t b) { return compare_hits(hits[a], km(a), hits[b], km(b), q) < 0; });

    std::vector<ScoredHit> sorted_hits;
    std::vector<double> sorted_km;
    sorted_hits.reserve(hits.size());
    sorted_km.reserve(hits.size());
    for (size_t i : order) {
        sorted_hits.push_back(std::move(hits[i]));
        sorted_km.push_back(km(i));
    }
    hits = std::move(sorted_hits);
    ref_km = std::move(sorted_km);
}

}  // namespace tarnwik::query
