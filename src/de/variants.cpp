/*
 * Turns a raw German query into a capped list of search variants. read_query normalises the text,
 * decides whether the official commune alias applies, builds the seeds and notes whether any
 * carries a house range or slash. A Collector then receives a first entry, the raw cleanup outputs
 * and, for each seed, a compounding chain of rewrites (country prefix, country words, admin tail,
 * abbreviation, commune and city aliases), each rewrite with postcode-zero and umlaut siblings.
 * The Collector keeps the first variant of each text and stops at twenty, so earlier pushes win.
 */
#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>

#include "de/chars.hpp"
#include "de/de.hpp"
#include "de/query_parts.hpp"
#include "rules/rules.hpp"

namespace tarnwik::de {

using detail::all_ascii_digits;

namespace {

// Once the Collector holds this many variants, run_seed and read_query stop building new ones.
constexpr size_t kMaxVariants = 20;

// Street types written short right before a house number.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStreetTypeAbbreviations = {{
    {"g", "gasse"},
    {"pl", "platz"},
    {"al", "allee"},
    {"uf", "ufer"},
    {"wg", "weg"},
    {"ch", "chaussee"},
    {"str", "straße"},
}};

using Tokens = std::vector<std::string_view>;

std::string join(const Tokens& toks) {
    size_t n = toks.size();
    for (std::string_view t : toks) n += t.size();
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < toks.size(); ++i) {
        if (i) out.push_back(' ');
        out += toks[i];
    }
    return out;
}

bool is_postcode(std::string_view t) { return t.size() == 5 && all_ascii_digits(t); }

// Replaces non-overlapping matches left to right: "sss" with ss to ß gives "ßs".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0;;) {
        const size_t at = s.find(from, i);
        if (at == std::string_view::npos) {
            out += s.substr(i);
            return out;
        }
        out += s.substr(i, at - i);
        out += to;
        i = at + from.size();
    }
}

// "d 10115", "de 10115", "d10115" -> "10115".
std::optional<std::string> drop_country_postcode_prefix(std::string_view text) {
    // Gate on the letter; only the lowercase forms match. A "d" or "de" token is dropped only when
    // the next token is a postcode, and a six-byte "d" plus five digits keeps its digits.
    if (text.find('d') == std::string_view::npos) return std::nullopt;
    const Tokens toks = detail::tokens(text);
    Tokens kept;
    kept.reserve(toks.size());
    bool changed = false;
    for (size_t i = 0; i < toks.size(); ++i) {
        const std::string_view t = toks[i];
        if ((t == "d" || t == "de") && i + 1 < toks.size() && is_postcode(toks[i + 1])) {
            changed = true;
        } else if (t.size() == 6 && t[0] == 'd' && is_postcode(t.substr(1))) {
            kept.push_back(t.substr(1));
            changed = true;
        } else {
            kept.push_back(t);
        }
    }
    if (!changed) return std::nullopt;
    return join(kept);
}

std::optional<std::string> drop_country_words(std::string_view text, const rules::WordSet& words) {
    // Removes every token found in the set, wherever it stands. Returns nullopt when the set is
    // empty or nothing was removed.
    if (words.empty()) return std::nullopt;
    const Tokens toks = detail::tokens(text);
    Tokens kept;
    kept.reserve(toks.size());
    for (std::string_view t : toks)
        if (!words.contains(t)) kept.push_back(t);
    if (kept.size() == toks.size()) return std::nullopt;
    return join(kept);
}

std::optional<std::string> cut_admin_tail(std::string_view text, const rules::WordSet& words) {
    if (words.empty()) return std::nullopt;
    Tokens toks = detail::tokens(text);
    // Starts at the second token, so the first is never cut. The first listed word after it
    // truncates the text there, discarding everything that follows.
    for (size_t i = 1; i < toks.size(); ++i) {
        if (!words.contains(toks[i])) continue;
        toks.resize(i);
        return join(toks);
    }
    return std::nullopt;
}

std::string_view first_token(std::string_view s) {
    // Takes the leading word of an abbreviation, used only to skip pairs cheaply. A substring hit
    // still needs the token match.
    s = detail::trim_start(s);
    for (size_t i = 0; i < s.size();) {
        const detail::Scalar c = detail::decode(s, i);
        if (detail::is_space(c.cp)) return s.substr(0, i);
        i += c.len;
    }
    return s;
}

std::optional<std::string> expand_abbreviation(std::string_view text, const rules::PairList& pairs) {
    const Tokens toks = detail::tokens(text);
    for (const auto& [abbrev, expansion] : pairs) {
        // Most pairs are not in the text at all: skip them before splitting.
        if (text.find(first_token(abbrev)) == std::string_view::npos) continue;
        const Tokens a = detail::tokens(abbrev);
        if (a.empty() || a.size() > toks.size()) continue;
        // The first pair in list order that matches a contiguous token run is expanded, at its
        // earliest position. Only one replacement is made per call.
        for (size_t i = 0; i + a.size() <= toks.size(); ++i) {
            if (!std::equal(a.begin(), a.end(), toks.begin() + i)) continue;
            Tokens out(toks.begin(), toks.begin() + i);
            for (std::string_view e : detail::tokens(expansion)) out.push_back(e);
            out.insert(out.end(), toks.begin() + i + a.size(), toks.end());
            return join(out);
        }
    }
    // The rules' own abbreviations take precedence over the built-in ones.
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
        if (!detail::is_ascii_digit(toks[i + 1][0])) continue;
        for (const auto& [abbrev, expansion] : kStreetTypeAbbreviations) {
            if (toks[i] != abbrev) continue;
            Tokens out = toks;
            out[i] = expansion;
            return join(out);
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> apply_city_alias(std::string_view text,
                                                                    const rules::PairList& aliases) {
    for (const auto& [from, to] : aliases) {
        // Returns the rewritten text and the alias target as locality. A suffix match needs a
        // space before it, so only whole trailing words are replaced.
        if (text == from) return std::pair{to, to};
        if (text.size() > from.size() && text.ends_with(from) && text[text.size() - from.size() - 1] == ' ') {
            std::string out(text.substr(0, text.size() - from.size()));
            out += to;
            return std::pair{std::move(out), to};
        }
    }
    return std::nullopt;
}

// A four-digit number before a word read as a postcode that lost its leading
// zero ("hauptstr 5 1067 dresden" -> "... 01067 dresden"); the first word is
// left as it is.
std::optional<std::string> restore_postcode_zero(std::string_view text) {
    Tokens toks = detail::tokens(text);
    // i starts at 1 and stops before the last token, so the four digits always have a word after
    // them. Only the first such token is padded.
    for (size_t i = 1; i + 1 < toks.size(); ++i) {
        if (toks[i].size() != 4 || !all_ascii_digits(toks[i]) || !detail::has_letter(toks[i + 1])) continue;
        std::string out;
        out.reserve(text.size() + 1);
        for (size_t k = 0; k < toks.size(); ++k) {
            if (k) out.push_back(' ');
            if (k == i) out.push_back('0');
            out += toks[k];
        }
        return out;
    }
    return std::nullopt;
}

// Spelled-out umlauts folded to the normaliser's bare vowels, and "ss" to
// "ß": the spellings the other way round from the seeds.
std::optional<std::string> fold_umlauts(std::string_view text) {
    // Purely textual: every ae, oe, ue and ss is folded, in that order. "strasse" gives "straße"
    // and "mueller" gives "muller".
    constexpr std::array<std::string_view, 4> kPairs = {"ae", "oe", "ue", "ss"};
    if (std::none_of(kPairs.begin(), kPairs.end(), [&](std::string_view p) { return text.find(p) != text.npos; }))
        return std::nullopt;
    std::string s = replace_all(text, "ae", "a");
    s = replace_all(s, "oe", "o");
    s = replace_all(s, "ue", "u");
    s = replace_all(s, "ss", "ß");
    if (s == text) return std::nullopt;
    return s;
}

std::optional<std::string> spell_sharp_s(std::string_view text) {
    if (text.find("ß") == std::string_view::npos) return std::nullopt;
    return replace_all(text, "ß", "ss");
}

DeQueryVariant derive(const DeQueryVariant& from, std::string text, Effect e) {
    // A child keeps its parent's locality and effects, then appends its own effect.
    DeQueryVariant v{std::move(text), from.effects, from.locality};
    v.effects.push_back(e);
    return v;
}

class Collector {
public:
    bool full() const { return out_.size() >= kMaxVariants; }
    // Pushes past the cap would be cut anyway: they are not made at all.
    void push(DeQueryVariant v) {
        if (!full()) push_unique(out_, seen_, std::move(v));
    }
    std::vector<DeQueryVariant> take() { return std::move(out_); }

private:
    std::vector<DeQueryVariant> out_;
    // Keyed on text only, so a later variant with the same text but other effects or locality is
    // dropped.
    std::unordered_set<std::string> seen_;
};

void run_seed(DeQuerySeed seed, bool official, const Rules& rules, Collector& out) {
    std::vector<DeQueryVariant> queue;
    // One seed plus at most six stages, so the queue never grows past seven entries.
    queue.reserve(7);
    queue.push_back({std::move(seed.text), std::move(seed.effects), std::nullopt});
    // Each stage reads queue.back(), so stages compound: the admin-tail cut sees text with country
    // words already removed. A stage that finds nothing adds no entry.
    const auto stage = [&](std::optional<std::string> text, Effect e) {
        if (text) queue.push_back(derive(queue.back(), std::move(*text), e));
    };

    stage(drop_country_postcode_prefix(queue.back().text), Effect::CountryPostcode);
    stage(drop_country_words(queue.back().text, rules.de_country_words), Effect::Country);
    stage(cut_admin_tail(queue.back().text, rules.de_admin_tail_words), Effect::AdminTail);
    stage(expand_abbreviation(queue.back().text, rules.de_abbreviations), Effect::Abbrev);
    if (official) {
        // Only official queries try the commune alias. Its short form becomes the locality, which
        // a later city alias may replace.
        if (auto a = expand_de_official_commune_alias(queue.back().text)) {
            queue.push_back(derive(queue.back(), std::move(a->first), Effect::OfficialCommuneAlias));
            queue.back().locality = std::move(a->second);
        }
    }
    if (auto a = apply_city_alias(queue.back().text, rules.de_city_aliases)) {
        queue.push_back(derive(queue.back(), std::move(a->first), Effect::CityAlias));
        queue.back().locality = std::move(a->second);
    }

    // Each queue entry is pushed before its siblings (postcode zero restored, umlauts folded, ß
    // spelled out). The siblings are built from v before it is moved.
    for (DeQueryVariant& v : queue) {
        if (out.full()) return;
        std::optional<DeQueryVariant> zero, folded, sharp;
        if (auto t = restore_postcode_zero(v.text)) zero = derive(v, std::move(*t), Effect::Postcode);
        if (auto t = fold_umlauts(v.text)) folded = derive(v, std::move(*t), Effect::Umlaut);
        if (auto t = spell_sharp_s(v.text)) sharp = derive(v, std::move(*t), Effect::Umlaut);
        out.push(std::move(v));
        for (std::optional<DeQueryVariant>* x : {&zero, &folded, &sharp})
            if (*x) out.push(std::move(**x));
    }
}

}  // namespace

std::span<const std::string_view> effect_flags(Effect e) {
    // One name per effect in declaration order, except that CountryPostcode
    // takes two: the country flag again and the postcode flag, which is
    // Postcode's own.
    static constexpr std::string_view kNames[] = {
        "de_umlaut",           "de_city_alias",      "de_official_commune_alias", "de_abbrev",
        "de_admin_tail",       "de_recipient_prefix", "de_subaddress_tail",       "de_parenthetical_subaddress",
        "de_address_field",    "de_locality_first",  "de_missing_postcode_comma", "de_country",
        "de_house_range",      "de_house_slash",     "de_country",                "de_postcode",
    };
    const auto i = static_cast<size_t>(e);
    // Values past the table give an empty span.
    if (i >= std::size(kNames)) return {};
    return {&kNames[i], e == Effect::CountryPostcode ? 2u : 1u};
}

void push_unique(std::vector<DeQueryVariant>& out, std::unordered_set<std::string>& seen, DeQueryVariant v) {
    if (!seen.insert(v.text).second) return;
    out.push_back(std::move(v));
}

std::vector<DeQueryVariant> query_variants(std::string_view text) { return read_query(text).variants; }

DeQueryReading read_query(std::string_view text) {
    const Rules& rules = rules::current();
    const std::string norm = norm::normalize(text);

    bool official = false;
    if (const auto alias = expand_de_official_commune_alias(norm))
        official = alias->second != "ludwigshafen am rhein" || detail::ludwigshafen_strict_form(text);

    const auto compact = compact_letter_house_range_variants(text);
    std::vector<Effect> base;
    if (compact) base.push_back(Effect::HouseRange);
    // Built here rather than through derived_seeds(text), so that cleanups and norm can be reused
    // below.
    detail::CleanupSeeds cleanups = raw_structural_cleanup_seeds(text, base);
    std::vector<DeQuerySeed> seeds = detail::derived_seeds(text, norm, compact, cleanups);
    // Taken before the numeric-cut seed is added, so it agrees with postal_tail_eligible(text).
    const bool postal_tail = std::none_of(seeds.begin(), seeds.end(), [](const DeQuerySeed& s) {
        return std::find_if(s.effects.begin(), s.effects.end(), [](Effect e) {
                   return e == Effect::HouseRange || e == Effect::HouseSlash;
               }) != s.effects.end();
    });

    if (official) {
        // Official queries also get the text with its numeric range cut, as a HouseRange seed,
        // unless a seed already has that text.
        if (const auto cut = detail::numeric_house_range_cut(text)) {
            std::string n = norm::normalize(*cut);
            if (std::none_of(seeds.begin(), seeds.end(), [&](const DeQuerySeed& s) { return s.text == n; }))
                seeds.push_back({std::move(n), {Effect::HouseRange}});
        }
    }

    Collector out;
    // A compact letter range ("12a-12c") is searched as its first house
    // before anything else, the way the index files such a building.
    const DeQuerySeed* first = nullptr;
    if (compact) {
        const std::string left = norm::normalize(compact->first);
        for (const DeQuerySeed& s : seeds) {
            if (s.text == left &&
                std::find(s.effects.begin(), s.effects.end(), Effect::HouseRange) != s.effects.end()) {
                first = &s;
                break;
            }
        }
    }
    // Without a matching seed, the raw text, not normalised, is the first variant, with no
    // effects.
    if (first) out.push({first->text, first->effects, std::nullopt});
    else out.push({std::string(text), {}, std::nullopt});

    // Cleanup outputs enter as raw text. The seeds were already built from them, so their strings
    // are moved here.
    for (auto& [t, e] : cleanups) out.push({std::move(t), std::move(e), std::nullopt});
    // Seeds are handled in order, each seed's whole chain before the next, until the cap is
    // reached.
    for (DeQuerySeed& s : seeds) {
        if (out.full()) break;
        run_seed(std::move(s), official, rules, out);
    }
    // Besides the variants, returns the postal-tail flag and the normalised text.
    return {out.take(), postal_tail, norm};
}

}  // namespace tarnwik::de
