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
#include "query/country/hit_checks.hpp"
#include "query/country/de_overrides.hpp"
#include "query/country/de_rescues.hpp"
#include "query/country/dispatch.hpp"
#include "query/keys.hpp"
#include "query/search/communes.hpp"
#include "query/search/hits.hpp"
#include "util/text.hpp"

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

using country::has_flag;
using country::slot;

bool has_effect(const std::vector<Effect>& effects, Effect e) {
    return std::find(effects.begin(), effects.end(), e) != effects.end();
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

// The quality of a list whose top hit this is.
Quality quality_of(const HitWithFeatures& top) {
    const int q = has_flag(top.first, kDeferredLocalityDrop) ? INT_MIN : match_quality(flags_of(top));
    return {q, precision_rank(top.first.precision), has_flag(top.first, "dropped_suffix") ? 0 : 1, top.first.score};
}

Quality quality_of(const Hits& hits) { return quality_of(hits.front()); }

// The street the raw query names when it is written "street house" without
// a comma: the street key of the words before the house token.
// `key` is the query's prepared key.
std::optional<std::string> street_hint(std::string_view text, std::string_view key) {
    if (text.find(',') != std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> tokens = tarnwik::text::words(key);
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
    const std::vector<std::string_view> tokens = tarnwik::text::words(normalized);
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

// Whether some reading of the query holds a run of four or more digits that
// a search could read as a postcode.
bool may_name_postcode(const std::vector<de::DeQueryVariant>& variants) {
    return std::any_of(variants.begin(), variants.end(), [](const de::DeQueryVariant& v) {
        size_t run = 0;
        for (char c : v.text)
            if ((run = ascii_digit(c) ? run + 1 : 0) >= 4) return true;
        return false;
    });
}

// The greatest quality key a hit of a query can have with the given street
// and commune features: a house with the requested number (and, when the
// query may name a postcode, in the exact postcode), with the greatest score
// the sheet's scoring allows. Nothing when the score has no bound (a rank
// model with a weight that is not a number).
std::optional<Quality> quality_bound(const Index& index, bool postcode, MatchFlags::Slot street,
                                     MatchFlags::Slot commune) {
    MatchFlags f;
    for (MatchFlags::Slot s : {street, commune, MatchFlags::house_rep}) f.set(s);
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
    // A house with the requested number scores one more.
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

// Bounds on the quality of the hits a driver answer can hold: of every hit,
// and of every hit that does not carry "dropped_prefix".
struct Bounds {
    Quality all;
    Quality plain;
};

// What is known of one driver call: its answer (nothing: the trailing
// locality decides), or, from a probe with unknown searches, only bounds.
struct DriverEntry {
    std::optional<std::optional<Hits>> answer;
    std::optional<Bounds> bounds;
    bool shallow_open = false;  // a shallow probe left the answer open
};

}  // namespace

struct DeDriverMemo {
    std::vector<std::pair<DriverCall, DriverEntry>> calls;
    // The trailing-locality answers, by driver key and the text's trailing
    // field keys: readings that differ only in case or punctuation inside a
    // field share them.
    std::vector<std::pair<std::pair<std::string, std::vector<std::string>>, Hits>> tails;
};

namespace {

// The per-thread cache of driver answers, while a DeDriverMemoScope is open.
thread_local DeDriverMemo* DE_DRIVER_MEMO = nullptr;

// A reading's driver answer as the main loop sees it: the hits, or, when
// `bounds` is set, only bounds on their quality.
struct ReadingAnswer {
    Hits hits;
    std::optional<Bounds> bounds;
};

// The driver for the readings of one query: answers from the thread's memo,
// or a private one when no scope is open (so a variant list shares its keys).
class ReadingDriver {
public:
    // `fuzzy_bound`: a bound on hits without an exact street in an exact
    // commune; `ceiling_postcode`: whether the ceiling has an exact postcode.
    ReadingDriver(const Index& index, size_t k, const DriverHints& hints, std::optional<Quality> fuzzy_bound,
                  bool ceiling_postcode, DeFlowCounts* counts)
        : index_(index),
          k_(k),
          hints_(hints),
          fuzzy_bound_(fuzzy_bound),
          ceiling_postcode_(ceiling_postcode),
          counts_(counts) {}

    // The driver's own answer. `prepared` is the text's prepared key.
    Hits answer(std::string_view text, std::string_view prepared) {
        DriverEntry& e = entry(prepared);
        if (!e.answer) {
            if (counts_) ++counts_->searches;
            e.answer = query_feats_d_key(index_, key_, k_, false, hints_);
        }
        return resolved(text, *e.answer);
    }

    // The answer when a probe (the driver with every search stopped after
    // its exact phase, or skipped where it cannot find an exact street in an
    // exact commune) settles it, else bounds. Without a bound on the other
    // hits, the answer.
    ReadingAnswer probe(std::string_view text, std::string_view prepared) {
        if (!fuzzy_bound_) return {answer(text, prepared), std::nullopt};
        DriverEntry& e = entry(prepared);
        if (e.answer) return {resolved(text, *e.answer), std::nullopt};
        if (e.bounds) return {{}, e.bounds};
        if (counts_) ++counts_->probes;
        SearchProbe probe;
        probe.best_only_with_postcode = ceiling_postcode_;
        std::optional<Hits> hits = query_feats_d_key(index_, key_, k_, false, hints_, &probe);
        if (probe.unknown == 0) {
            e.answer = std::move(hits);
            return {resolved(text, *e.answer), std::nullopt};
        }
        // The driver's own answer is the probe's, an alternative, hits
        // without an exact street in an exact commune (from the typo-tolerant
        // phases, or from a skipped search), or hits of a deferred locality
        // drop (whose quality is the least there is).
        Bounds bounds{*fuzzy_bound_, *fuzzy_bound_};
        auto raise = [&](const Hits& list) {
            for (const HitWithFeatures& h : list) {
                bounds.all = std::max(bounds.all, quality_of(h));
                if (!has_flag(h.first, "dropped_prefix")) bounds.plain = std::max(bounds.plain, quality_of(h));
            }
        };
        raise(resolved(text, hits));
        for (const Hits& alternative : probe.alternatives) raise(alternative);
        e.bounds = bounds;
        return {{}, bounds};
    }

    // The answer when the exact phases of the driver's searches up to the
    // first that finds nothing there settle it; else nothing, and nothing is
    // learnt of the reading (a probe of it runs those searches again from
    // the memo).
    std::optional<Hits> shallow_probe(std::string_view text, std::string_view prepared) {
        if (!fuzzy_bound_) return answer(text, prepared);
        DriverEntry& e = entry(prepared);
        if (e.answer) return resolved(text, *e.answer);
        if (e.bounds || e.shallow_open) return std::nullopt;
        if (counts_) ++counts_->shallow_probes;
        SearchProbe probe;
        probe.best_only_with_postcode = ceiling_postcode_;
        probe.shallow = true;
        std::optional<Hits> hits = query_feats_d_key(index_, key_, k_, false, hints_, &probe);
        if (probe.unknown > 0) {
            e.shallow_open = true;
            return std::nullopt;
        }
        e.answer = std::move(hits);
        return resolved(text, *e.answer);
    }

private:
    DriverEntry& entry(std::string_view prepared) {
        DeDriverMemo& memo = DE_DRIVER_MEMO ? *DE_DRIVER_MEMO : own_;
        // A reading is looked up again after a probe or a shallow probe of
        // it; its driver key is worked out once.
        const auto known = std::find_if(driver_keys_.begin(), driver_keys_.end(),
                                        [&](const auto& p) { return p.first == prepared; });
        if (known != driver_keys_.end()) {
            key_ = known->second;
        } else {
            key_ = expand_city_aliases(index_, prepared);
            driver_keys_.emplace_back(std::string(prepared), key_);
        }
        const auto found = std::find_if(memo.calls.begin(), memo.calls.end(), [&](const auto& entry) {
            return entry.first.key == key_ && entry.first.k == k_ && entry.first.hints == hints_;
        });
        if (found != memo.calls.end()) return found->second;
        memo.calls.emplace_back(DriverCall{key_, k_, hints_}, DriverEntry{});
        return memo.calls.back().second;
    }

    // The hits, or the trailing-locality answer of the text.
    Hits resolved(std::string_view text, const std::optional<Hits>& hits) {
        if (hits) return *hits;
        DeDriverMemo& memo = DE_DRIVER_MEMO ? *DE_DRIVER_MEMO : own_;
        std::pair<std::string, std::vector<std::string>> tail{key_, trailing_field_keys(text)};
        for (const auto& [t, tail_hits] : memo.tails)
            if (t == tail) return tail_hits;
        Hits tail_hits = query_feats_d_tail(index_, text, tail.first);
        memo.tails.emplace_back(std::move(tail), tail_hits);
        return tail_hits;
    }

    const Index& index_;
    size_t k_;
    const DriverHints& hints_;
    std::optional<Quality> fuzzy_bound_;
    bool ceiling_postcode_;
    DeFlowCounts* counts_;
    DeDriverMemo own_;
    std::string key_;  // the driver key of the last entry looked up
    std::vector<std::pair<std::string, std::string>> driver_keys_;  // by prepared key
};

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

namespace {

// Five ASCII digits with no digit on either side.
bool five_digit_run(std::string_view text) {
    size_t run = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && ascii_digit(text[i])) {
            ++run;
        } else {
            if (run == 5) return true;
            run = 0;
        }
    }
    return false;
}

// A best answer that is not a house on an exact street with the house in an
// exact postcode.
bool lacks_exact_house(const std::optional<Hits>& best) {
    using S = MatchFlags::Slot;
    if (!best || best->empty()) return true;
    const HitWithFeatures& top = best->front();
    return !slot(top, S::pc_exact) || !slot(top, S::street_exact) || !slot(top, S::house_rep);
}

// The rescues after the reading loop: the comma rescue of each reading, else
// the typed postcode's override of the best answer, then the left number of
// a compact house pair. They run when a reading restored a missing comma,
// when the best answer lacks an exact house, or when it dropped leading words
// of a query whose locality and postcode are a pair of the locality table.
void comma_and_compact_rescues(const Index& index, std::string_view text, size_t k,
                               const std::vector<de::DeQueryVariant>& variants, std::optional<Hits>& best) {
    const bool comma_restored = std::any_of(variants.begin(), variants.end(), [](const de::DeQueryVariant& v) {
        return has_effect(v.effects, Effect::MissingPostcodeComma);
    });
    const bool dropped = best && !best->empty() && has_flag(best->front().first, "dropped_prefix");
    // Reading the raw text for the rescue derives its seeds again: only when
    // it may be needed.
    if (!comma_restored && !lacks_exact_house(best) && !dropped) return;
    const std::optional<de::DeCommaRescueQuery> raw_comma = de::de_comma_postcode_house_rescue_query(text);
    const bool alias_drop =
        dropped && raw_comma && de::de_is_exact_locality_alias_query(raw_comma->locality, raw_comma->postcode);
    if (!comma_restored && !lacks_exact_house(best) && !alias_drop) return;

    if (!de::de_parenthetical_locality_uses_slash_qualifier(text))
        for (const de::DeQueryVariant& v : variants) {
            const std::optional<de::DeCommaRescueQuery> q =
                v.text == text ? raw_comma : de::de_comma_postcode_house_rescue_query(v.text);
            if (!q) continue;
            if (auto rescued = de_postcode_house_rescue_parsed(index, text, q->query, q->postcode, q->locality, k,
                                                               std::nullopt, {}, false)) {
                annotate_de_effects(*rescued, v.effects);
                best = std::move(rescued);
                return;
            }
        }

    // The typed postcode against the best answer.
    const std::span<const HitWithFeatures> current = best ? std::span<const HitWithFeatures>(*best)
                                                          : std::span<const HitWithFeatures>();
    std::optional<Hits> overridden;
    if (raw_comma) {
        if (de_strict_postcode_house_override_allowed(current, raw_comma->postcode)) {
            const bool evidence = de_typed_postcode_near_has_locality_evidence(index, current, raw_comma->postcode,
                                                                               raw_comma->locality);
            overridden = de_postcode_house_rescue_parsed(index, text, raw_comma->query, raw_comma->postcode,
                                                         raw_comma->locality, k, std::nullopt, {}, !evidence);
        }
    } else if (const auto pair = de::de_compact_house_pair_spec(text)) {
        if (de_strict_postcode_house_override_allowed(current, pair->postcode)) {
            const bool evidence =
                de_typed_postcode_near_has_locality_evidence(index, current, pair->postcode, pair->locality);
            const uint32_t right[] = {pair->right};
            overridden = de_postcode_house_rescue_parsed(index, text, pair->query, pair->postcode, pair->locality, k,
                                                         pair->effect, right, !evidence);
        }
    }
    if (overridden) {
        for (HitWithFeatures& h : *overridden)
            if (!has_flag(h.first, "de_exact_postcode_override")) h.first.flags.push_back("de_exact_postcode_override");
        best = std::move(overridden);
    }

    if (lacks_exact_house(best))
        if (auto left = de_compact_house_pair_left_rescue(index, text, k)) best = std::move(left);
}

// The roster overrides after the rescues, merged: each may give an answer
// (or, the qualifier, a hit of the best list to promote); where two would
// act, none does.
// `q` is the qualifier reading of the text, `compound` the audited compound
// fallback's answer for it.
void roster_overrides(const Index& index, std::string_view text,
                      const std::optional<de::DeStreetLocalityQualifierSpec>& q, std::optional<Hits> compound,
                      std::optional<Hits>& best) {
    const std::span<const HitWithFeatures> current = best ? std::span<const HitWithFeatures>(*best)
                                                          : std::span<const HitWithFeatures>();
    const std::optional<de::DeStrictSourceStreetTypoSpec> s =
        q ? de::de_strict_source_street_typo_spec(*q) : std::nullopt;
    const std::optional<size_t> promotion = de_street_locality_qualifier_promotion(q, current);
    std::optional<Hits> typo = de_strict_source_street_typo_override(index, s, current);
    std::optional<Hits> blank;
    if (index.version() >= 7) blank = de_blank_postcode_house_override(index, text, q, current);

    if (typo) {
        if (!compound && !blank && !promotion) best = std::move(typo);
    } else if (compound) {
        if (!blank && !promotion) best = std::move(compound);
    } else if (promotion && !blank) {
        Hits& hits = *best;
        std::rotate(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(*promotion),
                    hits.begin() + static_cast<std::ptrdiff_t>(*promotion) + 1);
        if (!has_flag(hits.front().first, "de_street_locality_qualifier"))
            hits.front().first.flags.push_back("de_street_locality_qualifier");
    } else if (blank && !promotion) {
        best = std::move(blank);
    }
}

}  // namespace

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
    const std::optional<de::DeStreetLocalityQualifierSpec> qualifier = de::de_street_locality_qualifier_spec(text);
    const size_t k1 = qualifier ? std::max(k, kQualifierHits) : k;
    PostalHints postal = postal_hints(reading.normalized);
    hints.locality = std::move(postal.locality);
    hints.postcode = postal.postcode;
    const auto parenthetical = de::parenthetical_subaddress_raw(text);
    const std::optional<std::string_view> frankfurt = de::frankfurt_qualifier(text);
    hints.postal_tail = reading.postal_tail_eligible;
    const std::vector<de::DeQueryVariant>& variants = reading.variants;
    if (counts) counts->variants += variants.size();

    auto finish = [&](std::optional<Hits> best) {
        Hits out = best ? std::move(*best) : Hits{};
        if (frankfurt)
            for (HitWithFeatures& h : out)
                if (!has_flag(h.first, "de_frankfurt")) h.first.flags.push_back("de_frankfurt");
        if (out.size() > k) out.resize(k);
        return out;
    };
    // Every rescue and override reads a five-digit postcode in the query (in
    // its own digits, or in the ASCII ones the normaliser makes of others):
    // without one they all leave the answer as it is.
    const bool overrides = five_digit_run(text) || five_digit_run(reading.normalized);
    std::optional<Hits> compound = overrides ? de_audited_compound_fallback(index, text) : std::nullopt;
    // Without a qualifier reading the other overrides stay silent, and the
    // compound fallback's answer replaces whatever the readings and rescues
    // found (a staircase note in parentheses, an exported record): no
    // reading needs searching.
    if (compound && !qualifier) return finish(std::move(compound));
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

    // Main loop: every variant in turn, in list order.
    //
    // Once the best result has the greatest quality any search of this
    // query can reach (the ceiling), no later one can replace it (ties
    // replace only a result that dropped leading words), and the rest of the
    // list is not searched.
    //
    // A reading is first searched as a probe, which costs only the exact
    // phases of the driver's searches. When the probe leaves the answer
    // open, its bounds often say enough. A reading bounded by the best
    // quality so far cannot replace the best. And a reading whose hits are
    // below the ceiling, or reach it only having dropped leading words, is
    // set aside: should a later reading reach the ceiling, with gates that do
    // not look at the best, it replaces whatever the readings set aside
    // would have made the best (where that may be a tie, only under the
    // recipient-prefix rule). Otherwise the loop goes back to where it set
    // readings aside and searches them in full.
    const bool postcode = may_name_postcode(variants);
    // The ceiling: an exact street in an exact commune. Without both, a hit
    // (from the typo-tolerant phases, or from a search a probe skipped) has
    // at most one point less of match quality.
    // A query without a run of one to four digits in any reading asks for no
    // house (five digits are a postcode): nothing reaches the ceiling, and
    // probes would only repeat the searches.
    const bool house = std::any_of(variants.begin(), variants.end(), [](const de::DeQueryVariant& v) {
        size_t run = 0;
        for (size_t i = 0; i <= v.text.size(); ++i) {
            if (i < v.text.size() && ascii_digit(v.text[i])) {
                ++run;
            } else {
                if (run >= 1 && run <= 4) return true;
                run = 0;
            }
        }
        return false;
    });
    const std::optional<Quality> ceiling =
        house ? quality_bound(index, postcode, S::street_exact, S::commune_exact) : std::nullopt;
    const std::optional<Quality> fuzzy =
        ceiling ? quality_bound(index, postcode, S::street_exact, S::commune_prefix) : std::nullopt;
    ReadingDriver driver(index, k2, hints, fuzzy, postcode, counts);
    struct State {
        std::optional<Hits> best;
        std::optional<Quality> quality;
        std::vector<Tried> tried;
    };
    State state;
    // Where readings were first set aside, and the state there; and whether
    // the best since then may have reached the ceiling with dropped leading
    // words.
    std::optional<std::pair<size_t, State>> aside;
    bool aside_may_tie = false;
    bool may_set_aside = ceiling.has_value();
    auto search_aside_readings = [&](size_t& i) {
        i = aside->first - 1;  // the loop steps to aside->first (wrapping from 0)
        state = std::move(aside->second);
        aside.reset();
        may_set_aside = false;
    };

    // The filters and gates that read only the reading's own hits; nothing
    // when the gate discards the reading.
    auto filtered = [&](const de::DeQueryVariant& v, Hits hits) -> std::optional<Hits> {
        if (has_effect(v.effects, Effect::Postcode))
            std::erase_if(hits, [](const HitWithFeatures& h) { return !slot(h, S::pc_exact); });
        if (requested) std::erase_if(hits, outside_locality);

        if (official) {
            if (requested == kLudwigshafen) {
                if (!ludwigshafen_spec || ludwigshafen_spec->locality != "ludwigshafen rhein" || hits.size() >= 20)
                    return std::nullopt;
                std::optional<size_t> agreeing;
                size_t count = 0;
                for (size_t i = 0; i < hits.size(); ++i)
                    if (de_ludwigshafen_agrees(hits[i], *ludwigshafen_spec)) {
                        agreeing = i;
                        ++count;
                    }
                if (count != 1) return std::nullopt;
                std::rotate(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(*agreeing),
                            hits.begin() + static_cast<std::ptrdiff_t>(*agreeing) + 1);
            } else if (hits.empty() || hits.front().first.precision != "house" ||
                       !has_flag(hits.front().first, "street_exact") || !has_flag(hits.front().first, "house_rep")) {
                return std::nullopt;
            }
        }
        if (hits.size() > k1) hits.resize(k1);
        return hits;
    };
    // Makes the hits the best, tagged with the reading's effects.
    auto adopt = [&](const de::DeQueryVariant& v, Hits hits, const Quality& q) {
        std::vector<Effect> effects = v.effects;
        if (extra_effect && !has_effect(effects, *extra_effect)) effects.push_back(*extra_effect);
        annotate_de_effects(hits, effects);
        state.best = std::move(hits);
        state.quality = q;
    };
    // The gates that read the best so far, and the comparison with it.
    auto compare = [&](const de::DeQueryVariant& v, Hits hits) {
        if (has_effect(v.effects, Effect::ParentheticalSubaddress)) {
            const bool pass = !state.best && parenthetical && !hits.empty() &&
                              hits.front().first.precision == "house" && slot(hits.front(), S::street_exact) &&
                              slot(hits.front(), S::house_rep) &&
                              de::de_commune_core(hits.front().first.commune) == parenthetical->second;
            if (!pass) return;
        }
        if (hits.empty()) return;
        const Quality q = quality_of(hits);
        const std::optional<Hits>& best = state.best;
        if (has_effect(v.effects, Effect::Abbrev) && best && !best->empty() &&
            !abbreviation_guard_passes(hits.front(), best->front(), hints.locality))
            return;
        if (has_effect(v.effects, Effect::Postcode) && best &&
            precision_rank(best->front().first.precision) > precision_rank(hits.front().first.precision))
            return;

        bool replace = !best;
        if (best) {
            if (q > *state.quality) {
                replace = true;
            } else if (q == *state.quality) {
                const Hit& c = hits.front().first;
                const Hit& b = best->front().first;
                replace = has_effect(v.effects, Effect::RecipientPrefix) && !has_flag(c, "dropped_prefix") &&
                          has_flag(b, "dropped_prefix") && slot(hits.front(), S::street_exact) &&
                          slot(hits.front(), S::house_rep) && slot(best->front(), S::street_exact) &&
                          slot(best->front(), S::house_rep);
            }
        }
        if (replace) adopt(v, std::move(hits), q);
    };
    // Whether a reading whose hits are all at most `bound` can replace the
    // best: only by a greater quality, or by an equal one under the
    // recipient-prefix rule.
    auto may_replace = [&](const de::DeQueryVariant& v, const Quality& bound) {
        if (!state.best) return true;
        if (bound > *state.quality) return true;
        return bound == *state.quality && has_effect(v.effects, Effect::RecipientPrefix) &&
               has_flag(state.best->front().first, "dropped_prefix");
    };

    // A reading tied to a locality the sheet has no commune of is passed over.
    auto passed_over = [&](const de::DeQueryVariant& v) {
        return v.locality && !index.communes_fst().get(*v.locality);
    };
    // The prepared key of each reading, once worked out.
    std::vector<std::optional<std::string>> keys(variants.size());
    auto key_of = [&](size_t i) -> const std::string& {
        if (!keys[i]) keys[i] = variants[i].text == text ? raw_key : prepared_query_key(variants[i].text);
        return *keys[i];
    };
    // Whether a reading after the i-th, with another key, may reach the
    // ceiling while the i-th is set aside, and so spare its full search.
    // Readings set aside are searched in full after all unless a later
    // reading's probe answers with a hit at the ceiling; a reading whose
    // main search the exact phase leaves open is never answered by a probe.
    auto later_reading_may_reach_ceiling = [&](size_t i) {
        for (size_t j = i + 1; j < variants.size(); ++j) {
            const de::DeQueryVariant& w = variants[j];
            if (passed_over(w)) continue;
            const std::string& key = key_of(j);
            if (key == key_of(i)) continue;
            const std::optional<Hits> hits = driver.shallow_probe(w.text, key);
            if (hits && std::any_of(hits->begin(), hits->end(),
                                    [&](const HitWithFeatures& h) { return quality_of(h) >= *ceiling; }))
                return true;
        }
        return false;
    };

    for (size_t i = 0;; ++i) {
        if (i == variants.size()) {
            if (!aside) break;
            // No reading reached the ceiling: search the ones set aside.
            search_aside_readings(i);
            continue;
        }
        if (!aside && state.best && ceiling && *state.quality >= *ceiling &&
            !has_flag(state.best->front().first, "dropped_prefix"))
            break;
        const de::DeQueryVariant& v = variants[i];
        if (passed_over(v)) continue;
        const std::string& key = key_of(i);
        const bool seen = std::any_of(state.tried.begin(), state.tried.end(), [&](const Tried& t) {
            return t.key == key && t.effects == v.effects && t.locality == v.locality;
        });
        if (seen) continue;

        // The first reading after readings were searched in full, with no
        // best to compare, is searched in full straight away.
        ReadingAnswer answer;
        if (!aside && !may_set_aside && !state.best) {
            answer.hits = driver.answer(v.text, key);
        } else if (!aside && ceiling && may_replace(v, *fuzzy)) {
            // A probe that leaves the answer open bounds it by no less than
            // the fuzzy bound, which may replace the best: the reading is
            // searched in full, or set aside, which spares its full search
            // only if a later reading reaches the ceiling. Where the first
            // searches leave it open and no later reading may (or readings
            // are no longer set aside), the reading is searched in full at
            // once, as it would be on coming back to it.
            if (std::optional<Hits> hits = driver.shallow_probe(v.text, key)) {
                answer.hits = std::move(*hits);
            } else if (!may_set_aside || !later_reading_may_reach_ceiling(i)) {
                answer.hits = driver.answer(v.text, key);
                may_set_aside = false;
            } else {
                answer = driver.probe(v.text, key);
            }
        } else {
            answer = driver.probe(v.text, key);
        }
        if (answer.bounds) {
            const Bounds& b = *answer.bounds;
            const bool below = b.plain < *ceiling;  // a ceiling is known when there are bounds
            if (!aside && !may_replace(v, b.all)) continue;
            if (below && (aside || may_set_aside)) {
                if (!aside) {
                    aside.emplace(i, state);
                    aside_may_tie = state.best && *state.quality >= *ceiling;
                }
                aside_may_tie = aside_may_tie || b.all >= *ceiling;
                continue;
            }
            if (aside) {
                // A reading that may reach the ceiling after readings set
                // aside: they have to be searched after all.
                search_aside_readings(i);
                continue;
            }
            answer.hits = driver.answer(v.text, key);
        }

        Hits& hits = answer.hits;
        if (!hits.empty() && hits.front().first.precision != "city") state.tried.push_back({key, v.effects, v.locality});
        std::optional<Hits> kept = filtered(v, std::move(hits));
        if (!kept) continue;
        if (!aside) {
            compare(v, std::move(*kept));
            continue;
        }
        // After readings set aside: a result below the ceiling leaves the
        // best as it was, below the ceiling or tied with it having dropped
        // leading words. One at the ceiling replaces that best unless a gate
        // that reads the best applies, or the best may be a tie that the
        // recipient-prefix rule does not break.
        if (kept->empty()) continue;
        const Quality q = quality_of(*kept);
        if (q < *ceiling) continue;
        const HitWithFeatures& top = kept->front();
        const bool breaks_tie = has_effect(v.effects, Effect::RecipientPrefix) &&
                                slot(top, S::street_exact) && slot(top, S::house_rep);
        if (has_flag(top.first, "dropped_prefix") || has_effect(v.effects, Effect::ParentheticalSubaddress) ||
            has_effect(v.effects, Effect::Abbrev) || (aside_may_tie && !breaks_tie)) {
            search_aside_readings(i);
            continue;
        }
        adopt(v, std::move(*kept), q);
        aside.reset();
    }

    std::optional<Hits>& best = state.best;
    if (overrides) {
        if (!(requested == kLudwigshafen && best && !best->empty() &&
              has_flag(best->front().first, "de_official_commune_alias")))
            comma_and_compact_rescues(index, text, k, variants, best);
        roster_overrides(index, text, qualifier, std::move(compound), best);
    }
    return finish(std::move(best));
}

}  // namespace tarnwik::query
