/*
 * Derives the seed texts a German query is searched from, each paired with the effects that
 * produced it. raw_structural_cleanup_seeds applies raw cleanups cumulatively.
 * detail::derived_seeds then starts from the normalised text and adds cleanup outputs, Platz
 * expansions, compact letter-range forms, spelled-out umlauts, range-separator and range-word
 * forms, and half house numbers. Dash scans walk forward with DigitRuns so each dash knows the
 * digit run before it. postal_tail_eligible reads the finished seeds: any HouseRange or HouseSlash
 * effect makes the query ineligible.
 */
#include <algorithm>
#include <array>

#include "de/chars.hpp"
#include "de/de.hpp"
#include "de/query_parts.hpp"
#include "norm/unicode.hpp"

namespace tarnwik::de {

using detail::all_ascii_digits;
using detail::decode;
using detail::is_ascii_digit;
using detail::is_ascii_letter;

namespace {

// Official long names and the short forms addresses are filed under. The
// last row lengthens instead (see ludwigshafen_strict_form).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOfficialCommuneAliases = {{
    {"bad homburg vor der hohe", "bad homburg v d hohe"},
    {"limburg an der lahn", "limburg a d lahn"},
    {"rotenburg an der fulda", "rotenburg a d fulda"},
    {"ludwigshafen rhein", "ludwigshafen am rhein"},
}};

bool has_effect(const std::vector<Effect>& effects, Effect e) {
    return std::find(effects.begin(), effects.end(), e) != effects.end();
}

// Takes the list by value, so the caller's list is untouched. It may add a duplicate effect,
// unlike with_range.
std::vector<Effect> with(std::vector<Effect> effects, Effect e) {
    effects.push_back(e);
    return effects;
}

std::vector<Effect> with_range(std::vector<Effect> effects) {
    if (!has_effect(effects, Effect::HouseRange)) effects.push_back(Effect::HouseRange);
    return effects;
}

// Reserves one extra byte per token beyond their lengths, which covers the separating spaces.
std::string join(const std::vector<std::string_view>& toks) {
    size_t n = toks.size();
    for (std::string_view t : toks) n += t.size();
    std::string out;
    out.reserve(n);
    for (std::string_view t : toks) {
        if (!out.empty()) out.push_back(' ');
        out += t;
    }
    return out;
}

// Searches bytes for the UTF-8 forms of hyphen, en dash and em dash. Used as a cheap gate before
// the decoding scans.
bool contains_dash(std::string_view s) {
    return s.find('-') != std::string_view::npos || s.find("\u2013") != std::string_view::npos ||
           s.find("\u2014") != std::string_view::npos;
}

// The ASCII digit run ending at each character boundary of a left-to-right
// scan, and whether it stands alone on its left (starts the text or follows a
// character that is not alphanumeric). Kept for the boundary before the last
// character too, so that a range written "12a-" can look past its letter.
// Tracked forwards because raw text cannot be decoded backwards reliably.
struct DigitRuns {
    // run counts the digits in the run ending here; before_last is run as it was one character
    // earlier.
    size_t run = 0, before_last = 0;
    // alone is set when a run starts and kept until the next run starts, so it means something
    // only while run > 0.
    bool alone = false, alone_before_last = false;
    bool any = false;
    char32_t last = 0;

    void step(char32_t c) {
        // Snapshot before updating. After stepping over the letter of "12a", before_last is 2 and
        // alone_before_last is the flag of "12".
        before_last = run;
        alone_before_last = alone;
        if (c < 0x80 && is_ascii_digit(static_cast<char>(c))) {
            // In "Weg 12" the 1 follows a space, so alone is true. In "B12" it follows a letter,
            // so alone is false.
            if (run == 0) alone = !any || !detail::is_alnum(last);
            ++run;
        } else {
            run = 0;
        }
        last = c;
        any = true;
    }
};

// 1 to 4 digits standing alone on the left.
bool short_run(size_t run, bool alone) { return run >= 1 && run <= 4 && alone; }

// Digits starting at i, counting no further than 5.
size_t digits_at(std::string_view s, size_t i) {
    // Returns 5 for five or more digits, which every caller rejects as too long for a house
    // number.
    size_t k = i;
    while (k < s.size() && k - i < 5 && is_ascii_digit(s[k])) ++k;
    return k - i;
}

// Nothing alphanumeric starts at byte i.
bool ends_word(std::string_view s, size_t i) { return i >= s.size() || !detail::is_alnum(decode(s, i).cp); }

// Calls f(d, len, runs) for each dash at byte d (len bytes), runs describing
// the digits before it, until f returns true.
template <class F>
void for_each_dash(std::string_view s, F&& f) {
    // f sees runs before the dash is stepped, so runs covers only the text before it. Returning
    // true stops the scan at the first accepted dash.
    DigitRuns runs;
    for (size_t i = 0; i < s.size();) {
        const detail::Scalar c = decode(s, i);
        if ((c.cp == '-' || c.cp == U'\u2013' || c.cp == U'\u2014') && f(i, c.len, runs)) return;
        runs.step(c.cp);
        i += c.len;
    }
}

// The lower-cased text has at least three letters.
bool three_letters_lower(std::string_view s) {
    // Counts letters after full lower-casing, where one scalar can become several, and stops once
    // three are seen.
    int letters = 0;
    for (size_t i = 0; i < s.size() && letters < 3;) {
        const detail::Scalar c = decode(s, i);
        for (char32_t l : norm::ucd::lower_full(c.cp))
            if (detail::is_letter(l)) ++letters;
        i += c.len;
    }
    return letters >= 3;
}

// "Marktpl. 5" -> "Marktplatz 5": the first word before a house number that
// ends in "pl." after at least three letters. Tokens joined with single
// spaces.
std::optional<std::string> expand_platz(std::string_view raw) {
    // Cheap gate: without a dot, no token can end in "pl.".
    if (raw.find('.') == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> toks = detail::tokens(raw);
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
        const std::string_view t = toks[i];
        // Needs a token of at least four bytes followed by a token that starts with an ASCII
        // digit. The tail test folds ASCII case, so "PL." matches, and the expansion is always
        // written in lowercase.
        if (t.size() < 4 || !is_ascii_digit(toks[i + 1][0])) continue;
        const std::string_view tail = t.substr(t.size() - 3);
        if ((tail[0] | 0x20) != 'p' || (tail[1] | 0x20) != 'l' || tail[2] != '.') continue;
        const std::string_view stem = t.substr(0, t.size() - 3);
        // The stem needs three letters, so "Xpl. 5" is left alone. Only the first qualifying token
        // is expanded, and the output is rebuilt from tokens.
        if (!three_letters_lower(stem)) continue;
        std::string out;
        out.reserve(raw.size() + 4);
        for (size_t k = 0; k < toks.size(); ++k) {
            if (k) out.push_back(' ');
            if (k == i) {
                out += stem;
                out += "platz";
            } else {
                out += toks[k];
            }
        }
        return out;
    }
    return std::nullopt;
}

// Umlauts and sharp s spelled out the way ASCII-only sources write them.
std::optional<std::string> spell_umlauts(std::string_view raw) {
    // Gate: Ä, Ö, Ü, ä, ö, ü and ß all have UTF-8 lead byte 0xC3, and capital sharp s is looked
    // for separately. Other 0xC3 characters such as é pass the gate but change nothing, which ends
    // in nullopt.
    if (raw.find('\xC3') == std::string_view::npos && raw.find("\u1E9E") == std::string_view::npos)
        return std::nullopt;
    std::string out;
    out.reserve(raw.size() + 8);
    bool changed = false;
    for (size_t i = 0; i < raw.size();) {
        const detail::Scalar c = decode(raw, i);
        std::string_view r;
        switch (c.cp) {
            case U'Ä': r = "Ae"; break;
            case U'Ö': r = "Oe"; break;
            case U'Ü': r = "Ue"; break;
            case U'ä': r = "ae"; break;
            case U'ö': r = "oe"; break;
            case U'ü': r = "ue"; break;
            case U'ß': case U'\u1E9E': r = "ss"; break;
            default: break;
        }
        if (r.empty()) {
            out += raw.substr(i, c.len);
        } else {
            out += r;
            changed = true;
        }
        i += c.len;
    }
    if (!changed) return std::nullopt;
    return out;
}

// "12 bis 14", "12 und 14" -> "12 14" in normalised text.
std::optional<std::string> drop_range_words(std::string_view rs) {
    // After the gate, each digit-bis/und-digit triple collapses, left to right. Consumed tokens
    // are not rescanned, so "5 bis 7 und 9" becomes "5 7 und 9".
    if (!contains_token_phrase(rs, "bis") && !contains_token_phrase(rs, "und")) return std::nullopt;
    const std::vector<std::string_view> toks = detail::tokens(rs);
    std::vector<std::string_view> kept;
    kept.reserve(toks.size());
    bool dropped = false;
    for (size_t i = 0; i < toks.size();) {
        if (i + 2 < toks.size() && all_ascii_digits(toks[i]) && (toks[i + 1] == "bis" || toks[i + 1] == "und") &&
            all_ascii_digits(toks[i + 2])) {
            kept.push_back(toks[i]);
            kept.push_back(toks[i + 2]);
            i += 3;
            dropped = true;
        } else {
            kept.push_back(toks[i++]);
        }
    }
    if (!dropped) return std::nullopt;
    return join(kept);
}

// "Hauptstr 5/2" -> "Hauptstr 5 1 2", the normaliser's spelling of 5 1/2.
std::optional<std::string> half_house(std::string_view raw, std::string_view norm) {
    const size_t p = raw.find('/');
    // Needs exactly one slash, not first, with a digit before it and a lone 2 after it. "5/2"
    // qualifies; "5/21" and "5/2/3" do not.
    if (p == std::string_view::npos || p == 0 || raw.find('/', p + 1) != std::string_view::npos) return std::nullopt;
    if (p + 1 >= raw.size() || !is_ascii_digit(raw[p - 1]) || raw[p + 1] != '2') return std::nullopt;
    if (p + 2 < raw.size() && is_ascii_digit(raw[p + 2])) return std::nullopt;
    // With range words present, the slash is read as part of a range, not a half.
    if (contains_token_phrase(norm, "bis") || contains_token_phrase(norm, "und")) return std::nullopt;
    // q walks back to the start of the digit run before the slash.
    size_t q = p;
    while (q > 0 && is_ascii_digit(raw[q - 1])) --q;
    if (p - q == 1 && raw[q] == '1') {
        // "12 1/2" is already a half house number.
        const std::string_view before = detail::trim_end(raw.substr(0, q));
        if (!before.empty() && is_ascii_digit(before.back())) return std::nullopt;
    }
    // Puts " 1 " in place of the slash, then normalises the result.
    std::string out;
    out.reserve(raw.size() + 3);
    out += raw.substr(0, p);
    out += " 1 ";
    out += raw.substr(p + 1);
    return norm::normalize(out);
}

}  // namespace

// Each cleanup runs on the previous success's output, or on the raw text until one succeeds, so
// later steps see earlier rewrites. Every success is emitted with base plus all effects gathered
// so far. An empty result means no cleanup applied.
std::vector<std::pair<std::string, std::vector<Effect>>> raw_structural_cleanup_seeds(std::string_view text,
                                                                                      std::vector<Effect> base) {
    using Cleanup = std::optional<std::string> (*)(std::string_view);
    static constexpr std::array<std::pair<Cleanup, Effect>, 6> kChain = {{
        {restore_missing_postcode_comma_raw, Effect::MissingPostcodeComma},
        {strip_recipient_prefix_raw, Effect::RecipientPrefix},
        {strip_parenthetical_subaddress_raw, Effect::ParentheticalSubaddress},
        {strip_delivery_tail_raw, Effect::SubaddressTail},
        {select_three_field_address_raw, Effect::AddressField},
        {reorder_locality_first_raw, Effect::LocalityFirst},
    }};
    std::vector<std::pair<std::string, std::vector<Effect>>> out;
    std::string current;
    std::vector<Effect> effects = std::move(base);
    for (const auto& [cleanup, effect] : kChain) {
        std::optional<std::string> r = cleanup(out.empty() ? text : std::string_view(current));
        if (!r) continue;
        current = std::move(*r);
        effects.push_back(effect);
        out.emplace_back(current, effects);
    }
    return out;
}

// Finds the first dash joining two short house numbers where at least one side ends in a letter.
// Returns two rewrites: the text without the dash and the right-hand house, and the text with a
// space in place of the dash.
std::optional<std::pair<std::string, std::string>> compact_letter_house_range_variants(std::string_view text) {
    if (!contains_dash(text)) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> out;
    for_each_dash(text, [&](size_t d, size_t len, const DigitRuns& runs) {
        if (d == 0) return false;
        // After a letter the digits stand one character back, so the run before that letter is
        // tested.
        const bool left_letter = is_ascii_letter(text[d - 1]);
        if (!(left_letter ? short_run(runs.before_last, runs.alone_before_last) : short_run(runs.run, runs.alone)))
            return false;
        const size_t from = d + len;
        const size_t digits = digits_at(text, from);
        if (digits < 1 || digits > 4) return false;
        size_t end = from + digits;
        // For "Weg 12a-12c, Ort" the left run is 12, the right side is 12 plus c, and the word
        // ends at the comma. The results are "Weg 12a, Ort" and "Weg 12a 12c, Ort".
        if (end < text.size() && is_ascii_letter(text[end])) ++end;
        else if (!left_letter) return false;  // a plain numeric range
        if (!ends_word(text, end)) return false;
        const std::string_view before = text.substr(0, d);
        std::string left(before), spaced(before);
        left += text.substr(end);
        spaced.push_back(' ');
        spaced += text.substr(from);
        out.emplace(std::move(left), std::move(spaced));
        return true;
    });
    return out;
}

std::optional<std::pair<std::string, std::string>> expand_de_official_commune_alias(std::string_view text) {
    for (const auto& [long_form, short_form] : kOfficialCommuneAliases) {
        // The long form must be a whole tail after a space, preceded by a five-digit token, and
        // the first matching row wins. "x 12345 limburg an der lahn" becomes "x 12345 limburg a d
        // lahn", with locality "limburg a d lahn".
        if (text.size() <= long_form.size() || !text.ends_with(long_form)) continue;
        const size_t sp = text.size() - long_form.size() - 1;
        if (text[sp] != ' ') continue;
        const std::string_view before = text.substr(0, sp);
        const std::string_view postcode = detail::last_token(before);
        if (postcode.size() != 5 || !all_ascii_digits(postcode)) continue;
        std::string rewritten(before);
        rewritten.push_back(' ');
        rewritten += short_form;
        return std::pair{std::move(rewritten), std::string(short_form)};
    }
    return std::nullopt;
}

// Uses the same left-run test as the compact variants, but the right side must be bare digits that
// end a word. "Weg 12-14 Ort" becomes "Weg 12 Ort", while "12-14a" is not cut.
std::optional<std::string> detail::numeric_house_range_cut(std::string_view text) {
    if (!contains_dash(text)) return std::nullopt;
    std::optional<std::string> out;
    for_each_dash(text, [&](size_t d, size_t len, const DigitRuns& runs) {
        if (d == 0 || !short_run(runs.run, runs.alone)) return false;
        const size_t digits = digits_at(text, d + len);
        if (digits < 1 || digits > 4 || !ends_word(text, d + len + digits)) return false;
        std::string cut(text.substr(0, d));
        cut += text.substr(d + len + digits);
        out = std::move(cut);
        return true;
    });
    return out;
}

std::vector<DeQuerySeed> detail::derived_seeds(std::string_view text, const std::string& norm,
                                               const std::optional<std::pair<std::string, std::string>>& compact,
                                               const CleanupSeeds& cleanups) {
    // Base effects for seeds that come from the whole text. A compact letter range marks them
    // HouseRange.
    const std::vector<Effect> base = compact ? std::vector<Effect>{Effect::HouseRange} : std::vector<Effect>{};
    std::vector<DeQuerySeed> seeds;
    // The normalised text is always the first seed. add_unless_norm drops only exact copies of it;
    // other duplicates stay.
    seeds.push_back({norm, base});
    const auto add_unless_norm = [&](std::string s, const std::vector<Effect>& effects) {
        if (s != norm) seeds.push_back({std::move(s), effects});
    };

    for (const auto& [r, e] : cleanups) add_unless_norm(norm::normalize(r), e);

    // For one item, either the raw text or a cleanup output, adds its Platz expansion tagged
    // Abbrev. A second seed with HouseRange is added when spacing the range separators changes the
    // normalised form.
    const auto platz = [&](std::string_view item, const std::vector<Effect>& effects) {
        const std::optional<std::string> expanded = expand_platz(item);
        if (!expanded) return;
        const std::vector<Effect> abbrev = with(effects, Effect::Abbrev);
        std::string n = norm::normalize(*expanded);
        std::string spaced = norm::normalize(range_separators_to_spaces(*expanded));
        const bool range = spaced != n;
        seeds.push_back({std::move(n), abbrev});
        if (range) seeds.push_back({std::move(spaced), with_range(abbrev)});
    };
    platz(text, base);
    for (const auto& [r, e] : cleanups) platz(r, e);

    if (compact) {
        add_unless_norm(norm::normalize(compact->first), base);
        add_unless_norm(norm::normalize(compact->second), base);
    }

    if (std::optional<std::string> spelled = spell_umlauts(text))
        add_unless_norm(norm::normalize(*spelled), with(base, Effect::Umlaut));

    // Without a dash the spaced form is the text itself.
    std::string rs = contains_dash(text) ? norm::normalize(range_separators_to_spaces(text)) : norm;
    if (rs != norm) seeds.push_back({rs, with_range(base)});
    // drop_range_words works on the spaced, normalised form.
    if (std::optional<std::string> words = drop_range_words(rs)) seeds.push_back({std::move(*words), with_range(base)});

    // The half-house seed carries HouseSlash alone, without the base effects.
    if (std::optional<std::string> half = half_house(text, norm)) seeds.push_back({std::move(*half), {Effect::HouseSlash}});
    return seeds;
}

// Builds the same compact forms, cleanups and normalised text that read_query builds, for callers
// that need only the seeds.
std::vector<DeQuerySeed> derived_seeds(std::string_view text) {
    auto compact = compact_letter_house_range_variants(text);
    std::vector<Effect> base;
    if (compact) base.push_back(Effect::HouseRange);
    const detail::CleanupSeeds cleanups = raw_structural_cleanup_seeds(text, std::move(base));
    return detail::derived_seeds(text, norm::normalize(text), compact, cleanups);
}

// Builds every seed, so each call costs a full seed derivation. A compact letter range, or any
// dash whose spacing changes the normalised text, already makes this false.
bool postal_tail_eligible(std::string_view text) {
    for (const DeQuerySeed& s : derived_seeds(text))
        if (has_effect(s.effects, Effect::HouseRange) || has_effect(s.effects, Effect::HouseSlash)) return false;
    return true;
}

}  // namespace tarnwik::de
