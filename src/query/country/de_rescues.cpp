/*
 * Implements the German postcode-and-house rescue and two checks on a best list. The rescue
 * searches each German variant of the rescue text once, with one lookup budget and one seen set
 * for all variants. It keeps hits with an exact street, exact postcode, a represented house and a
 * fitting commune, and collapses them to one candidate per street id. Only a single surviving
 * candidate becomes an answer. The compact pair rescue feeds its parsed spec into this rescue. The
 * two predicates look only at the top hit of a best list.
 */
#include "query/country/de_rescues.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "norm/norm.hpp"
#include "query/country/de_flow.hpp"
#include "query/keys.hpp"
#include "query/country/hit_checks.hpp"
#include "query/match_flags.hpp"
#include "query/search/hits.hpp"
#include "query/search/search.hpp"

namespace tarnwik::query {
namespace {

using Hits = std::vector<HitWithFeatures>;
using S = MatchFlags::Slot;

using country::add_flag;
using country::has_flag;
using country::slot;

// Only the numeric prefix of the text is compared, so text with no numeric prefix never equals any
// postcode, not even 0.
bool postcode_is(std::string_view text, uint32_t postcode) {
    const std::optional<uint32_t> p = postcode_numeric_prefix(text);
    return p && *p == postcode;
}

// The Frankfurt the raw query names, else the one the locality's words name.
std::optional<std::string> frankfurt_of(std::string_view raw, std::string_view locality) {
    if (auto q = de::frankfurt_qualifier(raw)) return std::string(*q);
    bool frankfurt = false, oder = false, main = false;
    // Using start <= size visits the last word and also one empty word for an empty locality. find
    // gives npos for the last word and min clamps it, then start = end + 1 passes size and ends
    // the loop. For "frankfurt oder" the words are "frankfurt" and "oder", which gives "frankfurt
    // oder".
    for (size_t start = 0; start <= locality.size();) {
        const size_t end = std::min(locality.find(' ', start), locality.size());
        const std::string_view w = locality.substr(start, end - start);
        frankfurt = frankfurt || w == "frankfurt";
        oder = oder || w == "oder";
        main = main || w == "main";
        start = end + 1;
    }
    // Oder is tested before Main, so a locality with both words gives "frankfurt oder".
    if (frankfurt && oder) return "frankfurt oder";
    if (frankfurt && main) return "frankfurt am main";
    return std::nullopt;
}

// The street id comes from the search, so hits from different variants on the same street can be
// compared.
struct Candidate {
    HitWithFeatures hit;
    uint32_t street_id;
};

// Coordinates and features are not compared, so the same house found through two spellings counts
// as one.
bool same_house(const Hit& a, const Hit& b) {
    return a.precision == b.precision && a.street == b.street && a.housenumber == b.housenumber &&
           a.postcode == b.postcode && a.commune == b.commune;
}

}  // namespace

std::optional<Hits> de_postcode_house_rescue_parsed(const Index& index, std::string_view raw,
                                                    std::string_view rescue_text, uint32_t postcode,
                                                    std::string_view locality, size_t k,
                                                    std::optional<de::Effect> effect,
                                                    std::span<const uint32_t> extra_houses,
                                                    bool skip_locality_check) {
    const std::optional<std::string> fq = frankfurt_of(raw, locality);
    // required views fq, which lives until the function returns, so the view stays valid.
    const std::optional<std::string_view> required =
        fq ? std::optional<std::string_view>(*fq) : std::nullopt;
    // The check is skipped only when asked and no Frankfurt is named; a named Frankfurt always
    // forces it.
    const bool check_locality = !(skip_locality_check && !fq);
    auto score = [&](const Hit& h) { return de::de_postcode_house_locality_score(locality, required, postcode, h.commune); };

    // One budget and one set of searched spellings for the whole rescue.
    std::unordered_set<std::string> searched;
    uint64_t budget = kRescueLookups;
    SeenVariants seen;
    std::vector<Candidate> candidates;
    for (const de::DeQueryVariant& v : de::query_variants(rescue_text)) {
        // The search reads prepared text: the variant's prepared key, so that
        // capitals and punctuation of a typed query do not keep it from
        // finding its street.
        const std::string key = prepared_query_key(v.text);
        // Variants with the same prepared key are searched once, and the effects of the later
        // variant are not applied.
        if (!searched.insert(key).second) continue;
        bool abort = false;
        // At least 20 hits are requested even for a small k, so the filters below have enough to
        // choose from.
        std::vector<ScoredHit> found = query_feats_prepared_internal(
            index, key, std::max<size_t>(20, k), nullptr, true, SearchShared{extra_houses, budget, seen}, abort,
            std::nullopt);
        // An aborted search ends the whole rescue with nothing and discards the candidates already
        // found.
        if (abort) return std::nullopt;

        std::vector<de::Effect> effects = v.effects;
        // The caller's effect is added once when the variant lacks it, so its flags are set too.
        if (effect && std::find(effects.begin(), effects.end(), *effect) == effects.end()) effects.push_back(*effect);
        for (ScoredHit& s : found) {
            HitWithFeatures h{std::move(s.hit), s.features};
            // A variant that carries a locality keeps only hits whose normalized commune equals
            // it.
            if (v.locality && norm::normalize(h.first.commune) != *v.locality) continue;
            if (!slot(h, S::street_exact) || !slot(h, S::pc_exact) || !slot(h, S::house_rep)) continue;
            if (!postcode_is(h.first.postcode, postcode)) continue;
            if (check_locality && score(h.first) == 0) continue;
            for (de::Effect e : effects)
                for (std::string_view flag : de::effect_flags(e)) add_flag(h.first, flag);

            // The first hit per street is kept; a later hit on that street for a different house
            // aborts the rescue.
            const auto same_street = std::find_if(candidates.begin(), candidates.end(),
                                                  [&](const Candidate& c) { return c.street_id == s.street_id; });
            if (same_street == candidates.end()) {
                candidates.push_back({std::move(h), s.street_id});
            } else if (!same_house(same_street->hit.first, h.first)) {
                return std::nullopt;  // one street, two answers
            }
        }
    }

    // With the check on, hits scoring 0 were already dropped, so best is 0 only when there are no
    // candidates. For scores 2, 2 and 1, the two candidates scoring 2 stay and the size check
    // below then gives nothing.
    if (!effect && check_locality) {
        uint8_t best = 0;
        for (const Candidate& c : candidates) best = std::max(best, score(c.hit.first));
        if (best == 0) return std::nullopt;
        std::erase_if(candidates, [&](const Candidate& c) { return score(c.hit.first) != best; });
    }
    // With an effect or a skipped check, no commune filtering happens, so houses on two different
    // streets give nothing.
    if (candidates.size() != 1) return std::nullopt;
    Hit& hit = candidates.front().hit.first;
    add_flag(hit, "de_postcode_house");
    if (effect) add_flag(hit, "de_house_left_endpoint");
    if (!extra_houses.empty()) add_flag(hit, "de_house_set_exact");
    return Hits{std::move(candidates.front().hit)};
}

std::optional<Hits> de_compact_house_pair_left_rescue(const Index& index, std::string_view raw, size_t k) {
    const std::optional<de::DeCompactHousePairSpec> spec = de::de_compact_house_pair_spec(raw);
    if (!spec) return std::nullopt;
    // "5/7" is as often a flat as a pair of houses.
    if (spec->effect == de::Effect::HouseSlash && (spec->left < 10 || spec->right < 10)) return std::nullopt;
    // The raw text is passed so a Frankfurt qualifier is read from it, and the locality check is
    // never skipped here.
    return de_postcode_house_rescue_parsed(index, raw, spec->query, spec->postcode, spec->locality, k, spec->effect,
                                           {}, false);
}

// With typed postcode 10115 and a top exact-street house in 10117, this returns true; the same
// house in 10115 gives false. Any precision other than house, near or interp gives false.
bool de_strict_postcode_house_override_allowed(std::span<const HitWithFeatures> best, uint32_t postcode) {
    if (best.empty()) return false;
    const HitWithFeatures& top = best.front();
    const bool equal = postcode_is(top.first.postcode, postcode);
    if (top.first.precision == "house") return slot(top, S::street_exact) && slot(top, S::house_rep) && !equal;
    if (top.first.precision == "near" || top.first.precision == "interp") return equal || slot(top, S::street_exact);
    return false;
}

bool de_typed_postcode_near_has_locality_evidence(const Index& index, std::span<const HitWithFeatures> best,
                                                  uint32_t postcode, std::string_view locality) {
    if (best.empty()) return false;
    const HitWithFeatures& top = best.front();
    // blocker starts true, so a top hit in a different, non-blank postcode always fails.
    bool blocker = true;
    if (postcode_is(top.first.postcode, postcode)) {
        blocker = false;
    } else if (std::all_of(top.first.postcode.begin(), top.first.postcode.end(),
                           [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); })) {
        // Without a postcode of its own the hit may lie in the typed one:
        // some street of that postcode is in a commune the locality fits.
        const std::span<const DePostcodeStreet> range = index.de_postcode_range(postcode);
        // An empty roster, or one longer than kRescueLookups, leaves blocker true.
        if (!range.empty() && range.size() <= kRescueLookups)
            blocker = std::none_of(range.begin(), range.end(), [&](const DePostcodeStreet& p) {
                // Street ids past the street count count as not fitting.
                if (p.street >= index.street_count()) return false;
                const std::string_view commune = index.commune_name(index.street(p.street).commune_id);
                return de::de_postcode_house_locality_score(locality, std::nullopt, postcode, commune) != 0;
            });
    }
    const bool near = top.first.precision == "near" || top.first.precision == "interp";
    return near && slot(top, S::street_exact) && !blocker &&
           de::de_postcode_house_locality_score(locality, std::nullopt, postcode, top.first.commune) != 0;
}

}  // namespace tarnwik::query
