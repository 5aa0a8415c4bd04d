// The rigid layouts the audited compound fallback reads, and the street keys
// it looks a reading up under.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "de/chars.hpp"
#include "de/de.hpp"
#include "norm/norm.hpp"

namespace tarnwik::de {
namespace {

using detail::all_ascii_digits;
using detail::digits_value;
using detail::last_space;
using detail::plain_house_number;
using detail::starts_with_words;
using detail::has_ascii_digit;
using detail::has_letter;
using detail::trim;
using detail::trim_end;
using detail::trim_start;


// True when every byte is below 0x80; an empty view gives true.
bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}


// Decodes the first character, so a non-ASCII space such as a no-break space counts; an empty view
// gives false.
bool starts_with_space(std::string_view s) { return !s.empty() && detail::is_space(detail::decode(s, 0).cp); }
// Compares the trimmed length rather than decoding backward, so invalid bytes split the same way
// as in every forward scan.
bool ends_with_space(std::string_view s) {
    return !s.empty() && trim_end(s).size() != s.size();
}

// Form A: "Hauptstr. 5 (Hinterhaus), 10115 Berlin", "Hauptstr. 5/7 (Aufgang
// B), 10115 Berlin".
std::optional<DeAuditedCompoundSpec> parenthetical_form(std::string_view text) {
    // Example: in "Hauptstr. 5/7 (Aufgang B), 10115 Berlin", before is "Hauptstr. 5/7", street is
    // "Hauptstr." and house is "5/7", so the reading is kind 2 with house 5 and extra_houses {7}.
    // A single house like "5" gives kind 1.
    if (std::count(text.begin(), text.end(), '(') != 1 || std::count(text.begin(), text.end(), ')') != 1)
        return std::nullopt;
    const size_t c = text.rfind("),");
    if (c == std::string_view::npos) return std::nullopt;
    const size_t open = text.rfind('(', c);
    // "(" may not open the text and must be preceded by white space.
    if (open == std::string_view::npos || open == 0 || !ends_with_space(text.substr(0, open))) return std::nullopt;
    if (!starts_with_space(text.substr(c + 2))) return std::nullopt;

    const std::string_view note = trim(text.substr(open + 1, c - open - 1));
    if (note.empty() || note.size() > 80 || !has_letter(note)) return std::nullopt;
    const std::string_view before = trim_end(text.substr(0, open));
    if (before.empty() || before.find_first_of(",;|") != std::string_view::npos) return std::nullopt;
    const auto space = last_space(before);
    if (!space) return std::nullopt;
    const std::string_view street = trim_end(before.substr(0, space->first));
    const std::string_view house = trim(before.substr(space->first + space->second));
    // The street may carry no digit at all, so the house can come only from the last token.
    if (street.empty() || !has_letter(street) || has_ascii_digit(street)) return std::nullopt;

    DeAuditedCompoundSpec spec;
    const size_t slash = house.find('/');
    if (slash == std::string_view::npos) {
        if (!plain_house_number(house)) return std::nullopt;
        spec.kind = 1;
        spec.house = digits_value(house);
    } else {
        const std::string_view left = house.substr(0, slash), right = house.substr(slash + 1);
        if (right.find('/') != std::string_view::npos) return std::nullopt;
        if (left.empty() || right.empty() || left[0] == '0' || right[0] == '0') return std::nullopt;
        const std::string n = norm::normalize(note);
        // A house pair is taken only with a note whose first normalised word is "aufgang".
        if (n.substr(0, n.find(' ')) != "aufgang") return std::nullopt;
        // Unsigned numbers that fit the house numbers of a sheet.
        if (left.size() > 9 || right.size() > 9 || !all_ascii_digits(left) || !all_ascii_digits(right))
            return std::nullopt;
        const uint32_t l = digits_value(left), r = digits_value(right);
        // The pair must rise, so "7/5" and "5/5" give no reading.
        if (l < 1 || l >= r) return std::nullopt;
        spec.kind = 2;
        spec.house = l;
        spec.extra_houses = {r};
    }
    // Postcode and locality come from after "), "; the locality is keyed through
    // de_audited_locality, which accepts a solidus only before "teck" or "breisgau".
    const auto place = de_audited_postcode_locality(trim_start(text.substr(c + 2)));
    if (!place) return std::nullopt;
    spec.street = de_product_normalize_street(street);
    // A street that normalises to nothing, such as punctuation alone, gives no reading.
    if (spec.street.empty()) return std::nullopt;
    auto locality = de_audited_locality(place->locality);
    if (!locality) return std::nullopt;
    spec.street_raw = std::string(street);
    spec.locality = std::move(*locality);
    spec.locality_raw = place->locality;
    spec.postcode_text = place->postcode_text;
    spec.postcode = place->postcode;
    return spec;
}

// Form B: "Muster GmbH, 5, Hauptstraße, Einkauf, Zentrale, Berlin,
// Deutschland, 10115".
std::optional<DeAuditedCompoundSpec> eight_field_form(std::string_view text) {
    // Needs eight fields of 1 to 96 bytes: field 1 a plain house number, field 7 five digits, and
    // every other field with a letter and no digit. Only field 2 (street) and field 5 (locality)
    // are kept; fields 0, 3, 4 and 6 are only checked.
    const std::vector<std::string_view> f = detail::fields(text);
    if (f.size() != 8) return std::nullopt;
    for (std::string_view x : f)
        if (x.empty() || x.size() > 96) return std::nullopt;
    const auto wordy = [](std::string_view x) { return has_letter(x) && !has_ascii_digit(x); };
    if (!wordy(f[0]) || !plain_house_number(f[1]) || !wordy(f[2])) return std::nullopt;
    for (size_t i = 3; i < 7; ++i)
        if (!wordy(f[i])) return std::nullopt;
    if (f[7].size() != 5 || !all_ascii_digits(f[7])) return std::nullopt;
    DeAuditedCompoundSpec spec;
    spec.kind = 0;
    spec.street = de_product_normalize_street(f[2]);
    spec.locality = de_product_normalize_text(f[5]);
    if (spec.street.empty() || spec.locality.empty()) return std::nullopt;
    spec.street_raw = std::string(f[2]);
    spec.locality_raw = std::string(f[5]);
    spec.house = digits_value(f[1]);
    spec.postcode_text = std::string(f[7]);
    spec.postcode = digits_value(f[7]);
    return spec;
}

// Form C: "c/o Max Mustermann Hauptstraße 5 Berlin, 10115 Berlin".
std::optional<DeAuditedCompoundSpec> care_of_form(std::string_view text) {
    // The length bounds come first so the byte checks for "c/o" and the space after it stay in
    // range; OR-ing with 0x20 also accepts upper-case "C" and "O".
    if (text.size() > 384 || text.size() < 4) return std::nullopt;
    if ((text[0] | 0x20) != 'c' || text[1] != '/' || (text[2] | 0x20) != 'o' || !starts_with_space(text.substr(3)))
        return std::nullopt;
    const size_t comma = text.find(',');
    // Exactly one comma: everything after it must read as postcode and locality.
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
    const auto place = de_audited_postcode_locality(text.substr(comma + 1));
    if (!place) return std::nullopt;
    const std::string l = de_product_normalize_text(place->locality);
    std::string n = de_product_normalize_text(trim_start(text.substr(3, comma - 3)));
    const std::string ending = " " + l;
    // The normalised line must end with the locality as whole words: "max mustermann hauptstrasse
    // 5 berlin" with locality "berlin" is cut to "max mustermann hauptstrasse 5".
    if (l.empty() || !n.ends_with(ending)) return std::nullopt;
    n.resize(n.size() - ending.size());
    std::vector<std::string_view> tokens;
    // Splits the product form on single spaces; the end > start test skips empty pieces.
    for (size_t start = 0; start < n.size();) {
        const size_t end = std::min(n.find(' ', start), n.size());
        if (end > start) tokens.push_back(std::string_view(n).substr(start, end - start));
        start = end + 1;
    }
    // At least one recipient word, one street word and the house.
    if (tokens.size() < 3) return std::nullopt;
    std::string_view house = tokens.back();
    std::string suffix;
    // The product form is lower case: a letter after the number is a-z.
    if (house.size() >= 2 && house.back() >= 'a' && house.back() <= 'z') {
        suffix = house.back();
        house.remove_suffix(1);
    }
    if (!plain_house_number(house)) return std::nullopt;
    // The words before the house carry no digit; every split of them into a
    // recipient (at least one word) and a street (with a letter) is a reading.
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
        if (has_ascii_digit(tokens[i])) return std::nullopt;
    DeAuditedCompoundSpec spec;
    // first runs from the word before the house down to index 1, so token 0 always stays
    // recipient. For "max mustermann am foehrenhang 21a" the street is "foehrenhang", and the
    // wider readings are "am foehrenhang" and then "mustermann am foehrenhang".
    for (size_t first = tokens.size() - 2; first >= 1; --first) {
        // Takes one slice of n from the chosen first word to the word before the house, inner
        // spaces included.
        const std::string street(tokens[first].data(), tokens[tokens.size() - 2].end() - tokens[first].begin());
        if (!has_letter(street)) continue;
        std::string key = de_product_normalize_street(street);
        if (key.empty()) continue;
        if (spec.street.empty()) {
            spec.street_raw = street;
            spec.street = std::move(key);
        } else {
            spec.wider_streets.emplace_back(street, std::move(key));
        }
    }
    if (spec.street.empty()) return std::nullopt;
    spec.kind = 3;
    spec.house_suffix = std::move(suffix);
    spec.locality = l;
    spec.locality_raw = place->locality;
    spec.house = digits_value(house);
    spec.postcode_text = place->postcode_text;
    spec.postcode = place->postcode;
    return spec;
}

// Adds a key unless the list holds it already.
void add_key(std::vector<std::string>& keys, std::string key) {
    // The linear search keeps first-insertion order.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

// U+00DF is two bytes in UTF-8, so each match is replaced by two bytes and the search resumes
// right after them.
std::string sharp_s_as_ss(std::string s) {
    for (size_t at = s.find("\u00DF"); at != std::string::npos; at = s.find("\u00DF", at + 2)) s.replace(at, 2, "ss");
    return s;
}

}  // namespace

// With no solidus the result is the plain key; with one, only "teck" and "breisgau" after it are
// known and become "… an der teck" and "… im breisgau", so "Frankfurt/Main" gives nothing.
std::optional<std::string> de_audited_locality(std::string_view text) {
    const size_t slashes = static_cast<size_t>(std::count(text.begin(), text.end(), '/'));
    if (slashes == 0) {
        std::string l = de_product_normalize_text(text);
        if (l.empty()) return std::nullopt;
        return l;
    }
    if (slashes > 1) return std::nullopt;
    const size_t at = text.find('/');
    const std::string left = de_product_normalize_text(text.substr(0, at));
    const std::string right = de_product_normalize_text(text.substr(at + 1));
    if (left.empty() || right.empty()) return std::nullopt;
    if (right == "teck") return left + " an der teck";
    if (right == "breisgau") return left + " im breisgau";
    return std::nullopt;
}

std::optional<DeAuditedPostcodeLocality> de_audited_postcode_locality(std::string_view text) {
    text = trim(text);
    size_t end = 0;
    while (end < text.size() && !detail::is_space(detail::decode(text, end).cp)) end += detail::decode(text, end).len;
    const std::string_view postcode = text.substr(0, end);
    if (postcode.size() != 5 || !all_ascii_digits(postcode)) return std::nullopt;
    const std::string_view rest = trim(text.substr(end));
    if (!has_letter(rest) || has_ascii_digit(rest) || rest.find_first_of(",;|") != std::string_view::npos)
        return std::nullopt;
    return DeAuditedPostcodeLocality{std::string(postcode), digits_value(postcode), std::string(rest)};
}

// starts_with_words needs a space after the shorter one, so "essen" fits "essen kettwig" but not
// "essenheim".
bool de_p3_locality_compatible(std::string_view a, std::string_view b) {
    return a == b || starts_with_words(a, b) || starts_with_words(b, a);
}

// Unlike the check above, only b may be the longer one.
bool de_locality_is_exact_or_query_prefix(std::string_view a, std::string_view b) {
    return a == b || starts_with_words(b, a);
}

std::vector<DeAuditedCompoundSpec> de_audited_compound_readings(std::string_view raw) {
    std::vector<DeAuditedCompoundSpec> out;
    // Limits shared by all three forms: at most 512 bytes, no outer white space, and no tab, line
    // break, ";" or "|".
    if (raw.size() > 512 || trim(raw).size() != raw.size() || raw.find_first_of("\t\n\r;|") != std::string_view::npos)
        return out;
    // All three forms are tried, so one text can give several readings.
    for (auto form : {parenthetical_form, eight_field_form, care_of_form})
        if (auto spec = form(raw)) out.push_back(std::move(*spec));
    return out;
}

std::optional<std::vector<std::string>> de_audited_street_keys(const DeAuditedCompoundSpec& spec) {
    std::vector<std::string> keys;
    // Each query variant of the raw street is normalised with ß as ss, and kept only when it is
    // non-empty ASCII of at most 96 bytes without digits.
    for (const DeQueryVariant& v : query_variants(spec.street_raw)) {
        const std::string s = sharp_s_as_ss(norm::normalize(v.text));
        if (s.empty() || s.size() > 96 || !ascii(s) || has_ascii_digit(s)) continue;
        add_key(keys, s);
        const size_t sp = s.rfind(' ');
        const std::string_view last = sp == std::string::npos ? std::string_view(s) : std::string_view(s).substr(sp + 1);
        const std::string others = sp == std::string::npos ? std::string() : s.substr(0, sp);
        // A separate "str" word becomes " strasse"; a word glued to "str" gets both spellings, so
        // "hauptstr" adds "hauptstrasse" and "haupt strasse".
        if (last == "str" && sp != std::string::npos) {
            add_key(keys, others + " strasse");
        } else if (last.size() >= 5 && last.ends_with("str")) {
            // (the part before "str" has at least two characters: ASCII here)
            const std::string stem(last.substr(0, last.size() - 3));
            const std::string p = others.empty() ? std::string() : others + " ";
            add_key(keys, p + stem + "strasse");
            add_key(keys, p + stem + " strasse");
        }
        for (std::string t : street_variants(s)) {
            t = sharp_s_as_ss(std::move(t));
            if (t.size() <= 96 && ascii(t)) add_key(keys, std::move(t));
        }
    }
    // The product key of the raw street and then spec.street end the list, so it holds at least
    // one key.
    const std::string own = de_product_normalize_street(spec.street_raw);
    if (!own.empty() && own.size() <= 96 && ascii(own)) add_key(keys, own);
    add_key(keys, spec.street);
    // More than 32 keys rejects the reading entirely instead of cutting the list.
    if (keys.size() > 32) return std::nullopt;
    return keys;
}

}  // namespace tarnwik::de
