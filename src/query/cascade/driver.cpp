/*
 * Answers one prepared query key against one sheet by trying a fixed sequence of readings until
 * one yields hits. It first rewrites French arrondissement words and drops long number runs, then
 * tries postcode-only arrondissements, a bare locality and the main search (optionally confined to
 * one arrondissement commune), with an Italian geographic qualifier and a city-first house retry
 * on top. After that come unglued, transliterated and Serbian-spelling retries, dropped leading or
 * trailing words and an Italian commune-first reading. Every search in one call goes through a
 * `Searcher` at the same depth, max(k, kMinDriverHits), and an optional `SearchProbe` counts
 * unknown searches and collects alternative answers. `query_feats_d` chains the key step and, when
 * that step returns nothing at all, a trailing-locality answer read from the raw text's fields.
 * Rule lookups go through `rules::current()`, so calls must run while a sheet's rules are
 * installed.
 */
#include "query/cascade/driver.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_set>

#include "de/de.hpp"
#include "norm/norm.hpp"
#include "query/search/communes.hpp"
#include "query/country/fr.hpp"
#include "query/search/hits.hpp"
#include "query/keys.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

constexpr FixedText kGeoQualifier = "geo_qualifier";
constexpr FixedText kDroppedPrefix = "dropped_prefix";
constexpr FixedText kDroppedSuffix = "dropped_suffix";
constexpr FixedText kDeferredLocalityDrop = "__deferred_locality_drop";
constexpr FixedText kAmbiguousFar = "ambiguous_far";

using Hits = std::vector<HitWithFeatures>;
using Words = std::vector<std::string>;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Space plus the control characters tab through carriage return, the C-locale whitespace set.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An empty word is not a number, so `short_number("")` is false too.
bool all_ascii_digits(std::string_view w) { return !w.empty() && std::ranges::all_of(w, ascii_digit); }
bool short_number(std::string_view w, size_t max_digits) { return w.size() <= max_digits && all_ascii_digits(w); }

// Splits on plain spaces only: runs of spaces yield no empty words, while tabs and other
// separators stay inside words, e.g. "a  b" gives {"a", "b"}.
Words split_words(std::string_view text) {
    Words out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The range is clamped to the word count, and from >= to gives an empty string.
std::string join(const Words& words, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < words.size(); ++i) {
        if (i > from) out.push_back(' ');
        out += words[i];
    }
    return out;
}

std::string join(const Words& words) { return join(words, 0, words.size()); }

// Feature values are floats, and anything above one half counts as set.
bool feature(const HitWithFeatures& h, MatchFlags::Slot slot) { return h.second[slot] > 0.5f; }

bool has_flag(const Hit& h, std::string_view flag) { return std::ranges::find(h.flags, flag) != h.flags.end(); }

bool commune_and_postcode_exact(const Hit& h) { return has_flag(h, "commune_exact") && has_flag(h, "pc_exact"); }

// A street found exactly, at more than locality level.
bool exact_street_hit(const HitWithFeatures& h) {
    return feature(h, MatchFlags::street_exact) && h.first.precision != "city";
}

// Each hit's confidence is lowered to at most kDroppedWordsConfidence and every tag is appended.
void cap_and_tag(Hits& hits, std::initializer_list<FixedText> tags) {
    for (auto& [hit, features] : hits) {
        hit.confidence = std::min(hit.confidence, kDroppedWordsConfidence);
        for (FixedText t : tags) hit.flags.push_back(t);
    }
}

// The city hits come without match features, so each one is paired with an empty Features.
Hits locality_answer(const Index& index, const ResolvedPlace& place) {
    Hits out;
    for (Hit& h : city_hit(index, place.name, place.exact, place.lat, place.lon)) out.emplace_back(std::move(h), Features{});
    return out;
}

// Commune positions are stored in units of 1e-7 degrees, and a stored (0, 0) means the commune has
// no position.
bool has_position(const Index& index, uint32_t id) {
    const auto [lat, lon] = index.commune_coords_e7(id);
    return lat != 0 || lon != 0;
}

// For example, a stored latitude of 485000000 becomes 48.5 degrees.
LatLon commune_position(const Index& index, uint32_t id) {
    const auto [lat, lon] = index.commune_coords_e7(id);
    return {lat / 1e7, lon / 1e7};
}

double dist(const LatLon& a, const LatLon& b) { return Index::dist_km(a.lat, a.lon, b.lat, b.lon); }

// The searches of one driver call: every reading is searched for the same
// number of hits.
struct Searcher {
    // `k` is the depth shared by every search of the call, and `probe` may be null.
    const Index& index;
    size_t k;
    SearchProbe* probe = nullptr;

    Hits operator()(std::string_view text, const RetainedLocality* retained = nullptr,
                    std::optional<std::string_view> street_key = std::nullopt) const {
        return query_feats_prepared_context(index, text, k, retained, street_key, probe);
    }
    // How many searches the probe has left unknown so far (0 without one).
    size_t unknown() const { return probe ? probe->unknown : 0; }
};

// ---- French arrondissement words -------------------------------------------

bool is_arrondissement_word(std::string_view w) { return w.size() >= 14 && w.substr(0, 14) == "arrondissement"; }

// Reads the installed rules, not the sheet, so it depends on the caller's rule scope.
bool is_arrondissement_city(std::string_view w) { return rules::current().arrondissement_cities.contains(w); }

// Entry i is the numeral for i + 1, so "xv" at index 14 reads as 15.
constexpr std::array<std::string_view, 20> kRoman = {"i",   "ii",   "iii", "iv", "v",   "vi",  "vii",
                                                     "viii", "ix",   "x",   "xi", "xii", "xiii", "xiv",
                                                     "xv",  "xvi",  "xvii", "xviii", "xix", "xx"};

// "1" becomes "1er" and any other number gains "e", e.g. "15" becomes "15e".
std::string ordinal_text(std::string_view number) {
    return number == "1" ? std::string("1er") : std::string(number) + "e";
}

// The word standing where an ordinal is expected, written 15e / 1er.
std::optional<std::string> ordinal_reading(std::string_view w) {
    // One suffix is stripped ("eme", else "er", else "e"), so "15eme" becomes "15e", "xv" becomes
    // "15e", "1e" becomes "1er" and a bare "15" becomes "15e".
    std::string_view core = w;
    if (w.size() > 2 && w.ends_with("eme"))
        core.remove_suffix(3);
    else if (w.ends_with("er"))
        core.remove_suffix(2);
    else if (w.ends_with("e"))
        core.remove_suffix(1);
    if (!core.empty() && core.size() <= 2 && all_ascii_digits(core)) {
        std::string reading = ordinal_text(core);
        // A word already in the canonical form yields nothing, so it does not count as a change.
        if (reading == w) return std::nullopt;
        return reading;
    }
    for (size_t i = 0; i < kRoman.size(); ++i)
        if (core == kRoman[i]) return ordinal_text(std::to_string(i + 1));
    return std::nullopt;
}

// "15e", "1er": one or two digits, then letters.
bool digits_then_letters(std::string_view w) {
    // True for "15e" and "1er". False for "15" (no letters), "123e" (three digits) and "15e2" (a
    // digit after the letters).
    size_t d = 0;
    while (d < w.size() && ascii_digit(w[d])) ++d;
    if (d < 1 || d > 2 || d == w.size()) return false;
    return std::all_of(w.begin() + static_cast<std::ptrdiff_t>(d), w.end(), ascii_letter);
}

// ---- Italian geographic qualifier ------------------------------------------

// "via roma 1 san marco <town>": of the several communes named "san marco",
// the one near <town>. Nothing when the step has no answer.
std::optional<Hits> geo_qualifier(const Index& index, const Words& words, size_t k, const Searcher& search) {
    // Callers pass at least four words, so n - 3 does not wrap. The qualifier is the last t words,
    // tried longest first with t at most 3.
    const size_t n = words.size();
    for (size_t t = std::min<size_t>(n - 3, 3); t >= 1; --t) {
        const std::string qualifier = join(words, n - t, n);
        const std::optional<ResolvedPlace> place = resolve_place_translit(index, qualifier);
        if (!place) continue;
        const LatLon p{place->lat, place->lon};
        const size_t s = n - t;
        // `s` counts the words before the qualifier. At least three are needed so that a commune
        // name of c <= s - 2 words leaves at least two words of street.
        if (s <= 2) continue;
        // The commune name is the c words just before the qualifier, tried longest first, up to
        // four words.
        for (size_t c = std::min<size_t>(s - 2, 4); c >= 1; --c) {
            const std::string name = join(words, s - c, s);
            const std::vector<uint32_t> ids = communes_by_name(index, name);
            // Fewer than two namesakes leave nothing for the qualifier to choose between.
            if (ids.size() < 2) continue;
            // A commune literally named "name qualifier", or too many namesakes, ends the whole
            // step with no answer, not just this length.
            if (!communes_by_name(index, name + " " + qualifier).empty() || ids.size() > kQualifierMaxCommunes)
                return std::nullopt;
            std::vector<LatLon> at;
            for (uint32_t id : ids)
                if (has_position(index, id)) at.push_back(commune_position(index, id));
            // Only namesakes lying far apart (some pair beyond kQualifierSpreadKm) need choosing;
            // otherwise a shorter name is tried. Namesakes without a position are ignored, so one
            // or none positioned never counts as spread.
            bool spread = false;
            for (size_t i = 0; i < at.size() && !spread; ++i)
                for (size_t j = i + 1; j < at.size() && !spread; ++j) spread = dist(at[i], at[j]) > kQualifierSpreadKm;
            if (!spread) continue;

            // Picks the namesake nearest the qualifier's place, and gives up if even that one is
            // beyond kQualifierReachKm.
            size_t nearest = 0;
            for (size_t i = 1; i < at.size(); ++i)
                if (dist(p, at[i]) < dist(p, at[nearest])) nearest = i;
            const double d_nearest = dist(p, at[nearest]);
            if (d_nearest > kQualifierReachKm) return std::nullopt;
            // The group holds the namesakes within kQualifierGroupKm of the nearest one.
            // `d_outside` is the qualifier's distance to the closest namesake outside the group,
            // infinite when there is none, and it must beat the nearest by kQualifierMarginKm.
            std::vector<bool> group(at.size());
            for (size_t i = 0; i < at.size(); ++i) group[i] = dist(at[nearest], at[i]) <= kQualifierGroupKm;
            double d_outside = std::numeric_limits<double>::infinity();
            for (size_t i = 0; i < at.size(); ++i)
                if (!group[i]) d_outside = std::min(d_outside, dist(p, at[i]));
            if (d_outside - d_nearest < kQualifierMarginKm) return std::nullopt;

            // Only the street part is searched. Hits survive if their commune is the name and the
            // namesake closest to them lies in the group.
            Hits hits = search(join(words, 0, s - c));
            std::erase_if(hits, [&](const HitWithFeatures& h) {
                if (norm::normalize(h.first.commune) != name) return true;
                const LatLon at_hit{h.first.lat, h.first.lon};
                size_t closest = 0;
                for (size_t i = 1; i < at.size(); ++i)
                    if (dist(at_hit, at[i]) < dist(at_hit, at[closest])) closest = i;
                return !group[closest];
            });
            // Confidence is recomputed from the features thresholded at one half, and capped at
            // 0.4 for a negative score. "ambiguous_far" is dropped and "geo_qualifier" added.
            for (auto& [hit, features] : hits) {
                MatchFlags flags;
                for (size_t i = 0; i < features.size(); ++i) flags.slot[i] = features[i] > 0.5f;
                hit.confidence = confidence_score(hit.precision, flags);
                if (hit.score < 0) hit.confidence = std::min(hit.confidence, 0.4f);
                std::erase(hit.flags, kAmbiguousFar);
                hit.flags.push_back(kGeoQualifier);
            }
            // The first spread name settles the step, even with no surviving hit; the caller
            // ignores an empty answer.
            if (hits.size() > k) hits.resize(k);
            return hits;
        }
    }
    return std::nullopt;
}

// ---- trailing locality fields ----------------------------------------------

// The comma-like separators between the fields of a written address.
std::vector<std::string_view> locality_fields(std::string_view raw) {
    // Always yields at least one field, and empty fields are kept, e.g. "a, b (c)" gives "a", " b
    // ", "c" and "".
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (size_t i = 0; i < raw.size();) {
        size_t width = 0;
        const char c = raw[i];
        if (c == ',' || c == ';' || c == '|' || c == '(' || c == ')' || c == '\n')
            width = 1;
        else if (raw.substr(i, 2) == "\xC2\xB7")  // middle dot
            width = 2;
        if (width == 0) {
            ++i;
            continue;
        }
        fields.push_back(raw.substr(start, i - start));
        i += width;
        start = i;
    }
    fields.push_back(raw.substr(start));
    return fields;
}

}  // namespace

// Normalized last fields, the last one first, at most kTrailingFields of them.
std::vector<std::string> trailing_field_keys(std::string_view raw) {
    const std::vector<std::string_view> fields = locality_fields(raw);
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min(kTrailingFields, fields.size()); ++i)
        out.push_back(norm::normalize(fields[fields.size() - 1 - i]));
    return out;
}

namespace {

// A query ending in a field that names a town ("..., 1234 AB Amsterdam").
std::optional<Hits> trailing_locality(const Index& index, std::string_view raw, const Words& key_words) {
    // A number of one to three digits anywhere in the key rules this step out.
    if (std::ranges::any_of(key_words, [](const std::string& w) { return short_number(w, 3); })) return std::nullopt;
    const std::vector<std::string_view> fields = locality_fields(raw);
    std::vector<ResolvedPlace> found;  // in scan order, from the last field
    // Fields are scanned from the end of the query backward.
    for (size_t i = 0; i < std::min(kTrailingFields, fields.size()); ++i) {
        const std::string_view field = fields[fields.size() - 1 - i];
        const std::string folded =
            expand_city_aliases(index, fold_units(norm::fold_homoglyphs(norm::normalize(field))));
        const Words words = split_words(folded);
        // Fields with no words or more than four are not town names here.
        if (words.empty() || words.size() > 4) continue;
        // The field, without a leading postcode, and without any number.
        std::vector<std::string> forms{folded};
        auto add_form = [&](std::string f) {
            if (!f.empty() && std::ranges::find(forms, f) == forms.end()) forms.push_back(std::move(f));
        };
        add_form(strip_leading_pc(folded));
        Words named;
        for (const std::string& w : words)
            if (!all_ascii_digits(w)) named.push_back(w);
        add_form(join(named));
        for (const std::string& form : forms)
            if (auto place = resolve_place_translit(index, form)) {
                found.push_back(std::move(*place));
                break;
            }
    }
    if (found.empty()) return std::nullopt;
    // The anchor is the most prominent place, taken among exact ones when any exist; ties go to
    // the field nearer the query's start.
    const bool any_exact = std::ranges::any_of(found, &ResolvedPlace::exact);
    const ResolvedPlace* anchor = nullptr;
    for (const ResolvedPlace& p : found)
        if ((!any_exact || p.exact) && (!anchor || p.prominence >= anchor->prominence)) anchor = &p;
    // The answer is the least prominent place within kTrailingPlaceKm of the anchor. The anchor is
    // always in range of itself, so the answer is never null.
    const ResolvedPlace* answer = nullptr;
    for (const ResolvedPlace& p : found)
        if (Index::dist_km(anchor->lat, anchor->lon, p.lat, p.lon) <= kTrailingPlaceKm &&
            (!answer || p.prominence < answer->prominence))
            answer = &p;
    return locality_answer(index, *answer);
}

}  // namespace

// ---- key rewrites ----------------------------------------------------------

std::optional<std::string> fr_arrondissement_words(std::string_view key) {
    // A cheap substring test. Only keys containing one of these three texts go on to the
    // rule-based word checks.
    if (key.find("paris") == std::string_view::npos && key.find("lyon") == std::string_view::npos &&
        key.find("marseille") == std::string_view::npos)
        return std::nullopt;
    Words w = split_words(key);
    bool changed = false;

    // Ordinals after a city word or before "arrondissement".
    for (size_t p = 0; p < w.size(); ++p) {
        // A word is read as an ordinal when it follows an arrondissement city or precedes an
        // arrondissement word, e.g. "paris 15 rue x" becomes "paris 15e rue x".
        const bool after_city = p >= 1 && is_arrondissement_city(w[p - 1]);
        const bool before_word = p + 1 < w.size() && is_arrondissement_word(w[p + 1]);
        if (!after_city && !before_word) continue;
        if (auto reading = ordinal_reading(w[p])) {
            w[p] = std::move(*reading);
            changed = true;
        }
    }

    // "paris 15e rue x": decided on the words as they stand now, applied last.
    const bool leading_city = w.size() > 3 && is_arrondissement_city(w[0]) && fr_ordinal_number(w[1]).has_value();

    // "15e arrondissement (de) paris" -> "paris 15e arrondissement".
    if (w.size() > 2) {
        // "15e arrondissement de lyon rue x" becomes "lyon 15e arrondissement rue x". Skipping
        // three words steps past the moved triple.
        for (size_t p = 0; p + 2 < w.size();) {
            if (digits_then_letters(w[p]) && is_arrondissement_word(w[p + 1])) {
                if (is_arrondissement_city(w[p + 2])) {
                    std::string city = std::move(w[p + 2]);
                    w.erase(w.begin() + static_cast<std::ptrdiff_t>(p + 2));
                    w.insert(w.begin() + static_cast<std::ptrdiff_t>(p), std::move(city));
                    changed = true;
                    p += 3;
                    continue;
                }
                if (w[p + 2] == "de" && p + 3 < w.size() && is_arrondissement_city(w[p + 3])) {
                    std::string city = std::move(w[p + 3]);
                    w.erase(w.begin() + static_cast<std::ptrdiff_t>(p + 2), w.begin() + static_cast<std::ptrdiff_t>(p + 4));
                    w.insert(w.begin() + static_cast<std::ptrdiff_t>(p), std::move(city));
                    changed = true;
                    p += 3;
                    continue;
                }
            }
            ++p;
        }
    }

    if (leading_city) {
        std::string city = std::move(w[0]), ordinal = std::move(w[1]);
        w.erase(w.begin(), w.begin() + 2);
        if (!w.empty() && is_arrondissement_word(w[0])) w.erase(w.begin());
        w.push_back(std::move(city));
        w.push_back(std::move(ordinal));
        w.emplace_back("arrondissement");
        changed = true;
    }
    // With no change the caller keeps its key unchanged.
    if (!changed) return std::nullopt;
    return join(w);
}

// Runs of more than three consecutive 1-4 digit numbers go, e.g. "rue x 12 34 56 78 paris" becomes
// "rue x paris". A run of three is kept.
std::optional<std::string> drop_long_number_runs(std::string_view key) {
    const Words w = split_words(key);
    Words kept;
    bool dropped = false;
    for (size_t i = 0; i < w.size();) {
        size_t end = i;
        while (end < w.size() && short_number(w[end], 4)) ++end;
        if (end - i > 3) {
            dropped = true;
            i = end;
            continue;
        }
        if (end == i) end = i + 1;
        for (; i < end; ++i) kept.push_back(w[i]);
    }
    if (!dropped) return std::nullopt;
    return join(kept);
}

// Removes a leading run of 4-6 digits, plus a following two-letter word, only when text remains
// after it. The leading whitespace is kept.
std::string strip_leading_pc(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && ascii_space(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && ascii_digit(text[end])) ++end;
    // "75015 paris" gives "paris", "1234 abc" gives "abc", and "123 x" stays as it is.
    if (end - i < 4 || end - i > 6) return std::string(text);
    while (end < text.size() && ascii_space(text[end])) ++end;
    // The letters of a Dutch postcode (1234 AB).
    if (end + 2 <= text.size() && ascii_letter(text[end]) && ascii_letter(text[end + 1]) &&
        (end + 2 == text.size() || text[end + 2] == ' ')) {
        end += 2;
        while (end < text.size() && ascii_space(text[end])) ++end;
    }
    // "1234 ab" alone stays as it is, so a field that is only a postcode is not emptied.
    if (end == text.size()) return std::string(text);
    return std::string(text.substr(0, i)).append(text.substr(end));
}

// ---- the driver ------------------------------------------------------------

std::optional<Hits> city_first_house_retry(const Index& index, std::string_view text, size_t k, SearchProbe* probe) {
    // Reads the first two words, then the first word, as a commune, and searches the rest; the
    // unglued, unit-folded form is searched too when it differs. The answer counts only if its top
    // hit is a house on an exactly matched street in that commune.
    const Words words = split_words(text);
    const Searcher search{index, std::max(k, kMinDriverHits), probe};
    for (size_t e : {size_t{2}, size_t{1}}) {
        // The rest must keep at least two words.
        if (words.size() < e + 2) continue;
        const std::string city = join(words, 0, e);
        if (communes_by_name(index, city).empty()) continue;
        const std::string city_norm = norm::normalize(city);
        const std::string rest = join(words, e, words.size());
        std::vector<std::string> readings{rest};
        if (auto unglued = unglue_variant(rest)) {
            std::string folded = fold_units(*unglued);
            if (folded != rest) readings.push_back(std::move(folded));
        }
        for (const std::string& reading : readings) {
            Hits hits = search(reading);
            if (hits.empty()) continue;
            const HitWithFeatures& top = hits.front();
            if (top.first.precision == "house" && feature(top, MatchFlags::street_exact) &&
                norm::normalize(top.first.commune) == city_norm)
                return hits;
        }
    }
    return std::nullopt;
}

namespace {

// The key's words as the driver's steps read them.
std::string driver_words_key(std::string key) {
    // The arrondissement rewrite runs first, and the number-run drop then works on the rewritten
    // words.
    if (auto rewritten = fr_arrondissement_words(key)) key = std::move(*rewritten);
    if (auto shortened = drop_long_number_runs(key)) key = std::move(*shortened);
    return key;
}

}  // namespace

// The prepared key with city aliases expanded.
std::string driver_key(const Index& index, std::string_view text) {
    return expand_city_aliases(index, prepared_query_key(text));
}

std::vector<HitWithFeatures> query_feats_d(const Index& index, std::string_view text, size_t k, bool no_drop,
                                           const DriverHints& hints, SearchProbe* probe) {
    const std::string key = driver_key(index, text);
    // Only a missing answer falls through; an empty one (an arrondissement conflict, say) is
    // returned as is.
    if (auto hits = query_feats_d_key(index, key, k, no_drop, hints, probe)) return std::move(*hits);
    return query_feats_d_tail(index, text, key);
}

std::vector<HitWithFeatures> query_feats_d_tail(const Index& index, std::string_view text, std::string_view key) {
    // The key's words serve only for the house-number check, while the fields come from the raw
    // text.
    if (auto hits = trailing_locality(index, text, split_words(driver_words_key(std::string(key)))))
        return std::move(*hits);
    return {};
}

std::optional<std::vector<HitWithFeatures>> query_feats_d_key(const Index& index, std::string_view driver_key,
                                                              size_t k, bool no_drop, const DriverHints& hints,
                                                              SearchProbe* probe) {
    const std::string key = driver_words_key(std::string(driver_key));
    const Words words = split_words(key);
    // The views point into `words`, which must outlive them.
    const std::vector<std::string_view> views(words.begin(), words.end());
    const size_t n = words.size();
    const Searcher search{index, std::max(k, kMinDriverHits), probe};
    // A probe's unknown search that would have found streets with a street
    // at the top would have sent the driver to the city-first retry.
    auto city_first_alternative = [&](size_t before, const Hits& hits, std::string_view text) {
        if (!probe || !hits.empty() || search.unknown() == before) return;
        if (auto alt = city_first_house_retry(index, text, k, probe)) probe->alternatives.push_back(std::move(*alt));
    };
    // A sheet without a country identity runs neither the French nor the Italian steps.
    const std::optional<std::string_view> country = index.country();
    const bool fr = country == "fr", it = country == "it";

    // An arrondissement named by its postcode alone.
    if (fr) {
        const FrPostcodeArea area = fr_arrondissement_postcode_area(views);
        // A sheet that keeps the city as one commune holds no arrondissement
        // to answer with, nor to rule out: the query is read as usual there.
        const bool held = area.kind != FrPostcodeArea::Kind::not_applicable &&
                          !communes_by_name(index, area.commune).empty();
        // Returning an empty list rather than nothing keeps `query_feats_d` from trying trailing
        // fields.
        if (area.kind == FrPostcodeArea::Kind::empty_answer && held) return Hits{};
        if (area.kind == FrPostcodeArea::Kind::commune && held)
            if (auto place = resolve_place_translit(index, area.commune)) return locality_answer(index, *place);
    }

    // Only a locality: no house number to look for.
    if (std::ranges::none_of(words, [](const std::string& w) { return all_ascii_digits(w); }))
        if (auto place = resolve_place_translit(index, join(words))) return locality_answer(index, *place);

    std::optional<std::string> constraint;
    if (fr) {
        // A conflicting arrondissement answers nothing, and a named one confines the main search
        // to its commune.
        FrConstraint c = fr_arrondissement_constraint(views);
        const bool held = c.kind != FrConstraint::Kind::none && !communes_by_name(index, c.commune).empty();
        if (c.kind == FrConstraint::Kind::conflict && held) return Hits{};
        if (c.kind == FrConstraint::Kind::commune && held) constraint = std::move(c.commune);
    }

    const std::optional<std::string_view> street_hint =
        hints.street ? std::optional<std::string_view>(*hints.street) : std::nullopt;
    Hits main;
    const size_t unknown_before_main = search.unknown();
    // The constrained search uses depth max(k, kArrondissementHits), keeps only hits in the
    // commune and then trims back to the driver depth.
    if (constraint) {
        // Streets of the name elsewhere in the city crowd the list: search deeper.
        main = query_feats_prepared_context(index, key, std::max(search.k, kArrondissementHits), nullptr, street_hint,
                                            probe);
        std::erase_if(main, [&](const HitWithFeatures& h) { return norm::normalize(h.first.commune) != *constraint; });
        if (main.size() > search.k) main.resize(search.k);
    } else {
        main = search(key, nullptr, street_hint);
        // All a shallow probe asks is whether the searches settle the
        // answer, and an unknown main search says they do not.
        if (probe && probe->shallow && search.unknown() > unknown_before_main) return Hits{};
        // This does nothing unless the main search came back empty after an unknown search.
        city_first_alternative(unknown_before_main, main, key);
    }

    // Only when drops are allowed, with at least four words and no main hit exact on both street
    // and commune. A non-empty qualifier answer wins, and an empty or missing one falls through.
    if (it && !no_drop && n >= 4 && std::ranges::none_of(main, [](const HitWithFeatures& h) {
            return feature(h, MatchFlags::street_exact) && feature(h, MatchFlags::commune_exact);
        }))
        if (auto hits = geo_qualifier(index, words, k, search); hits && !hits->empty()) return std::move(*hits);

    // A street-level top hit is replaced only by a city-first house answer. Otherwise any main hit
    // ends the driver.
    if (!main.empty()) {
        if (main.front().first.precision == "street")
            if (auto hits = city_first_house_retry(index, key, k, probe)) return std::move(*hits);
        return main;
    }
    // An arrondissement with no hit answers nothing rather than trying looser readings.
    if (constraint) return Hits{};

    // Readings already searched without finding anything.
    std::unordered_set<std::string> tried{key};
    auto retry = [&](std::string reading) -> std::optional<Hits> {
        if (!tried.insert(reading).second) return std::nullopt;
        Hits hits = search(reading);
        if (hits.empty()) return std::nullopt;
        return hits;
    };

    std::optional<std::string> unglued;
    // The unglued form is kept even when it finds nothing, because the transliteration step also
    // reads it.
    if (auto u = unglue_variant(key)) {
        unglued = fold_units(*u);
        const size_t before = search.unknown();
        if (auto hits = retry(*unglued)) {
            if (hits->front().first.precision == "street")
                if (auto city_first = city_first_house_retry(index, *unglued, k, probe)) return std::move(*city_first);
            return std::move(*hits);
        }
        // An empty list is passed so the alternative is recorded whenever this search left one
        // unknown; a repeated reading searched nothing and adds none.
        city_first_alternative(before, {}, *unglued);
    }

    // The other script.
    for (const std::string* source : {&key, unglued ? static_cast<const std::string*>(&*unglued) : nullptr}) {
        if (!source) continue;
        const std::string english = norm::normalize(norm::translit_cyr_lat_en(*source));
        for (std::string reading : {norm::normalize(norm::translit_cyr_lat(*source)), english,
                                    norm::normalize(norm::translit_cyr_lat(english)),
                                    norm::normalize(norm::translit_lat_cyr(*source))})
            if (auto hits = retry(std::move(reading))) return std::move(*hits);
    }

    // Serbian Latin typed without diacritics: j for ž, dj for đ.
    if (key.find('j') != std::string::npos) {
        std::string zh;
        for (char c : key) {
            if (c == 'j')
                zh += "zh";
            else
                zh.push_back(c);
        }
        if (auto hits = retry(norm::normalize(norm::translit_lat_cyr(zh)))) return std::move(*hits);
    }
    // Each "dj" collapses to "d", e.g. "djordja" gives "dorda".
    if (key.find("dj") != std::string::npos) {
        std::string d;
        for (size_t i = 0; i < key.size(); ++i) {
            d.push_back(key[i]);
            if (key.compare(i, 2, "dj") == 0) ++i;
        }
        if (auto hits = retry(std::move(d))) return std::move(*hits);
    }

    // Leading district or housing-complex words.
    if (!no_drop) {
        size_t affixes = 0;
        while (affixes < std::min(n, kMaxLeadingAffixes) && rules::current().is_affix(words[affixes])) ++affixes;
        if (affixes > 0 && affixes < n) {
            // The German flow's postcode, locality and postal-tail hints read
            // the end of the query, which dropping leading words leaves as it
            // is; its street hint names the street with the dropped words.
            DriverHints rest = hints;
            rest.street.reset();
            Hits hits = query_feats_d(index, join(words, affixes, n), k, true, rest, probe);
            if (!hits.empty()) return hits;
        }
    }

    // Leading words that are not part of the address.
    std::optional<Hits> fallback;
    // Drops 1 to min(n - 2, kMaxDroppedLeadingWords) leading words, always keeping two. With both
    // locality and postcode hints, only hits agreeing with the postcode or locality survive.
    if (n >= 3) {
        const bool filter = hints.locality && hints.postcode;
        for (size_t d = 1; d <= std::min(n - 2, kMaxDroppedLeadingWords); ++d) {
            Hits hits = search(join(words, d, n));
            if (filter)
                std::erase_if(hits, [&](const HitWithFeatures& h) {
                    return !(feature(h, MatchFlags::pc_exact) ||
                             postcode_numeric_prefix(h.first.postcode) == *hints.postcode ||
                             de::de_retained_locality_score(*hints.locality, h.first.commune) > 0);
                });
            if (hits.empty()) continue;
            const bool house = std::ranges::any_of(hits, [](const HitWithFeatures& h) {
                return h.first.precision == "house" && feature(h, MatchFlags::street_exact);
            });
            const bool street = rules::current().is_street_type(words[d]) && std::ranges::any_of(hits, exact_street_hit);
            const bool commune = !communes_by_name(index, join(words, 0, d)).empty();
            const bool postal = commune_and_postcode_exact(hits.front().first);
            // A drop is accepted for an exact-street house, an exact street after a street-type
            // word, dropped words naming a commune, or a top hit exact on commune and postcode.
            // Only the commune case keeps its confidence.
            if (!house && !street && !commune && !postal) continue;
            if (commune) return hits;
            cap_and_tag(hits, {kDroppedPrefix});
            if (house || street) return hits;
            // A postcode-only acceptance becomes the deferred fallback; only the first such drop
            // is kept.
            if (!fallback) {
                for (auto& h : hits) h.first.flags.push_back(kDeferredLocalityDrop);
                fallback = std::move(hits);
            }
        }
    }

    // Italian: a commune written first.
    if (it && n >= 3) {
        bool commune_first = false;
        // A commune in the first one or two words, with two words left after it, makes this step
        // final. It always returns a list, so trailing fields are never tried after it.
        for (size_t j = 1; j <= std::min<size_t>(n - 2, 2) && !commune_first; ++j)
            commune_first = !communes_by_name(index, join(words, 0, j)).empty();
        if (commune_first) {
            // Any all-digit word not five characters long ends the step with the fallback.
            if (std::ranges::any_of(words, [](const std::string& w) {
                    return all_ascii_digits(w) && text::count_scalars(w) != 5;
                }))
                return fallback.value_or(Hits{});
            // The longest trailing run of up to nine words that names a commune and resolves
            // becomes a locality answer.
            for (size_t t = std::min<size_t>(n, 9); t >= 1; --t) {
                const std::string name = join(words, n - t, n);
                if (communes_by_name(index, name).empty()) continue;
                if (auto place = resolve_place(index, name)) return locality_answer(index, *place);
            }
            return fallback.value_or(Hits{});
        }
    }

    // Trailing words that are not part of the address.
    if (n >= 3) {
        // Drops one or two trailing words, keeping two. The loop stops at a number, since the same
        // number would also lie in a longer drop.
        for (size_t t = 1; t <= 2 && t + 2 <= n; ++t) {
            if (std::any_of(words.begin() + static_cast<std::ptrdiff_t>(n - t), words.end(),
                            [](const std::string& w) { return all_ascii_digits(w); }))
                break;
            std::optional<RetainedLocality> retained;
            if (hints.locality)
                retained = RetainedLocality{*hints.locality, join(words, n - t, n), hints.postal_tail.value_or(false)};
            Hits hits = search(join(words, 0, n - t), retained ? &*retained : nullptr);
            const bool accepted = std::ranges::any_of(hits, exact_street_hit) ||
                                  (!hits.empty() && commune_and_postcode_exact(hits.front().first));
            if (!accepted) continue;
            // A leading-drop fallback beats hits that have none exact on both commune and
            // postcode.
            if (fallback && std::ranges::none_of(hits, [](const HitWithFeatures& h) {
                    return commune_and_postcode_exact(h.first);
                }))
                return std::move(*fallback);
            cap_and_tag(hits, {kDroppedSuffix, kDeferredLocalityDrop});
            return hits;
        }
    }

    // Nothing is returned only when no step answered, which lets `query_feats_d` read the trailing
    // fields.
    if (fallback) return std::move(*fallback);
    return std::nullopt;
}

}  // namespace tarnwik::query
