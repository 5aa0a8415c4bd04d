// The German flow of the dispatcher: every German reading of a query
// (de::query_variants) searched by the query driver with what the raw query
// says about its postcode, locality and street, the best result kept by a
// fixed quality order, and the hits tagged with the rewrites that found them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "de/de.hpp"
#include "index/fst/map.hpp"
#include "norm/norm.hpp"
#include "query/cascade/driver.hpp"
#include "query/country/de_flow.hpp"
#include "query/country/dispatch.hpp"
#include "query/keys.hpp"
#include "query/search/communes.hpp"
#include "query/search/hits.hpp"

namespace tarnwik::query {
namespace {

using Hits = std::vector<HitWithFeatures>;
using de::Effect;

constexpr FixedText kDeferredLocalityDrop = "__deferred_locality_drop";
constexpr std::string_view kLudwigshafen = "ludwigshafen am rhein";
// A variant's hits are compared after the cut to k1 and, when it names a
// locality, searched for at least this many so that the locality filter has
// hits of the right town to keep.
constexpr size_t kLocalityHits = 20;
// With a street-locality qualifier reading the comparison sees five hits.
constexpr size_t kQualifierHits = 5;

bool slot(const HitWithFeatures& h, MatchFlags::Slot s) { return h.second[s] > 0.5f; }

bool has_flag(const Hit& h, std::string_view flag) {
    return std::find(h.flags.begin(), h.flags.end(), flag) != h.flags.end();
}

bool has_effect(const std::vector<Effect>& effects, Effect e) {
    return std::find(effects.begin(), effects.end(), e) != effects.end();
}

std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start <= s.size();) {
        const size_t end = std::min(s.find(' ', start), s.size());
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string join(std::span<const std::string_view> words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += words[i];
    }
    return out;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int precision_rank(std::string_view p) {
    if (p == "house") return 4;
    if (p == "interp") return 3;
    if (p == "near") return 2;
    if (p == "street") return 1;
    return 0;
}

MatchFlags flags_of(const HitWithFeatures& h) {
    MatchFlags f;
    for (size_t i = 0; i < h.second.size(); ++i) f.slot[i] = h.second[i] > 0.5f;
    return f;
}

// Compared lexicographically, greater is better.
using Quality = std::tuple<int, int, int, float>;

Quality quality_of(const Hits& hits) {
    const HitWithFeatures& top = hits.front();
    const int q = has_flag(top.first, kDeferredLocalityDrop) ? INT_MIN : match_quality(flags_of(top));
    return {q, precision_rank(top.first.precision), has_flag(top.first, "dropped_suffix") ? 0 : 1, top.first.score};
}

// The street the raw query names when it is written "street house" without
// a comma: the street key of the words before the house token.
// `key` is the query's prepared key.
std::optional<std::string> street_hint(std::string_view text, std::string_view key) {
    if (text.find(',') != std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> tokens = split_spaces(key);
    if (tokens.size() < 2) return std::nullopt;
    size_t house = tokens.size() - 1;
    if (tokens[house].size() == 1 && ascii_letter(tokens[house][0])) --house;
    const std::string_view h = tokens[house];
    size_t digits = 0;
    while (digits < h.size() && ascii_digit(h[digits])) ++digits;
    if (digits < 1 || digits > 4 || !std::all_of(h.begin() + digits, h.end(), ascii_letter)) return std::nullopt;
    if (house == 0) return std::nullopt;
    for (size_t i = 0; i < house; ++i)
        if (std::any_of(tokens[i].begin(), tokens[i].end(), ascii_digit)) return std::nullopt;
    return street_key(join(std::span(tokens).first(house)));
}

struct PostalHints {
    std::optional<std::string> locality;
    std::optional<uint32_t> postcode;
};

// The locality written after the last five-digit postcode of the
// normalised query.
PostalHints postal_hints(std::string_view normalized) {
    const std::vector<std::string_view> tokens = split_spaces(normalized);
    for (size_t i = tokens.size(); i-- > 0;) {
        const std::string_view t = tokens[i];
        if (t.size() != 5 || !std::all_of(t.begin(), t.end(), ascii_digit)) continue;
        if (i + 1 == tokens.size()) return {};
        uint32_t value = 0;
        for (char c : t) value = value * 10 + static_cast<uint32_t>(c - '0');
        return {join(std::span(tokens).subspan(i + 1)), value};
    }
    return {};
}

// How a result ranks in the abbreviation guard: near 1, interp 2, house 3.
int guard_rank(std::string_view p) {
    if (p == "near") return 1;
    if (p == "interp") return 2;
    if (p == "house") return 3;
    return 0;
}

// A result found through an abbreviation is taken over the best one only
// where it does not lose what the best had.
bool abbreviation_guard_passes(const HitWithFeatures& cur, const HitWithFeatures& best,
                               const std::optional<std::string>& locality_hint) {
    using S = MatchFlags::Slot;
    if (has_flag(cur.first, "dropped_prefix"))
        return slot(cur, S::street_exact) && slot(cur, S::house_rep) &&
               (slot(cur, S::commune_exact) || slot(cur, S::pc_exact));
    const bool applies = !slot(cur, S::commune_exact) && !slot(best, S::commune_exact) &&
                         slot(cur, S::commune_prefix) && !slot(best, S::commune_prefix);
    if (!applies) return true;
    const int rc = guard_rank(cur.first.precision), rb = guard_rank(best.first.precision);
    bool not_worse = rc >= rb, better = rc > rb;
    for (S s : {S::house_rep, S::street_exact, S::pc_exact}) {
        if (slot(best, s) && !slot(cur, s)) not_worse = false;
        if (slot(cur, s) && !slot(best, s)) better = true;
    }
    if (better) return not_worse;
    return slot(cur, S::street_exact) && slot(cur, S::house_rep) && locality_hint && not_worse &&
           de::de_retained_locality_score(*locality_hint, cur.first.commune) >
               de::de_retained_locality_score(*locality_hint, best.first.commune);
}

// The greatest quality key any result of this query can reach, when a
// search can be seen to be unable to beat it: a house on the exact street in
// the exact commune with the requested house (and, when some reading of the
// query holds a run of four or more digits that a search could read as a
// postcode, in the exact postcode), with the greatest score the sheet's
// scoring allows. Nothing when the score has no bound (a rank model with a
// weight that is not a number).
std::optional<Quality> best_possible(const Index& index, const std::vector<de::DeQueryVariant>& variants) {
    const bool postcode = std::any_of(variants.begin(), variants.end(), [](const de::DeQueryVariant& v) {
        size_t run = 0;
        for (char c : v.text)
            if ((run = ascii_digit(c) ? run + 1 : 0) >= 4) return true;
        return false;
    });
    MatchFlags f;
    for (MatchFlags::Slot s : {MatchFlags::street_exact, MatchFlags::commune_exact, MatchFlags::house_rep}) f.set(s);
    f.set(MatchFlags::pc_exact, postcode);
    float score = static_cast<float>(match_quality(f));
    if (const RankModel* model = index.rank_model()) {
        // Summed as a hit's score is, in feature order: the sum over the
        // positive weights is the greatest any set of features gives.
        score = model->bias;
        if (!std::isfinite(score)) return std::nullopt;
        for (size_t i = 0; i < model->weights.size(); ++i) {
            const float w = model->weights[i];
            if (!std::isfinite(w)) return std::nullopt;
            const bool needs_postcode = i == MatchFlags::pc_exact || i == MatchFlags::pc_dept;
            if (w > 0 && (postcode || !needs_postcode)) score += w;
        }
    }
    return Quality{match_quality(f), precision_rank("house"), 1, score + 1.0f};
}

struct Tried {
    std::string key;
    std::vector<Effect> effects;
    std::optional<std::string> locality;
};

// The driver's answer for a text is settled by the text's driver key (only
// its last step reads the raw text), so German readings that differ only in
// case or punctuation, and the overlapping readings that one query's postal
// retry and city tail hand the dispatcher, are searched once.
struct DriverCall {
    std::string key;
    size_t k;
    DriverHints hints;
    bool operator==(const DriverCall&) const = default;
};

}  // namespace

struct DeDriverMemo {
    std::vector<std::pair<DriverCall, std::optional<Hits>>> calls;
    // The trailing-locality answers, by driver key and the text's trailing
    // field keys: readings that differ only in case or punctuation inside a
    // field share them.
    std::vector<std::pair<std::pair<std::string, std::vector<std::string>>, Hits>> tails;
};

namespace {

// The per-thread cache of driver answers, while a DeDriverMemoScope is open.
thread_local DeDriverMemo* DE_DRIVER_MEMO = nullptr;

// A private memo when no scope is open, so a variant list shares its keys.
// `prepared` is the text's prepared key.
Hits driver(const Index& index, std::string_view text, std::string_view prepared, size_t k, const DriverHints& hints,
            DeDriverMemo& own, DeFlowCounts* counts) {
    DeDriverMemo& memo = DE_DRIVER_MEMO ? *DE_DRIVER_MEMO : own;
    DriverCall call{expand_city_aliases(index, prepared), k, hints};
    const auto found = std::find_if(memo.calls.begin(), memo.calls.end(),
                                    [&](const auto& entry) { return entry.first == call; });
    std::optional<Hits> hits;
    if (found != memo.calls.end()) {
        hits = found->second;
    } else {
        if (counts) ++counts->searches;
        hits = query_feats_d_key(index, call.key, k, false, hints);
        memo.calls.emplace_back(call, hits);
    }
    if (hits) return std::move(*hits);
    std::pair<std::string, std::vector<std::string>> tail{std::move(call.key), trailing_field_keys(text)};
    for (const auto& [t, tail_hits] : memo.tails)
        if (t == tail) return tail_hits;
    Hits tail_hits = query_feats_d_tail(index, text, tail.first);
    memo.tails.emplace_back(std::move(tail), tail_hits);
    return tail_hits;
}

}  // namespace

DeDriverMemoScope::DeDriverMemoScope() {
    if (DE_DRIVER_MEMO) return;
    memo_ = std::make_unique<DeDriverMemo>();
    DE_DRIVER_MEMO = memo_.get();
}

DeDriverMemoScope::~DeDriverMemoScope() {
    if (memo_) DE_DRIVER_MEMO = nullptr;
}

void annotate_de_effects(std::vector<HitWithFeatures>& hits, std::span<const Effect> effects) {
    for (HitWithFeatures& h : hits)
        for (Effect e : effects)
            for (std::string_view flag : de::effect_flags(e))
                if (!has_flag(h.first, flag)) h.first.flags.push_back(flag);
}

bool de_ludwigshafen_agrees(const HitWithFeatures& h, const de::DeStrictSourceStreetTypoSpec& spec) {
    using S = MatchFlags::Slot;
    return h.first.precision == "house" && slot(h, S::street_exact) && slot(h, S::house_rep) &&
           (slot(h, S::pc_exact) || slot(h, S::pc_dept) || h.first.postcode.empty()) &&
           de::de_product_normalize_street(h.first.street) == spec.street &&
           de::de_product_normalize_text(h.first.commune) == kLudwigshafen &&
           h.first.housenumber == std::to_string(spec.house);
}

std::vector<HitWithFeatures> query_feats_de(const Index& index, std::string_view text, size_t k) {
    return query_feats_de(index, text, k, nullptr);
}

std::vector<HitWithFeatures> query_feats_de(const Index& index, std::string_view text, size_t k,
                                            DeFlowCounts* counts) {
    using S = MatchFlags::Slot;

    // Set-up: what the raw query says, before any search.
    de::DeQueryReading reading = de::read_query(text);
    const std::string raw_key = prepared_query_key(text);
    DriverHints hints;
    hints.street = street_hint(text, raw_key);
    const size_t k1 = de::de_street_locality_qualifier_spec(text) ? std::max(k, kQualifierHits) : k;
    PostalHints postal = postal_hints(reading.normalized);
    hints.locality = std::move(postal.locality);
    hints.postcode = postal.postcode;
    const auto parenthetical = de::parenthetical_subaddress_raw(text);
    const std::optional<std::string_view> frankfurt = de::frankfurt_qualifier(text);
    hints.postal_tail = reading.postal_tail_eligible;
    const std::vector<de::DeQueryVariant>& variants = reading.variants;
    if (counts) counts->variants += variants.size();
    const de::DeQueryVariant* official = nullptr;
    std::optional<std::string> requested;
    bool some_locality = false;
    for (const de::DeQueryVariant& v : variants) {
        if (!official && v.locality && has_effect(v.effects, Effect::OfficialCommuneAlias)) official = &v;
        if (!requested && v.locality) requested = v.locality;
        some_locality = some_locality || v.locality.has_value();
    }
    if (frankfurt) requested = std::string(*frankfurt);
    const size_t k2 = requested ? std::max(kLocalityHits, k1) : k1;
    const std::optional<Effect> extra_effect = official        ? std::optional(Effect::OfficialCommuneAlias)
                                               : some_locality ? std::optional(Effect::CityAlias)
                                                               : std::nullopt;
    std::optional<de::DeStrictSourceStreetTypoSpec> ludwigshafen_spec;
    if (official && requested == kLudwigshafen) ludwigshafen_spec = de::de_strict_source_street_typo_spec(text);

    // The names a hit's commune may have to be in the requested locality. A
    // locality that is an alias of a commune (a city alias of the rules, a
    // spelling the builder filed beside the commune's name) names that
    // commune too, whose hits show its own name: a hit there is in the
    // locality asked for.
    std::vector<std::string> in_locality;
    if (requested) {
        in_locality.push_back(*requested);
        for (uint32_t id : communes_by_name_raw(index, *requested))
            in_locality.push_back(norm::normalize(index.commune_name(id)));
    }
    const auto outside_locality = [&](const HitWithFeatures& h) {
        return std::find(in_locality.begin(), in_locality.end(), norm::normalize(h.first.commune)) ==
               in_locality.end();
    };

    // Main loop: every variant in turn. Once the best result has the greatest
    // quality any search of this query can reach, no later one can replace
    // it (ties replace only a result that dropped leading words), and the
    // rest of the list is not searched.
    const std::optional<Quality> ceiling = best_possible(index, variants);
    std::vector<Tried> tried;
    DeDriverMemo own_memo;
    std::optional<Hits> best;
    std::optional<Quality> best_quality;
    for (const de::DeQueryVariant& v : variants) {
        if (best && ceiling && *best_quality >= *ceiling && !has_flag(best->front().first, "dropped_prefix")) break;
        if (v.locality && !index.communes_fst().get(*v.locality)) continue;
        const std::string key = v.text == text ? raw_key : prepared_query_key(v.text);
        const bool seen = std::any_of(tried.begin(), tried.end(), [&](const Tried& t) {
            return t.key == key && t.effects == v.effects && t.locality == v.locality;
        });
        if (seen) continue;

        Hits hits = driver(index, v.text, key, k2, hints, own_memo, counts);
        if (!hits.empty() && hits.front().first.precision != "city")
            tried.push_back({key, v.effects, v.locality});

        if (has_effect(v.effects, Effect::Postcode))
            std::erase_if(hits, [](const HitWithFeatures& h) { return !slot(h, S::pc_exact); });
        if (requested) std::erase_if(hits, outside_locality);

        if (official) {
            if (requested == kLudwigshafen) {
                if (!ludwigshafen_spec || ludwigshafen_spec->locality != "ludwigshafen rhein" || hits.size() >= 20)
                    continue;
                std::optional<size_t> agreeing;
                size_t count = 0;
                for (size_t i = 0; i < hits.size(); ++i)
                    if (de_ludwigshafen_agrees(hits[i], *ludwigshafen_spec)) {
                        agreeing = i;
                        ++count;
                    }
                if (count != 1) continue;
                std::rotate(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(*agreeing),
                            hits.begin() + static_cast<std::ptrdiff_t>(*agreeing) + 1);
            } else if (hits.empty() || hits.front().first.precision != "house" ||
                       !has_flag(hits.front().first, "street_exact") || !has_flag(hits.front().first, "house_rep")) {
                continue;
            }
        }
        if (hits.size() > k1) hits.resize(k1);

        if (has_effect(v.effects, Effect::ParentheticalSubaddress)) {
            const bool pass = !best && parenthetical && !hits.empty() && hits.front().first.precision == "house" &&
                              slot(hits.front(), S::street_exact) && slot(hits.front(), S::house_rep) &&
                              de::de_commune_core(hits.front().first.commune) == parenthetical->second;
            if (!pass) continue;
        }
        if (hits.empty()) continue;
        const Quality q = quality_of(hits);

        if (has_effect(v.effects, Effect::Abbrev) && best && !best->empty() &&
            !abbreviation_guard_passes(hits.front(), best->front(), hints.locality))
            continue;
        if (has_effect(v.effects, Effect::Postcode) && best &&
            precision_rank(best->front().first.precision) > precision_rank(hits.front().first.precision))
            continue;

        bool replace = !best;
        if (best) {
            if (q > *best_quality) {
                replace = true;
            } else if (q == *best_quality) {
                const Hit& c = hits.front().first;
                const Hit& b = best->front().first;
                replace = has_effect(v.effects, Effect::RecipientPrefix) && !has_flag(c, "dropped_prefix") &&
                          has_flag(b, "dropped_prefix") && slot(hits.front(), S::street_exact) &&
                          slot(hits.front(), S::house_rep) && slot(best->front(), S::street_exact) &&
                          slot(best->front(), S::house_rep);
            }
        }
        if (!replace) continue;
        std::vector<Effect> effects = v.effects;
        if (extra_effect && !has_effect(effects, *extra_effect)) effects.push_back(*extra_effect);
        annotate_de_effects(hits, effects);
        best = std::move(hits);
        best_quality = q;
    }

    Hits out = best ? std::move(*best) : Hits{};
    if (frankfurt)
        for (HitWithFeatures& h : out)
            if (!has_flag(h.first, "de_frankfurt")) h.first.flags.push_back("de_frankfurt");
    if (out.size() > k) out.resize(k);
    return out;
}

}  // namespace tarnwik::query
