/*
 * Recognises query texts that are flattened address records and turns them into retry texts, and
 * matches street names against the index through keys that fold street types and personal titles.
 * Every recogniser reads the field settings afresh on each call and returns nothing when the
 * settings are disabled or incomplete. cityless_field_address wants a two-field "street, number";
 * address_field_retries finds the locality and region with find_locality and builds twelve
 * numbered retry texts; geographic_field_retry finds a commune in the place words with
 * place_segments and group_locality. On the street side, street_data_variants and
 * field_street_type_key give the keys that projection_key_test looks up in maps built by
 * build_street_map. field_house_from_ids turns a set of street ids and a number into a single
 * house hit.
 */
#include "query/cascade/fields.hpp"

#include <algorithm>
#include <map>

#include "norm/norm.hpp"
#include "norm/unicode.hpp"
#include "query/cascade/field_settings.hpp"
#include "query/keys.hpp"
#include "query/search/communes.hpp"
#include "query/search/hits.hpp"
#include "util/text.hpp"

namespace tarnwik::query {

namespace {

using S = MatchFlags::Slot;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives the whole text when the separator is absent, so callers can chain it over several
// separators.
std::string_view before(std::string_view s, std::string_view sep) {
    const size_t at = s.find(sep);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

// The street of a field address ends at the number's field: "12 - Centro"
// numbers the house, the rest of the field names a district.
std::string_view number_part(std::string_view field) { return trim_white(before(field, " - ")); }

// ---------------------------------------------------------------- variants

// How a rule pair rewrites a street: a number spelled as a word anywhere in
// it (0), one street-type word for another at its start (1), or a type word
// that grows a word ("rua" / "rua do", 2).
int pair_class(const std::pair<std::string, std::string>& p) {
    // Classes are tested in order: ("12", "doze") is 0 because one side is all digits, ("rua",
    // "rua do") is 2, and ("av", "avenida") is 1 because "avenida" does not continue "av" with a
    // space.
    const auto& [a, b] = p;
    if (text::all_ascii_digits(a) || text::all_ascii_digits(b)) return 0;
    const auto extends = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == ' ';
    };
    return extends(b, a) || extends(a, b) ? 2 : 1;
}

// The words that class-2 pairs add after their shorter side, so that a
// street which already has one does not get another in front of it.
std::vector<std::string> added_words(const rules::PairList& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) {
        if (pair_class(p) != 2) continue;
        // The longer side is taken whichever way round the pair is written, so ("rua do", "rua")
        // and ("rua", "rua do") both add "do".
        const bool a_longer = p.first.size() >= p.second.size();
        const std::string_view l = a_longer ? p.first : p.second, s = a_longer ? p.second : p.first;
        if (!(l.size() > s.size() && l.starts_with(s) && l[s.size()] == ' ')) continue;
        const std::string_view rest = l.substr(s.size() + 1);
        // Only a single added word is kept: "rua de la" over "rua" adds "de la", which has a space
        // and is skipped.
        if (rest.find(' ') == std::string_view::npos) out.emplace_back(rest);
    }
    return out;
}

// ------------------------------------------------------------- projection

// The personal titles of the settings: the words a street name may carry or
// leave out, and their short forms.
struct TitleWords {
    std::vector<std::string_view> titles;
    std::vector<std::pair<std::string_view, std::string_view>> aliases;  // alias, title

    // Both the titles and the alias list must be set; an alias entry without a colon is ignored.
    static std::optional<TitleWords> from_settings() {
        const FieldSettings s = field_settings();
        if (!s.street_titles || !s.street_title_aliases) return std::nullopt;
        TitleWords t;
        t.titles = split_white(*s.street_titles);
        for (std::string_view entry : split_white(*s.street_title_aliases)) {
            const size_t colon = entry.find(':');
            if (colon != std::string_view::npos)
                t.aliases.emplace_back(entry.substr(0, colon), entry.substr(colon + 1));
        }
        return t;
    }

    // Titles spelled out, and left out but for a first word.
    std::optional<std::string> key(std::string_view street, const StreetTypeAliases& types) const {
        const std::string prepared = prepared_query_key(street);
        std::vector<std::string_view> kept;
        for (std::string_view word : split_white(prepared)) {
            // An alias is first replaced by its title, so that the title test below also drops it.
            for (const auto& [alias, title] : aliases)
                if (alias == word) {
                    word = title;
                    break;
                }
            // A title is dropped everywhere except as the first kept word. With an alias dr:doutor
            // and the title doutor, "rua dr joao silva" becomes "rua joao silva".
            if (!kept.empty() && std::find(titles.begin(), titles.end(), word) != titles.end()) continue;
            kept.push_back(word);
        }
        // A name left with fewer than two words has no title key, so a street named by a bare
        // title is never matched this way.
        if (kept.size() < 2) return std::nullopt;
        std::string joined;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i) joined += ' ';
            joined += kept[i];
        }
        return field_street_type_key(joined, types);
    }
};

FieldStreetMap build_street_map(const Index& index, bool by_title) {
    const StreetTypeAliases aliases = field_street_type_aliases();
    const std::optional<TitleWords> titles = by_title ? TitleWords::from_settings() : std::nullopt;
    FieldStreetMap map;
    // Title matching without both title settings gives an empty map rather than a map keyed
    // without titles.
    if (by_title && !titles) return map;
    for (uint32_t id = 0; id < index.street_count(); ++id) {
        const std::string_view name = index.name(index.street(id).name_off);
        std::optional<std::string> key =
            by_title ? titles->key(name, aliases) : field_street_type_key(prepared_query_key(name), aliases);
        // Several streets can share one key, so each key collects every street id that produces
        // it.
        if (key) map[std::move(*key)].push_back(id);
    }
    return map;
}

// -------------------------------------------------------- address fields

// A region code ends the locality field: "Lisboa, LX" (comma form) or
// "Lisboa - LX" (hyphen form).
struct LocalityAt {
    size_t field = 0;         // where the locality is written
    std::string_view text;    // the locality as written
    size_t region_field = 0;  // where the region code is written
    std::string_view region;  // the region code as written
    bool hyphen = false;
};

std::optional<LocalityAt> find_locality(const std::vector<std::string_view>& f, const FieldSettings& s) {
    // Fields are scanned from the last back, and the first field that carries a region decides.
    // Within one field the comma form is tried before the hyphen form.
    for (size_t i = f.size(); i-- > 0;) {
        if (s.has_form("comma") && s.is_region(f[i])) {
            // A region code in the first field leaves no field before it for the locality.
            if (i == 0) return std::nullopt;
            return LocalityAt{i - 1, f[i - 1], i, f[i], false};
        }
        if (s.has_form("hyphen")) {
            // The last " - " of the field is used, so in "Centro - Lisboa - LX" the locality is
            // "Centro - Lisboa" and the region is "LX".
            const size_t dash = f[i].rfind(" - ");
            if (dash == std::string_view::npos) continue;
            const std::string_view region = trim_white(f[i].substr(dash + 3));
            if (s.is_region(region)) return LocalityAt{i, trim_white(f[i].substr(0, dash)), i, region, true};
        }
    }
    return std::nullopt;
}

// A house-number token at the start of `p`, followed by white space or a
// separator: its length, or 0.
size_t leading_number_token(std::string_view p) {
    size_t d = 0;
    while (d < p.size() && ascii_digit(p[d])) ++d;
    if (d == 0 || d > 5) return 0;
    const auto separated = [&](size_t at) {
        if (at >= p.size()) return false;
        const std::string_view rest = p.substr(at);
        return rest[0] == ',' || rest[0] == '-' || rest[0] == '.' || rest.starts_with("\u2013") ||
               rest.starts_with("\u2014") || starts_white(rest);
    };
    // One letter glued to the digits counts only when a separator follows it: "12a, Centro" gives
    // 3, and "12ab" gives 0.
    if (d < p.size() && ascii_letter(p[d]) && separated(d + 1)) return d + 1;
    // A number that ends the text has nothing after it and gives 0, so "12" alone is not a leading
    // number.
    return separated(d) ? d : 0;
}

// Alphabetic characters, white space and apostrophes only: what a commune
// name may be looked up as.
bool place_run(std::string_view run) {
    // Malformed UTF-8 is rejected outright. A hyphen is not accepted either, unlike in
    // is_locality_text.
    if (!text::valid_utf8(run)) return false;
    for (size_t i = 0; i < run.size();) {
        const char32_t c = text::next_scalar(run, i);
        if (c != U'\'' && c != 0x2019 && !norm::ucd::is_alphabetic(c) && !norm::ucd::is_white_space(c)) return false;
    }
    return true;
}

// The place text cut at the separators people put between district,
// locality and region.
std::vector<std::string_view> place_segments(std::string_view place) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < place.size();) {
        const std::string_view rest = place.substr(i);
        size_t sep = 0;
        if (rest[0] == ',' || rest[0] == '-' || rest[0] == '.')
            sep = 1;
        else if (rest.starts_with("\u2013") || rest.starts_with("\u2014"))
            sep = 3;
        if (sep) {
            // Adjacent separators give empty segments, and the result always holds at least one
            // segment.
            out.push_back(place.substr(start, i - start));
            i += sep;
            start = i;
        } else {
            ++i;
        }
    }
    out.push_back(place.substr(start));
    return out;
}

// The first run of a group's words that names a commune, trying each end
// from the last word back and, for each, the starts from the first word on.
// A commune name is found by walking each start forward while some commune
// key begins with the run: a group of many words costs what its few
// promising runs cost, not every run of it.
std::optional<std::string> group_locality(const Index& index, const std::vector<std::string_view>& group) {
    const size_t n = group.size();
    constexpr size_t kNone = static_cast<size_t>(-1);
    // Starts are tried in increasing order, so each entry keeps the smallest start whose run
    // ending there names a commune.
    std::vector<size_t> first_start(n, kNone);  // by end: the first start whose run names a commune
    for (size_t start = 0; start < n; ++start) {
        std::string run;
        for (size_t end = start; end < n; ++end) {
            // A word that cannot be part of a commune name ends every run through it.
            if (!place_run(group[end])) break;
            if (end > start) run += ' ';
            run += group[end];
            // Stops growing the run as soon as no commune key starts with it; this keeps a long
            // group cheap.
            if (!index.communes_fst().may_have_prefix(run)) break;
            if (first_start[end] == kNone && !communes_by_name_raw(index, run).empty()) first_start[end] = start;
        }
    }
    // The run with the largest end wins. If only words 0 to 1 and words 1 to 2 name communes, end
    // 2 is found first and the answer is words 1 to 2.
    for (size_t end = n; end-- > 0;) {
        if (first_start[end] == kNone) continue;
        std::string run(group[first_start[end]]);
        for (size_t i = first_start[end] + 1; i <= end; ++i) (run += ' ') += group[i];
        return run;
    }
    return std::nullopt;
}

}  // namespace

// ----------------------------------------------------------------- recognisers

std::optional<CitylessFieldAddress> cityless_field_address(std::string_view text) {
    const FieldSettings s = field_settings();
    if (!s.enabled) return std::nullopt;
    const std::vector<std::string_view> f = split_fields(text);
    // Exactly two fields are needed, and the first must hold a letter, so a bare "12, 34" is not a
    // street.
    if (f.size() != 2 || !has_alphabetic(f[0])) return std::nullopt;
    const std::string_view unlabelled = field_number_unlabel(f[1]);
    // The number is cut before any spaced hyphen, en dash or em dash, so "12 - Centro" leaves
    // "12".
    const std::string_view token =
        trim_white(before(before(before(unlabelled, " - "), " \u2013 "), " \u2014 "));
    if (!is_house_number_token(token)) return std::nullopt;
    // Any word of the number field that is a region code means the text names a place, so it is
    // not cityless.
    if (s.regions)
        for (std::string_view w : split_white(unlabelled))
            if (s.is_region(w)) return std::nullopt;
    const std::optional<uint32_t> number = numeric_house_prefix(token);
    if (!number) return std::nullopt;
    return CitylessFieldAddress{prepared_query_key(f[0]), *number};
}

std::optional<AddressFieldRetries> address_field_retries(std::string_view text) {
    const FieldSettings s = field_settings();
    // All of enabled, regions, forms, postal digits and postal split must be set.
    if (!s.enabled || !s.regions || !s.forms || !s.postal_digits || !s.postal_split) return std::nullopt;
    const uint64_t D = *s.postal_digits, Sp = *s.postal_split;

    // Rebuilds the text with field 1 unlabelled and the fields joined by a bare ','. A text with
    // fewer than two fields is used as it is.
    std::string t(text);
    {
        std::vector<std::string_view> raw = split_fields(text);
        if (raw.size() >= 2) {
            raw[1] = field_number_unlabel(raw[1]);
            t.clear();
            for (size_t i = 0; i < raw.size(); ++i) {
                if (i) t += ',';
                t += raw[i];
            }
        }
    }
    // These views point into t, which stays alive until every retry below has been built from
    // them.
    const std::vector<std::string_view> f = split_fields(t);

    std::optional<LocalityAt> loc = find_locality(f, s);
    if (!loc) return std::nullopt;
    // A postcode between the locality and its region: "Lisboa, 1000-205, LX".
    if (is_postcode_field(f[loc->field], D, Sp)) {
        if (loc->field == 0) return std::nullopt;
        loc->field -= 1;
        loc->text = f[loc->field];
    }
    // The locality must come after a street field and must read as locality text after
    // composition.
    if (loc->field == 0 || !is_locality_text(loc->text, true)) return std::nullopt;

    // The house number: "street, 12 - district, ..." or "street 12, ...".
    std::string_view number_text;
    size_t number_field = 0;
    bool in_field_1 = false;
    std::string_view street_only;  // field 0 before the number, when it ends field 0
    // A number in field 1 is preferred; only when field 1 is not a number is the last word of a
    // multi-word field 0 tried.
    if (is_house_number_token(number_part(f[1]))) {
        number_text = number_part(f[1]);
        number_field = 1;
        in_field_1 = true;
    } else if (has_white(f[0])) {
        const std::vector<std::string_view> words = split_white(f[0]);
        if (words.empty() || !is_house_number_token(words.back())) return std::nullopt;
        number_text = words.back();
        // The street is the part of field 0 before the number word, found by the offset of that
        // word inside field 0.
        street_only = trim_white(f[0].substr(0, static_cast<size_t>(words.back().data() - f[0].data())));
    } else {
        return std::nullopt;
    }
    // A number written in field 1 with the locality also in field 1 gives nothing, because the
    // number must come before the locality.
    if (number_field >= loc->field) return std::nullopt;
    const std::optional<uint32_t> number = numeric_house_prefix(number_text);
    if (!number) return std::nullopt;

    // With the number in field 1, fields 0 and 1 together form the street and number; otherwise
    // field 0 alone holds both.
    const size_t street_end = in_field_1 ? 2 : 1;  // fields [0, street_end) hold the street
    const auto is_pc = [&](size_t i) { return is_postcode_field(f[i], D, Sp); };
    const auto all_fields = [&](auto&& cell) {
        std::vector<std::string> out;
        for (size_t i = 0; i < f.size(); ++i)
            if (std::optional<std::string> c = cell(i)) out.push_back(std::move(*c));
        return join_fields(out);
    };
    const auto as_is = [&](size_t i) { return std::optional<std::string>(std::string(f[i])); };
    const auto postcodes_as = [&](auto&& rewrite) {
        return all_fields([&](size_t i) {
            return std::optional<std::string>(is_pc(i) ? rewrite(f[i]) : std::string(f[i]));
        });
    };
    const auto with_locality = [&](const std::string& cell) {
        return all_fields([&](size_t i) -> std::optional<std::string> {
            if (i == loc->field) return cell;
            if (!loc->hyphen && i == loc->region_field) return std::nullopt;
            return std::string(f[i]);
        });
    };
    // A split hyphen can only be written when at least one digit falls on each side of it.
    const bool split_pc = 0 < Sp && Sp < D;

    std::vector<std::string> retries;
    const auto store = [&](std::string c) {
        // The first two retries are always kept. From the third on, a retry equal to the text or
        // to an earlier retry is stored as an empty string, so each retry keeps its numbered slot.
        if (retries.size() >= 2 && (c == t || std::find(retries.begin(), retries.end(), c) != retries.end())) c.clear();
        retries.push_back(std::move(c));
    };

    {  // 1: street, postcodes before the locality, locality and what follows
        std::vector<std::string> out;
        for (size_t i = 0; i < street_end; ++i) out.emplace_back(f[i]);
        // Retry 1 drops whatever lies between the street and the locality except postcodes, such
        // as a district field.
        for (size_t i = street_end; i < loc->field; ++i)
            if (is_pc(i)) out.emplace_back(f[i]);
        for (size_t i = loc->field; i < f.size(); ++i) out.emplace_back(f[i]);
        store(join_fields(out));
    }
    {  // 2: street and locality alone
        std::vector<std::string> out{std::string(f[0])};
        if (in_field_1) out.emplace_back(number_text);
        out.emplace_back(loc->text);
        store(join_fields(out));
    }
    // Retry 3 is every field without its postcodes.
    store(all_fields([&](size_t i) { return is_pc(i) ? std::nullopt : as_is(i); }));               // 3
    // Retry 4 leaves the locality alone: in the hyphen form the region leaves its field, and in
    // the comma form its own field is dropped.
    store(with_locality(std::string(loc->text)));                                                    // 4
    // Retry 5 writes the region after the locality with a spaced hyphen, in its field, and drops a
    // separate region field.
    store(with_locality(std::string(loc->text) + " - " + std::string(loc->region)));                // 5
    if (loc->hyphen)                                                                                 // 6
        store(with_locality(std::string(loc->text) + ", " + std::string(loc->region)));
    else
        store(all_fields(as_is));
    // Retries 7 to 9 rewrite only the postcode fields. With digits 7 and split 4, "1000-205"
    // becomes "1000205" in 7, "1000-205" in 8 and "1000" in 9.
    store(postcodes_as([&](std::string_view pc) { return ascii_digits(pc); }));                        // 7
    store(postcodes_as([&](std::string_view pc) {                                                    // 8
        const std::string d = ascii_digits(pc);
        return split_pc ? d.substr(0, Sp) + "-" + d.substr(Sp) : d;
    }));
    store(postcodes_as([&](std::string_view pc) {                                                    // 9
        const std::string d = ascii_digits(pc);
        return split_pc ? d.substr(0, Sp) : d;
    }));
    {  // 10: up to the region, then the postcodes after it
        std::vector<std::string> out;
        // Retry 10 keeps everything up to the region field, and after it only the postcodes.
        for (size_t i = 0; i <= loc->region_field; ++i) out.emplace_back(f[i]);
        for (size_t i = loc->region_field + 1; i < f.size(); ++i)
            if (is_pc(i)) out.emplace_back(f[i]);
        store(join_fields(out));
    }
    if (!in_field_1) {  // 11, 12: the number written after the street, as a field of its own
        std::vector<std::string> out{std::string(street_only), std::string(number_text)};
        for (size_t i = 1; i < f.size(); ++i) out.emplace_back(f[i]);
        store(join_fields(out));
        store(join_fields(std::vector<std::string_view>{street_only, number_text, loc->text}));
    } else {
        // Two empty slots keep the list at twelve entries when the number is already a field of
        // its own.
        retries.emplace_back();
        retries.emplace_back();
    }
    // The locality is handed back in its normalised form, next to the raw retries and the number.
    return AddressFieldRetries{norm::normalize(loc->text), std::move(retries), *number};
}

std::optional<GeographicFieldRetry> geographic_field_retry(const Index& index, std::string_view text) {
    const FieldSettings s = field_settings();
    if (!s.enabled) return std::nullopt;
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view street = trim_white(text.substr(0, comma));
    // The street is everything before the first comma; the rest, with its number label removed,
    // holds the number and the place.
    const std::string_view p = trim_white(field_number_unlabel(trim_white(text.substr(comma + 1))));

    std::string_view number_text, place;
    if (const size_t n = leading_number_token(p)) {
        number_text = p.substr(0, n);
        // The place keeps the separator that followed the number, which place_segments then cuts
        // off as an empty first segment.
        place = p.substr(n);
    } else {
        // "Rua Nova 12, Centro - Braga": the number ends the street field.
        const std::vector<std::string_view> words = split_white(street);
        // A number that ends the street field needs at least one street word before it.
        if (words.size() < 2 || !is_house_number_token(words.back())) return std::nullopt;
        number_text = words.back();
        street = trim_white(street.substr(0, static_cast<size_t>(words.back().data() - street.data())));
        place = p;
    }
    if (street.empty() || !has_alphabetic(street)) return std::nullopt;
    if (!s.regions || !s.postal_digits || !s.postal_split) return std::nullopt;
    const uint64_t D = *s.postal_digits, Sp = *s.postal_split;

    const std::vector<std::string_view> segments = place_segments(place);
    std::vector<std::vector<std::string>> words;  // normalised words of each segment
    bool region_named = false;
    for (std::string_view seg : segments) {
        const std::string normalised = norm::normalize(seg);
        std::vector<std::string> w;
        for (std::string_view x : split_white(normalised)) w.emplace_back(x);
        // Region codes are matched on the normalised words of the place.
        for (const std::string& x : w) region_named = region_named || s.is_region(x);
        words.push_back(std::move(w));
    }
    bool postcode_written = false;
    for (std::string_view token : split_white(place)) {
        // Brackets and other marks around a token are stripped before the postcode test, so
        // "(1000-205)" still counts as a written postcode.
        const auto keep = [](char c) { return ascii_digit(c) || c == '-'; };
        size_t a = 0, b = token.size();
        while (a < b && !keep(token[a])) ++a;
        while (b > a && !keep(token[b - 1])) --b;
        postcode_written = postcode_written || is_postcode_field(token.substr(a, b - a), D, Sp);
    }

    std::optional<std::string> current;
    bool conflict = false, after_region = false;
    for (const std::vector<std::string>& seg : words) {
        // Groups of place words between the region codes of the segment.
        std::vector<std::vector<std::string_view>> groups(1);
        for (const std::string& w : seg) {
            if (s.is_region(w))
                groups.emplace_back();
            else
                groups.back().push_back(w);
        }
        for (size_t g = 0; g < groups.size(); ++g) {
            // Once any group follows a region code, every later group in every later segment
            // counts as after the region.
            if (g > 0) after_region = true;
            std::optional<std::string> found = group_locality(index, groups[g]);
            if (!found) continue;
            if (!after_region) {
                // Before a region, a later commune replaces an earlier one, and two different ones
                // mark a conflict.
                if (current && *current != *found) conflict = true;
                current = std::move(found);
            } else if (!current || *current != *found) {
                // After a region, a commune that differs from the one already chosen, or one found
                // with nothing chosen, makes the place ambiguous and gives nothing.
                return std::nullopt;
            }
        }
    }
    // A conflict is tolerated unless a postcode was written and no region code was named.
    if (postcode_written && !region_named && conflict) return std::nullopt;
    if (!current) return std::nullopt;
    const std::optional<uint32_t> number = numeric_house_prefix(number_text);
    if (!number) return std::nullopt;
    // The retry is "street, number, commune", with the commune in its normalised form as
    // group_locality built it.
    std::string retry = std::string(street) + ", " + std::string(number_text) + ", " + *current;
    return GeographicFieldRetry{std::move(retry), *number, std::move(*current)};
}

// ------------------------------------------------------------------- keys

std::vector<std::string> street_data_variants(std::string_view street) {
    constexpr size_t kMaxVariants = 9;
    std::vector<std::string> list{std::string(street)};
    // The original street is always the first variant, and with no pairs it is the only one.
    const rules::PairList& pairs = rules::current().kind24_pairs;
    if (pairs.empty()) return list;
    const std::vector<std::string> added = added_words(pairs);

    // Each pass rewrites a snapshot of the list, so a variant made in one pass is rewritten only
    // by the following passes, in class order 0, 1, 2.
    for (int pass = 0; pass <= 2; ++pass) {
        const std::vector<std::string> snapshot = list;
        for (const std::string& v : snapshot)
            for (const auto& pair : pairs) {
                if (pair_class(pair) != pass) continue;
                const auto& [a, b] = pair;
                std::string fresh;
                if (pass == 0) {
                    const std::string padded = " " + v + " ";
                    // Pass 0 replaces the first whole-word occurrence of a with b; the padding
                    // lets a word at either end match.
                    const size_t at = padded.find(" " + a + " ");
                    if (at == std::string::npos) continue;
                    std::string replaced = padded.substr(0, at) + " " + b + " " + padded.substr(at + a.size() + 2);
                    fresh = std::string(trim_white(replaced));
                } else {
                    // Passes 1 and 2 rewrite only a street that starts with a and then a space,
                    // replacing that prefix with b.
                    if (!(v.size() > a.size() && v.starts_with(a) && v[a.size()] == ' ')) continue;
                    const std::string_view rest = std::string_view(v).substr(a.size() + 1);
                    if (pass == 2 && b.size() > a.size() && b.starts_with(a) && b[a.size()] == ' ') {
                        const std::string_view first = before(rest, " ");
                        // For the pair ("rua", "rua do") this skips "rua do carmo", whose next
                        // word "do" is already an added word, so "rua do do carmo" is never made.
                        if (std::find(added.begin(), added.end(), first) != added.end()) continue;
                    }
                    fresh = b + " " + std::string(rest);
                }
                if (std::find(list.begin(), list.end(), fresh) != list.end()) continue;
                // Reaching nine variants ends the whole function at once, so later pairs and
                // passes are not tried.
                if (list.size() >= kMaxVariants) return list;
                list.push_back(std::move(fresh));
            }
    }
    return list;
}

StreetTypeAliases field_street_type_aliases() {
    const Rules& rules = rules::current();
    // Union-find over the words of the qualifying pairs; std::map keeps the
    // words in byte order, so the smallest of a group is found first.
    std::map<std::string, std::string, std::less<>> parent;
    const auto root = [&](const std::string& w) {
        std::string r = w;
        while (parent.at(r) != r) r = parent.at(r);
        // Points every word on the path straight at the root, so later lookups take a single step.
        for (std::string x = w; parent.at(x) != r;) {
            std::string next = parent.at(x);
            parent[x] = r;
            x = std::move(next);
        }
        return r;
    };
    for (const auto& [a, b] : rules.kind24_pairs) {
        // Only pairs of two single street-type words are joined; a pair with an empty or
        // multi-word side is skipped.
        if (a.empty() || b.empty() || has_white(a) || has_white(b)) continue;
        if (!rules.is_street_type(a) || !rules.is_street_type(b)) continue;
        parent.try_emplace(a, a);
        parent.try_emplace(b, b);
        const std::string ra = root(a), rb = root(b);
        if (ra == rb) continue;
        // The smaller root stands for the joined group.
        if (ra < rb)
            parent[rb] = ra;
        else
            parent[ra] = rb;
    }
    StreetTypeAliases out;
    // Every word, roots included, maps to the byte-smallest word of its group. The pairs (avenida,
    // av) and (av, avda) both map avenida and avda to "av".
    for (const auto& [word, unused] : parent) out.emplace(word, root(word));
    return out;
}

std::string field_street_type_key(std::string_view text, const StreetTypeAliases& aliases) {
    const size_t space = text.find(' ');
    // Only the first word is folded, and a one-word text is returned unchanged even when it is an
    // alias.
    if (space == std::string_view::npos) return std::string(text);
    auto it = aliases.find(text.substr(0, space));
    if (it == aliases.end()) return std::string(text);
    std::string out = it->second;
    // The rest keeps its leading space, so "avenida da liberdade" becomes "av da liberdade".
    out += text.substr(space);
    return out;
}

const FieldStreetMap& field_street_projection(const Index& index) {
    // The index keeps one street map per kind; the builder given here is used only to produce the
    // map it hands back.
    return index.lazy_street_map(LazyStreetMap::field_projection, [&] { return build_street_map(index, false); });
}

const FieldStreetMap& title_street_map(const Index& index) {
    return index.lazy_street_map(LazyStreetMap::titles, [&] { return build_street_map(index, true); });
}

std::optional<std::string> title_street_key(const Index&, std::string_view street) {
    const std::optional<TitleWords> titles = TitleWords::from_settings();
    if (!titles) return std::nullopt;
    return titles->key(street, field_street_type_aliases());
}

bool projection_key_test(const FieldStreetMap& projection, const StreetTypeAliases& aliases, std::string_view text) {
    // An empty map answers false without preparing the text's key.
    if (projection.empty()) return false;
    const std::string key = prepared_query_key(text);
    for (const std::string& candidate : street_data_variants(key))
        if (projection.contains(field_street_type_key(candidate, aliases))) return true;
    return false;
}

// ------------------------------------------------------------------ houses

std::optional<HitWithFeatures> field_house_from_ids(const Index& index, std::span<const uint32_t> ids,
                                                    uint32_t number) {
    // Two houses of that number further apart than this are two places, and
    // the text does not say which.
    constexpr double kSamePlaceKm = 0.15;
    std::optional<std::pair<uint32_t, HouseRecord>> chosen;  // street id, house
    for (uint32_t id : ids) {
        // Ids beyond the index's streets are skipped rather than rejected.
        if (id >= index.street_count()) continue;
        const StreetRecord r = index.street(id);
        if (r.house_count == 0) continue;
        HouseWalk walk = index.walk_houses(id, r);
        HouseRecord h;
        while (walk.next(h)) {
            // Only the whole number is compared, so houses with different suffixes of that number
            // all take part.
            if (h.number != number) continue;
            if (!chosen) {
                chosen.emplace(id, h);
            } else if (Index::dist_km(chosen->second.lat_e7 / 1e7, chosen->second.lon_e7 / 1e7, h.lat_e7 / 1e7,
                                      h.lon_e7 / 1e7) > kSamePlaceKm) {
                return std::nullopt;
            }
        }
        // A house list that cannot be read makes the whole answer nothing, even when a house was
        // already chosen.
        if (walk.failed()) return std::nullopt;
    }
    if (!chosen) return std::nullopt;

    const auto& [street_id, house] = *chosen;
    const StreetRecord r = index.street(street_id);
    MatchFlags flags;
    flags.set(S::street_exact);
    flags.set(S::number_match);
    flags.set(S::house_requested);
    flags.set(S::house_rep, house.suffix_id == 0);

    Hit hit;
    hit.precision = "house";
    // Coordinates are stored as degrees times 10^7, so a lat_e7 of 384000000 gives 38.4.
    hit.lat = house.lat_e7 / 1e7;
    hit.lon = house.lon_e7 / 1e7;
    hit.housenumber = index.house_number(number, house.suffix_id);
    hit.postcode = index.postcode_for_house(r, house.postcode_off);
    hit.street = std::string(index.name(r.name_off));
    if (r.commune_id < index.commune_count())
        hit.commune = std::string(index.name(index.commune(r.commune_id).name_off));
    if (auto region = index.admin_at(hit.lat, hit.lon)) hit.region = std::string(*region);
    hit.flags = match_flags(flags);

    // Only a house without a suffix is the street's representative for the number, and that is the
    // one feature that changes between hits.
    const float rep = house.suffix_id == 0 ? 1.0f : 0.0f;
    const Features features{1, 0, 0, 0, 0, 0, 0, 1, rep, 1};
    if (const RankModel* model = index.rank_model()) {
        float score = model->bias;
        // With a rank model the score is its bias plus the weighted sum of the fixed features;
        // without one, a house without a suffix scores 5 and one with a suffix scores 4.
        for (size_t i = 0; i < features.size(); ++i) score += model->weights[i] * features[i];
        hit.score = score;
    } else {
        hit.score = house.suffix_id == 0 ? 5.0f : 4.0f;
    }
    // The extra 1 is added in both cases, after the model or fallback score.
    hit.score += 1.0f;
    hit.confidence = confidence_score(hit.precision, flags);
    // A negative score caps the confidence at 0.4, whatever the flags give.
    if (hit.score < 0) hit.confidence = std::min(hit.confidence, 0.4f);
    return HitWithFeatures{std::move(hit), features};
}

}  // namespace tarnwik::query
