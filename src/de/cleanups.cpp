/*
 * Structural clean-ups of raw German address queries: each public *_raw function checks the text
 * against one exact postal shape and returns it rewritten without that decoration, or nullopt as
 * soon as a test fails. They split and test raw bytes with the chars helpers. They call
 * norm::normalize only to compare against the built-in lowercase word lists or to test shapes, so
 * the returned text keeps the query's own spelling and case. The helpers in the anonymous
 * namespace hold no state and are shared by all of them.
 */
#include <algorithm>
#include <array>
#include <initializer_list>

#include "de/chars.hpp"
#include "de/de.hpp"

namespace tarnwik::de {

using detail::all_ascii_digits;
using detail::has_ascii_digit;
using detail::has_letter;
using detail::trim;

namespace {

// Lines a company's mail room writes above the address.
constexpr std::array<std::string_view, 3> kRecipientLines = {"z hd empfang", "fur den empfang", "an die poststelle"};
// Floor and building notes written after the address.
constexpr std::array<std::string_view, 4> kDeliveryNotes = {"2 og", "erdgeschoss", "aufgang b 3 og",
                                                            "hinterhaus 1 og"};
// Compared only with the first word of the normalised tail after the last comma.
constexpr std::array<std::string_view, 2> kTelephoneMarkers = {"tel", "telefon"};
// A field beginning with one of these names a gate or building, not a street,
// even when it ends in a number.
constexpr std::array<std::string_view, 5> kBuildingWords = {"tor", "haus", "campus", "gebaude", "building"};

// Compares whole strings exactly, so callers pass normalised text: "Erdgeschoss" matches only once
// normalised.
template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Normalised text has single U+0020 separators, so find(' ') suffices; with no space, npos makes
// substr return the whole text.
std::string_view first_word(std::string_view normalised) { return normalised.substr(0, normalised.find(' ')); }

std::string_view last_word(std::string_view normalised) {
    const size_t sp = normalised.rfind(' ');
    return sp == std::string_view::npos ? normalised : normalised.substr(sp + 1);
}

// Exactly five ASCII digits; a leading zero is allowed here.
bool is_postcode(std::string_view s) { return s.size() == 5 && all_ascii_digits(s); }

// True when s neither begins nor ends with white space of any kind; an empty s passes.
bool no_outer_space(std::string_view s) { return trim(s).size() == s.size(); }

// What follows a postcode: a locality name alone.
bool plain_locality(std::string_view s, std::string_view forbidden) {
    // forbidden lists bytes that must not occur; an empty list forbids nothing, since
    // find_first_of with no bytes to look for finds none.
    return !s.empty() && has_letter(s) && !has_ascii_digit(s) && s.find_first_of(forbidden) == std::string_view::npos;
}

// Trims first and gives nothing for an empty result, so no clean-up returns empty text.
std::optional<std::string> text_or_nothing(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// Sizes the result once from the part lengths before appending.
std::string concat(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : parts) out += p;
    return out;
}

}  // namespace

// Example: "Hauptstr 5   10115 Berlin" has one three-space gap at byte 10, so left is "Hauptstr
// 5", right is "10115 Berlin", and the result is "Hauptstr 5, 10115 Berlin". Any comma, tab or
// line break rejects at once.
std::optional<std::string> restore_missing_postcode_comma_raw(std::string_view text) {
    if (text.find_first_of(",\t\n\r") != std::string_view::npos) return std::nullopt;
    // Exactly one gap of three spaces, and single spaces elsewhere: a wider or
    // second gap is layout, not a lost comma.
    size_t gap = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != ' ') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        // Each run of spaces is measured whole: a run of 2, or of 4 or more, anywhere rejects the
        // text.
        if (j - i == 3) {
            if (gap != std::string_view::npos) return std::nullopt;
            gap = i;
        } else if (j - i != 1) {
            return std::nullopt;
        }
        i = j;
    }
    if (gap == std::string_view::npos) return std::nullopt;
    const std::string_view left = text.substr(0, gap), right = text.substr(gap + 3);
    // Other white space at an edge of the gap, such as a no-break space, makes that side fail
    // here.
    if (left.empty() || right.empty() || !no_outer_space(left) || !no_outer_space(right)) return std::nullopt;
    if (left.find('/') != std::string_view::npos) return std::nullopt;

    const size_t sp = left.rfind(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view house = left.substr(sp + 1);
    // The last word of left must be 1 to 4 ASCII digits and the words before it must hold a
    // letter; "Hauptstr 5a" fails here.
    if (!has_letter(left.substr(0, sp)) || house.size() > 4 || !all_ascii_digits(house)) return std::nullopt;
    const std::string nl = norm::normalize(left);
    // A range written with "bis" or "und" in it is not taken as a single house before a postcode.
    if (contains_token_phrase(nl, "bis") || contains_token_phrase(nl, "und")) return std::nullopt;
    const std::vector<std::string_view> toks = detail::tokens(left);
    const size_t n = toks.size();
    // A left side ending in digits, a dash token and a last number, as in "12 - 14", is a range
    // and is rejected.
    if (n >= 3 && all_ascii_digits(toks[n - 3]) && detail::is_dash(toks[n - 2])) return std::nullopt;

    const size_t rsp = right.find(' ');
    if (rsp == std::string_view::npos || !is_postcode(right.substr(0, rsp))) return std::nullopt;
    const std::string_view rest = right.substr(rsp + 1);
    // The locality must follow the postcode after exactly one space and hold a letter, no digit
    // and none of the forbidden bytes.
    if (rest.starts_with(' ') || !plain_locality(rest, "\n\r(;|")) return std::nullopt;
    return concat({left, ", ", right});
}

// Only the part before the first comma is compared, once normalised, with the recipient lines; the
// rest must contain a digit so a searchable address remains. "An die Poststelle, Hauptstr 5, 10115
// Berlin" gives "Hauptstr 5, 10115 Berlin".
std::optional<std::string> strip_recipient_prefix_raw(std::string_view text) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    if (!one_of(kRecipientLines, norm::normalize(text.substr(0, comma)))) return std::nullopt;
    const std::string_view after = text.substr(comma + 1);
    if (!has_ascii_digit(after)) return std::nullopt;
    return text_or_nothing(after);
}

std::optional<std::string> strip_delivery_tail_raw(std::string_view text) {
    const size_t comma = text.rfind(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, comma);
    // A tail is only cut from something that still has a number to search by.
    if (!has_ascii_digit(before)) return std::nullopt;
    // The whole tail after the last comma is normalised and first compared with the delivery
    // notes; only when none matches is a telephone marker tried.
    const std::string tail = norm::normalize(text.substr(comma + 1));
    if (one_of(kDeliveryNotes, tail)) return text_or_nothing(before);
    if (!one_of(kTelephoneMarkers, first_word(tail))) return std::nullopt;
    const size_t sp = tail.find(' ');
    // With no space after the marker the number is empty and fails the digit count below.
    const std::string_view number = sp == std::string::npos ? std::string_view{} : std::string_view(tail).substr(sp + 1);
    const auto digits = std::count_if(number.begin(), number.end(), detail::is_ascii_digit);
    // Needs at least five digits and no letter: "tel 030 12345" has eight digits and is cut, while
    // "tel 123" stays.
    if (digits < 5 || has_letter(number)) return std::nullopt;
    return text_or_nothing(before);
}

std::optional<std::string> select_three_field_address_raw(std::string_view text) {
    const std::vector<std::string_view> f = detail::fields(text);
    // Exactly three non-empty fields; the third must be five digits, one space, then a plain
    // locality.
    if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].empty()) return std::nullopt;
    const std::string_view place = f[2];
    if (place.size() < 6 || !is_postcode(place.substr(0, 5)) || place[5] != ' ') return std::nullopt;
    const std::string_view locality = place.substr(6);
    if (locality.starts_with(' ') || !plain_locality(locality, "")) return std::nullopt;

    const bool first = is_address_field(f[0]), second = is_address_field(f[1]);
    // Exactly one of the first two fields may read as street and house; when both or neither do,
    // the choice is ambiguous and nothing is returned.
    if (first == second) return std::nullopt;
    const std::string_view address = first ? f[0] : f[1], extra = first ? f[1] : f[0];
    // The field dropped must neither end in a house number nor hold a postcode token, or it would
    // be more than a recipient or note.
    if (ends_with_bounded_house(extra)) return std::nullopt;
    for (std::string_view t : detail::tokens(extra))
        if (is_postcode(t)) return std::nullopt;
    // An address field whose first normalised word is a building word, such as "Haus 3", names a
    // building, so nothing is returned.
    if (one_of(kBuildingWords, first_word(norm::normalize(address)))) return std::nullopt;
    return concat({address, ", ", place});
}

std::optional<std::string> reorder_locality_first_raw(std::string_view text) {
    const std::vector<std::string_view> f = detail::fields(text);
    if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].empty()) return std::nullopt;
    // The third field must be a postcode alone, the second must end in a word starting with a
    // digit, and the first, the locality, must hold no digit. "Berlin, Hauptstr 5, 10115" gives
    // "Hauptstr 5, 10115 Berlin".
    if (!is_postcode(norm::normalize(f[2]))) return std::nullopt;
    const std::string street = norm::normalize(f[1]);
    const std::string_view house = last_word(street);
    if (house.empty() || !detail::is_ascii_digit(house[0])) return std::nullopt;
    if (has_ascii_digit(f[0])) return std::nullopt;
    return concat({f[1], ", ", f[2], " ", f[0]});
}

// Needs exactly one "(" and one ")", white space before "(", and a comma right after ")". The note
// in between is dropped and street, postcode and locality are joined again. The second result is
// the normalised locality.
std::optional<std::pair<std::string, std::string>> parenthetical_subaddress_raw(std::string_view text) {
    constexpr auto npos = std::string_view::npos;
    if (text.find_first_of("\t\n\r") != npos) return std::nullopt;
    const size_t open = text.find('('), close = text.find(')');
    if (open == npos || close == npos || text.find('(', open + 1) != npos || text.find(')', close + 1) != npos)
        return std::nullopt;
    // Because close + 1 is checked to be below the size, close + 2 below is at most the size and
    // substr stays in range.
    if (open == 0 || open > close || close + 1 >= text.size() || text[close + 1] != ',') return std::nullopt;
    const std::string_view head = text.substr(0, open);
    if (detail::trim_end(head).size() == head.size()) return std::nullopt;  // no white space before "("

    const std::string_view street = detail::trim_end(head);
    if (street.empty() || detail::trim_start(street).size() != street.size()) return std::nullopt;
    if (street.find_first_of(",|;") != npos) return std::nullopt;
    const std::string_view house = detail::last_token(street);
    if (!bounded_parenthetical_house_expression(house)) return std::nullopt;
    // The house token ends street, which is trimmed, so cutting its length off leaves the street
    // name plus white space that trim_end removes.
    const std::string_view name = detail::trim_end(street.substr(0, street.size() - house.size()));
    if (name.empty() || !has_letter(name)) return std::nullopt;

    // A post box in parentheses is a second address, not a part of this one.
    const std::string_view content = text.substr(open + 1, close - open - 1);
    const std::string nc = norm::normalize(content);
    if (nc == "postfach" || nc.starts_with("postfach ") || nc == "po box" || nc.starts_with("po box "))
        return std::nullopt;
    // Counting stops at 81, which is enough to reject a note of more than 80 characters.
    const size_t chars = detail::count_chars(content, 81);
    if (chars < 1 || chars > 80 || !has_letter(content)) return std::nullopt;

    const std::string_view after = detail::trim_start(text.substr(close + 2));
    // after.size() > 5 keeps decode at byte 5 in range; the postcode must be followed by a
    // white-space character.
    if (after.size() <= 5 || !is_postcode(after.substr(0, 5)) || !detail::is_space(detail::decode(after, 5).cp))
        return std::nullopt;
    const std::string_view postcode = after.substr(0, 5), locality = trim(after.substr(5));
    if (!plain_locality(locality, ",|;")) return std::nullopt;
    return std::pair{concat({street, ", ", postcode, " ", locality}), norm::normalize(locality)};
}

// Returns the address alone and drops the normalised locality.
std::optional<std::string> strip_parenthetical_subaddress_raw(std::string_view text) {
    auto r = parenthetical_subaddress_raw(text);
    if (!r) return std::nullopt;
    return std::move(r->first);
}

}  // namespace tarnwik::de
