/*
 * Builds single German house hits for readings that the ranked results miss or rank wrongly: an
 * audited compound, a street-locality qualifier, a typo in a strictly sourced street, and a house
 * whose record has no postcode. Each override first checks the reading and the current top hits.
 * It then scans the postcode's street roster or an index table, with the scan bounded by
 * kOverrideScan. Next it builds the hit through hit_of and checks the built hit again before
 * flagging it. Any ambiguity or failed check returns nullopt, so the caller keeps its own hits.
 */
#include "query/country/de_overrides.hpp"

#include <algorithm>
#include <utility>

#include "norm/norm.hpp"
#include "query/country/hit_checks.hpp"
#include "query/match_flags.hpp"
#include "query/search/communes.hpp"
#include "query/search/hits.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

using Hits = std::vector<HitWithFeatures>;
using S = MatchFlags::Slot;

using country::add_flag;
using country::has_flag;
using country::slot;

using text::scalars;

// The words of a key, as the hit builder compares street names with them.
std::vector<std::u32string> key_words(std::string_view key) {
    // Splits on single spaces and skips the empty pieces that runs of spaces leave, so "am  markt"
    // gives ["am","markt"]. Clamping npos to the size ends the last word, and start then passes
    // the size, which ends the loop.
    std::vector<std::u32string> out;
    for (size_t start = 0; start <= key.size();) {
        const size_t end = std::min(key.find(' ', start), key.size());
        if (end > start) out.push_back(scalars(key.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

std::string street_key_of(const Index& index, const StreetRecord& r) {
    return de::de_product_normalize_street(index.name(r.name_off));
}
std::string locality_key_of(const Index& index, uint32_t commune_id) {
    return de::de_product_normalize_text(index.commune_name(commune_id));
}

// The roster pairs of a postcode, when there are 1 to kOverrideScan of them.
std::optional<std::span<const DePostcodeStreet>> roster_of(const Index& index, uint32_t postcode) {
    const std::span<const DePostcodeStreet> range = index.de_postcode_range(postcode);
    // An empty roster or one longer than kOverrideScan gives nullopt, so callers give up instead
    // of scanning a large postcode.
    if (range.empty() || range.size() > kOverrideScan) return std::nullopt;
    return range;
}

// The exact house (number, suffix) of the street inside the postcode,
// placed with that postcode text.
bool exact_house_there(const Index& index, PostcodeMemo& memo, uint32_t id, const StreetRecord& r, uint32_t number,
                       uint32_t suffix_id, uint32_t postcode, std::string_view postcode_text) {
    // The cached candidate test is a cheap filter that runs before the full find_house lookup.
    if (!index.exact_house_postcode_candidate_cached(memo, id, r, number, suffix_id, postcode)) return false;
    // The found house must be exact, with the same number and suffix, and its postcode text must
    // equal the typed text, so a near house or one in another postcode fails.
    const std::optional<FoundHouse> found = index.find_house(id, r, number, suffix_id, true, postcode);
    return found && found->kind == HouseMatchKind::exact && found->number == number &&
           found->suffix_id == suffix_id && index.postcode_for_house(r, found->postcode_off) == postcode_text;
}

// Sets the given slots, passes the street key's words to make_hit so street-name matching works
// against them, and pairs the hit with its features.
HitWithFeatures hit_of(const Index& index, uint32_t id, std::initializer_list<S> slots, uint32_t number,
                       uint32_t suffix_id, std::optional<uint32_t> postcode, std::string_view street_key) {
    MatchFlags f;
    for (S s : slots) f.set(s);
    const std::vector<std::u32string> words = key_words(street_key);
    ScoredHit h = make_hit(index, id, f, true, number, suffix_id, postcode.has_value(), postcode.value_or(0), words);
    return {std::move(h.hit), h.features};
}

}  // namespace

// ---- the audited compound fallback ----------------------------------------

std::optional<Hits> de_audited_compound_fallback(const Index& index, std::string_view raw) {
    const std::vector<de::DeAuditedCompoundSpec> readings = de::de_audited_compound_readings(raw);
    // Zero readings or several readings are both treated as no answer.
    if (readings.size() != 1) return std::nullopt;
    const de::DeAuditedCompoundSpec& spec = readings.front();
    const std::optional<std::vector<std::string>> keys = de::de_audited_street_keys(spec);
    if (!keys) return std::nullopt;
    // The commune map is keyed in the normaliser's form ("nurnberg"), not
    // the product form of the locality key ("nuernberg").
    const std::vector<uint32_t> communes = communes_by_name(index, norm::normalize(spec.locality_raw));
    // The roster check below compares commune names, not ids, so communes of
    // one name (a town whose districts the sheet keeps as communes named as
    // the town) are one place to it and count once.
    std::vector<std::string_view> places;
    for (uint32_t c : communes) places.push_back(index.commune_name(c));
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    // Besides needing a commune, this bounds the work: at most 16 distinct place names and 64
    // place-by-key pairs, so 4 places with 20 keys (80) give up.
    if (communes.empty() || places.size() > 16 || places.size() * keys->size() > 64) return std::nullopt;
    const auto range = roster_of(index, spec.postcode);
    if (!range) return std::nullopt;

    // A house letter the sheet never uses cannot be there.
    uint32_t suffix_id = 0;
    // An empty suffix keeps suffix_id at 0, and a suffix missing from the index's suffix table
    // ends the override.
    if (!spec.house_suffix.empty()) {
        const auto it = index.suffix_ids().find(spec.house_suffix);
        if (it == index.suffix_ids().end()) return std::nullopt;
        suffix_id = it->second;
    }
    // A roster street is read as the typed street when its key is the spec's street or the second
    // member of any wider_streets pair.
    const auto reads_street = [&](const std::string& key) {
        if (key == spec.street) return true;
        for (const auto& wider : spec.wider_streets)
            if (wider.second == key) return true;
        return false;
    };

    PostcodeMemo memo;
    std::vector<uint32_t> kept;
    for (const DePostcodeStreet& p : *range) {
        // Roster entries whose street id is out of range are skipped, not trusted.
        if (p.street >= index.street_count()) continue;
        const StreetRecord r = index.street(p.street);
        if (locality_key_of(index, r.commune_id) != spec.locality || !reads_street(street_key_of(index, r))) continue;
        bool houses = exact_house_there(index, memo, p.street, r, spec.house, suffix_id, spec.postcode,
                                        spec.postcode_text);
        // The main house and every extra house must all be there exactly; once one fails, && skips
        // the remaining lookups.
        for (uint32_t extra : spec.extra_houses)
            houses = houses && exact_house_there(index, memo, p.street, r, extra, suffix_id, spec.postcode,
                                                 spec.postcode_text);
        if (houses) kept.push_back(p.street);
    }
    // One street can appear in several roster pairs, so ids are deduplicated before exactly one
    // street is required.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.size() != 1) return std::nullopt;

    const std::string street_key = street_key_of(index, index.street(kept.front()));
    HitWithFeatures h = hit_of(index, kept.front(), {S::street_exact, S::commune_exact, S::pc_exact, S::pc_dept},
                               spec.house, suffix_id, spec.postcode, street_key);
    const Hit& hit = h.first;
    // The built hit must still say what the reading said: house precision, the formatted number,
    // the typed postcode text, the locality and street keys, and the exact street, postcode and
    // house-representation slots.
    if (hit.precision != "house" || hit.housenumber != index.house_number(spec.house, suffix_id) ||
        hit.postcode != spec.postcode_text || de::de_product_normalize_text(hit.commune) != spec.locality ||
        de::de_product_normalize_street(hit.street) != street_key || !slot(h, S::street_exact) ||
        !slot(h, S::pc_exact) || !slot(h, S::house_rep))
        return std::nullopt;
    add_flag(h.first, "de_audited_compound");
    // Kind 2 readings also get the house-set flag.
    if (spec.kind == 2) add_flag(h.first, "de_house_set_exact");
    return Hits{std::move(h)};
}

// ---- the street-locality qualifier ----------------------------------------

namespace {

// C0 controls, DEL and the C1 range.
bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// "Hauptstraße (Musterdorf)": the name and the place in parentheses.
std::optional<std::pair<std::string_view, std::string_view>> qualified_name(std::string_view name) {
    // Names longer than 192 bytes, and names not ending in ')', are not parsed.
    if (name.empty() || name.size() > 192 || !name.ends_with(')')) return std::nullopt;
    const std::u32string chars = scalars(name);
    // Leading and trailing whitespace is checked on code points, so non-ASCII spaces such as
    // U+00A0 also reject the name.
    if (chars.empty() || white_space(chars.front()) || white_space(chars.back())) return std::nullopt;
    // Takes the last " (". For "Hauptstraße (Musterdorf)" this gives before "Hauptstraße" and
    // inside "Musterdorf". A name opening with " (" has nothing before it and is rejected.
    const size_t open = name.rfind(" (", name.size() - 1);
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    const std::string_view before = name.substr(0, open), inside = name.substr(open + 2, name.size() - open - 3);
    if (inside.empty()) return std::nullopt;
    // Any other parenthesis in either part, such as "A (B) (C)", rejects the name.
    for (std::string_view part : {before, inside})
        if (part.find_first_of("()") != std::string_view::npos) return std::nullopt;
    // Only the parenthesised tail is checked for control characters.
    for (char32_t c : scalars(name.substr(open + 1)))
        if (control_char(c)) return std::nullopt;
    return std::pair{before, inside};
}

}  // namespace

// Returns the position in best of the one hit that should replace a top hit sitting in the wrong
// postcode.
std::optional<size_t> de_street_locality_qualifier_promotion(const std::optional<de::DeStreetLocalityQualifierSpec>& q,
                                                             std::span<const HitWithFeatures> best) {
    if (!q || best.empty()) return std::nullopt;
    const HitWithFeatures& top = best.front();
    const std::string& pc = top.first.postcode;
    // The top hit must be the typed street and house as a house hit with pc_dept set but pc_exact
    // clear, and its five-digit postcode must differ from the typed one.
    if (top.first.precision != "house" || !slot(top, S::street_exact) || !slot(top, S::pc_dept) ||
        !slot(top, S::house_rep) || slot(top, S::pc_exact) || !de::is_five_digit_postcode(pc) ||
        pc == q->postcode_text || de::de_product_normalize_street(top.first.street) != q->street ||
        !de::de_house_token_matches(top.first.housenumber, q->house))
        return std::nullopt;
    std::optional<size_t> found;
    size_t count = 0;
    // Only positions 1 to 4 are considered.
    for (size_t i = 1; i < std::min<size_t>(best.size(), 5); ++i) {
        const HitWithFeatures& h = best[i];
        const auto name = qualified_name(h.first.street);
        // A candidate's street must read "name (place)", with the name matching the typed street
        // and the place matching the typed locality.
        if (!name || de::de_product_normalize_street(name->first) != q->street ||
            de::de_product_normalize_text(name->second) != q->locality)
            continue;
        // It must also be a house hit with no postcode, with a commune equal to the typed locality
        // or one the query prefixes.
        if (h.first.precision != "house" || !slot(h, S::street_exact) || !slot(h, S::house_rep) ||
            !h.first.postcode.empty() || !de::de_house_token_matches(h.first.housenumber, q->house) ||
            !de::de_locality_is_exact_or_query_prefix(q->locality, de::de_product_normalize_text(h.first.commune)))
            continue;
        found = i;
        ++count;
    }
    // Two qualifying candidates are ambiguous, so none is promoted.
    if (count != 1) return std::nullopt;
    return found;
}

// ---- the strict source street typo ----------------------------------------

size_t de_osa_distance(std::u32string_view a, std::u32string_view b) {
    // Optimal string alignment distance over code points: insertion, deletion, substitution and
    // swapping two adjacent characters each cost 1. For "strase" and "strsae" the distance is 1.
    // The full table is (n+1)(m+1), so callers cap the lengths.
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Adjacent transposition: a[i-2..i-1] equals b[j-1], b[j-2] swapped.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

namespace {

// Counts matched bytes by taking the longest common block and recursing on the parts left and
// right of it. For "abxcd" and "abcd", the block "ab" is found first, then "cd" on the right,
// giving 4.
size_t matching_bytes(std::string_view a, size_t alo, size_t ahi, std::string_view b, size_t blo, size_t bhi) {
    if (alo >= ahi || blo >= bhi) return 0;
    // The longest common block: scanning in order, the first of a length is
    // the earliest in a, then in b. run[j + 1] is the length of the common
    // run ending at a[i] and b[blo + j].
    size_t best = 0, bi = alo, bj = blo;
    // Index 0 of both rows stays 0 as a sentinel, and swapping the rows keeps memory at one row
    // pair over b's range.
    std::vector<size_t> prev(bhi - blo + 1, 0), run(bhi - blo + 1, 0);
    for (size_t i = alo; i < ahi; ++i) {
        for (size_t j = 0; j < bhi - blo; ++j) {
            run[j + 1] = a[i] == b[blo + j] ? prev[j] + 1 : 0;
            // Strict > keeps the earliest block among those of equal length.
            if (run[j + 1] > best) {
                best = run[j + 1];
                bi = i + 1 - best;
                bj = blo + j + 1 - best;
            }
        }
        std::swap(prev, run);
    }
    if (best == 0) return 0;
    return best + matching_bytes(a, alo, bi, b, blo, bj) + matching_bytes(a, bi + best, ahi, b, bj + best, bhi);
}

}  // namespace

size_t de_matching_bytes(std::string_view a, std::string_view b) { return matching_bytes(a, 0, a.size(), b, 0, b.size()); }

std::optional<Hits> de_strict_source_street_typo_override(const Index& index,
                                                          const std::optional<de::DeStrictSourceStreetTypoSpec>& s,
                                                          std::span<const HitWithFeatures> best) {
    if (!s) return std::nullopt;
    const std::string house = std::to_string(s->house);
    // If the top hit is already the typed house number in the typed postcode, there is nothing to
    // correct.
    if (!best.empty() && best.front().first.precision == "house" && best.front().first.housenumber == house &&
        best.front().first.postcode == s->postcode_text)
        return std::nullopt;

    const std::span<const DePostcodeStreet> range = index.de_postcode_range(s->postcode);
    // Without a usable roster, this path only filters best and builds no new hit.
    if (range.empty() || range.size() > kOverrideScan) {
        // No roster for the postcode: drop the hits of the house in another
        // postcode and a commune that does not fit.
        Hits kept;
        bool dropped = false;
        for (const HitWithFeatures& h : best) {
            // Hits flagged as a city alias or an official commune alias are always kept.
            const bool alias = has_flag(h.first, "de_city_alias") || has_flag(h.first, "de_official_commune_alias");
            // A hit is dropped only when it has the typed house number but a different, non-empty
            // postcode and a commune not compatible with the typed locality.
            if (!alias && h.first.housenumber == house && !h.first.postcode.empty() &&
                h.first.postcode != s->postcode_text &&
                !de::de_p3_locality_compatible(s->locality, de::de_product_normalize_text(h.first.commune))) {
                dropped = true;
                continue;
            }
            kept.push_back(h);
        }
        // Dropping every hit would leave the query without the answer the
        // earlier steps found.
        if (!dropped || kept.empty()) return std::nullopt;
        return kept;
    }

    // The typed key, like each roster key below, is capped at 96 bytes, which bounds the distance
    // table.
    if (s->street.size() > 96) return std::nullopt;
    const std::u32string typed = scalars(s->street);
    PostcodeMemo memo;
    std::optional<std::string> key;  // the one street key recorded
    std::vector<std::pair<uint32_t, bool>> entries;
    for (const DePostcodeStreet& p : range) {
        if (p.street >= index.street_count()) continue;
        const StreetRecord r = index.street(p.street);
        const std::string n = street_key_of(index, r);
        // An identical key is not a typo, and keys with a different first byte are not considered.
        if (n.empty() || n.size() > 96 || n == s->street || n.front() != s->street.front()) continue;
        const std::u32string candidate = scalars(n);
        const size_t longer = std::max(candidate.size(), typed.size()), shorter = std::min(candidate.size(), typed.size());
        // The lengths in code points may differ by at most 2.
        if (longer - shorter >= 3) continue;
        const size_t d = de_osa_distance(typed, candidate);
        if (d < 1 || d > 2) continue;
        // The matched bytes must be at least 9/20 of both lengths combined. For keys of 10 and 11
        // bytes, 20M must reach 189, so M must be at least 10.
        if (20 * de_matching_bytes(s->street, n) < 9 * (s->street.size() + n.size())) continue;
        const std::string l = locality_key_of(index, r.commune_id);
        if (!de::de_p3_locality_compatible(s->locality, l)) continue;
        if (!exact_house_there(index, memo, p.street, r, s->house, 0, s->postcode, s->postcode_text)) continue;
        // Several roster entries may share the one key, but a second, different key makes the
        // reading ambiguous.
        if (key && *key != n) return std::nullopt;  // two streets it may be
        key = n;
        // The flag records whether this entry's locality equals the typed one exactly, which later
        // picks the commune slot.
        entries.emplace_back(p.street, l == s->locality);
    }
    if (!key) return std::nullopt;
    // Among entries of the one key, the lowest street id is chosen.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto [id, exact] = entries.front();
    HitWithFeatures h = hit_of(index, id,
                               {S::street_fuzzy, exact ? S::commune_exact : S::commune_prefix, S::pc_exact, S::pc_dept},
                               s->house, 0, s->postcode, s->street);
    // The built hit must be a house hit in the typed postcode, with the typed number and a house
    // representation.
    if (h.first.precision != "house" || !slot(h, S::pc_exact) || !slot(h, S::house_rep) ||
        h.first.housenumber != house || h.first.postcode != s->postcode_text)
        return std::nullopt;
    add_flag(h.first, "de_strict_source_street_typo");
    return Hits{std::move(h)};
}

// ---- the blank-postcode house override -------------------------------------

std::optional<uint32_t> de_blank_postcode_anchor_commune_id(const Index& index, const DeBlankPostcodeHouseSpec& spec) {
    // Returns the commune of the roster streets matching both the street and locality keys, and
    // only when exactly one commune does.
    const auto range = roster_of(index, spec.postcode);
    if (!range) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const DePostcodeStreet& p : *range) {
        if (p.street >= index.street_count()) continue;
        const StreetRecord r = index.street(p.street);
        if (street_key_of(index, r) == spec.street && locality_key_of(index, r.commune_id) == spec.locality)
            ids.push_back(r.commune_id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() != 1) return std::nullopt;
    return ids.front();
}

std::optional<std::vector<std::string>> de_exact_house_record_postcodes(const Index& index, uint32_t street_id,
                                                                        const StreetRecord& record, uint32_t number,
                                                                        uint32_t suffix_id, uint64_t& budget) {
    std::vector<std::string> out;
    // A street with no houses gives an empty list without spending budget.
    if (record.house_count == 0) return out;
    if (budget == 0) return std::nullopt;
    HouseWalk walk = index.walk_houses(street_id, record);
    HouseRecord h;
    // Each house read costs one unit of the caller's shared budget, and running out gives nullopt.
    while (walk.next(h)) {
        if (budget == 0) return std::nullopt;
        --budget;
        // Returning once a number passes the target takes the walk as ordered by number.
        if (h.number > number) return out;
        if (h.number == number && h.suffix_id == suffix_id) out.push_back(index.postcode_for_house(record, h.postcode_off));
    }
    // A walk that ended in failure gives nullopt, not a partial list.
    if (walk.failed()) return std::nullopt;
    return out;
}

std::optional<Hits> de_blank_postcode_house_override(const Index& index, std::string_view raw,
                                                    const std::optional<de::DeStreetLocalityQualifierSpec>& q,
                                                    std::span<const HitWithFeatures> best) {
    // Raw text containing parentheses or slashes is left alone.
    if (!q || raw.find_first_of("()/\\") != std::string_view::npos) return std::nullopt;
    DeBlankPostcodeHouseSpec spec{q->street, q->locality, q->postcode_text, 0, 0, ""};
    size_t digits = 0;
    while (digits < q->house.size() && q->house[digits] >= '0' && q->house[digits] <= '9') ++digits;
    for (size_t i = 0; i < digits; ++i) spec.number = spec.number * 10 + static_cast<uint32_t>(q->house[i] - '0');
    spec.suffix = q->house.substr(digits);
    uint32_t suffix_id = 0;
    if (!spec.suffix.empty()) {
        const auto it = index.suffix_ids().find(spec.suffix);
        if (it == index.suffix_ids().end()) return std::nullopt;
        suffix_id = it->second;
    }
    // Builds the numeric postcode from its text, so "67059" gives 67059.
    for (char c : q->postcode_text) spec.postcode = spec.postcode * 10 + static_cast<uint32_t>(c - '0');

    if (best.empty()) return std::nullopt;
    const HitWithFeatures& top = best.front();
    // A top hit that dropped a prefix or suffix, or that came from an alias, is not overridden.
    for (std::string_view flag : {"dropped_prefix", "dropped_suffix", "de_city_alias", "de_official_commune_alias"})
        if (has_flag(top.first, flag)) return std::nullopt;
    // The top hit must match street, commune and postcode exactly and be interpolated or near,
    // with no house representation: the house is missing there.
    if ((top.first.precision != "interp" && top.first.precision != "near") || !slot(top, S::street_exact) ||
        !slot(top, S::commune_exact) || !slot(top, S::pc_exact) || slot(top, S::house_rep) ||
        top.first.postcode != q->postcode_text || de::de_product_normalize_street(top.first.street) != q->street ||
        de::de_product_normalize_text(top.first.commune) != q->locality)
        return std::nullopt;

    const std::optional<uint32_t> anchor = de_blank_postcode_anchor_commune_id(index, spec);
    // The anchor requires the roster to place the street and locality in exactly one commune.
    if (!anchor) return std::nullopt;
    const auto ids = index.de_blank_postcode_display().get(q->street, q->locality);
    if (!ids || ids->empty() || ids->size() > kOverrideScan) return std::nullopt;

    // One budget covers the house walks of all listed streets together.
    uint64_t budget = kOverrideScan;
    std::optional<std::pair<uint32_t, std::string>> candidate;
    for (uint32_t id : *ids) {
        if (id >= index.street_count()) continue;
        const StreetRecord r = index.street(id);
        if (street_key_of(index, r) != q->street || locality_key_of(index, r.commune_id) != q->locality) continue;
        const auto postcodes = de_exact_house_record_postcodes(index, id, r, spec.number, suffix_id, budget);
        if (!postcodes) return std::nullopt;
        for (const std::string& p : *postcodes) {
            // A second matching house anywhere, on any street or postcode, makes the answer
            // ambiguous.
            if (candidate) return std::nullopt;
            candidate.emplace(id, p);
        }
    }
    // The single matching house must be one whose postcode text is empty.
    if (!candidate || !candidate->second.empty()) return std::nullopt;
    const StreetRecord r = index.street(candidate->first);
    // The street itself must lie in the anchor commune and carry no postcode of its own.
    if (r.commune_id != *anchor || r.postcode_num != 0 || r.postcode_ref != 0) return std::nullopt;

    HitWithFeatures h =
        hit_of(index, candidate->first, {S::street_exact, S::commune_exact}, spec.number, suffix_id, std::nullopt, q->street);
    // The check confirms the hit stayed postcode-free, with neither postcode slot set and a house
    // representation present.
    if (h.first.precision != "house" || h.first.housenumber != index.house_number(spec.number, suffix_id) ||
        !h.first.postcode.empty() || de::de_product_normalize_street(h.first.street) != q->street ||
        de::de_product_normalize_text(h.first.commune) != q->locality || slot(h, S::pc_exact) || slot(h, S::pc_dept) ||
        !slot(h, S::street_exact) || !slot(h, S::commune_exact) || !slot(h, S::house_rep))
        return std::nullopt;
    add_flag(h.first, "de_blank_postcode_house_override");
    return Hits{std::move(h)};
}

}  // namespace tarnwik::query
