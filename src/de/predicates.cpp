/*
 * Predicates over German address text: whether a token is a short house number with an optional
 * letter (alone or as a range inside parentheses), whether a phrase occurs as whole
 * space-separated tokens, and which Frankfurt an address names. It also rewrites dashes between
 * digits as spaces. The house checks build on one another: bounded_house_endpoint serves
 * ends_with_bounded_house, which serves is_address_field. The parenthetical expression check
 * splits on its one separator and tests each side with the parenthetical endpoint check.
 */
#include <array>

#include "de/chars.hpp"
#include "de/de.hpp"

namespace tarnwik::de {

using detail::decode;
using detail::is_ascii_digit;

namespace {

size_t leading_digits(std::string_view s) {
    size_t d = 0;
    while (d < s.size() && is_ascii_digit(s[d])) ++d;
    return d;
}

bool is_range_separator(char32_t c) { return c == '-' || c == U'\u2013' || c == U'\u2014' || c == '/'; }

}  // namespace

bool bounded_house_endpoint(std::string_view token) {
    const size_t d = leading_digits(token);
    // One to four leading digits; "12a" gives d = 2, while "12345" or "a1" fail here.
    if (d < 1 || d > 4) return false;
    if (d == token.size()) return true;
    const detail::Scalar c = decode(token, d);
    // Exactly one character may follow the digits, and it must be a letter of any byte length:
    // "12a" passes, while "12ab" and "12-" fail.
    return d + c.len == token.size() && detail::is_letter(c.cp);
}

bool ends_with_bounded_house(std::string_view text) {
    const std::string_view last = detail::last_token(text);
    return !last.empty() && bounded_house_endpoint(last);
}

bool is_address_field(std::string_view field) {
    return detail::has_letter(field) && ends_with_bounded_house(field);
}

bool bounded_parenthetical_house_endpoint(std::string_view token) {
    const size_t d = leading_digits(token);
    if (d < 1 || d > 5) return false;
    // Unlike the plain endpoint, five digits are allowed, but the trailing letter must be a single
    // ASCII letter.
    return d == token.size() || (d + 1 == token.size() && detail::is_ascii_letter(token[d]));
}

bool bounded_parenthetical_house_expression(std::string_view token) {
    size_t at = 0, len = 0, separators = 0;
    for (size_t i = 0; i < token.size();) {
        const detail::Scalar c = decode(token, i);
        if (is_range_separator(c.cp)) {
            // A second separator rejects the token, so "12-14/16" fails; only its position and
            // byte length are kept.
            if (++separators > 1) return false;
            at = i;
            len = c.len;
        }
        i += c.len;
    }
    if (separators == 0) return bounded_parenthetical_house_endpoint(token);
    // "12a-14" splits into "12a" and "14"; a leading or trailing dash leaves an empty side, which
    // fails with d = 0.
    return bounded_parenthetical_house_endpoint(token.substr(0, at)) &&
           bounded_parenthetical_house_endpoint(token.substr(at + len));
}

// The phrase must stand as whole tokens bounded by single spaces or the text ends, so "am main"
// does not match inside "ham main".
bool contains_token_phrase(std::string_view text, std::string_view phrase) {
    if (text == phrase) return true;
    const size_t n = phrase.size();
    // Text no longer than the phrase and not equal to it has no room for a separating space.
    if (text.size() <= n) return false;
    if (text.starts_with(phrase) && text[n] == ' ') return true;
    if (text.ends_with(phrase) && text[text.size() - n - 1] == ' ') return true;
    // The search starts at 1 and needs a byte after the match because the start and end cases were
    // handled above.
    for (size_t p = text.find(phrase, 1); p != std::string_view::npos && p + n < text.size();
         p = text.find(phrase, p + 1))
        if (text[p - 1] == ' ' && text[p + n] == ' ') return true;
    return false;
}

std::string range_separators_to_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Digits are single bytes and a dash's lead byte never continues
        // another character, so byte neighbours are character neighbours.
        size_t len = 0;
        if (text[i] == '-') len = 1;
        else if (text.substr(i, 3) == "\u2013" || text.substr(i, 3) == "\u2014") len = 3;
        // Only a dash with an ASCII digit directly on both sides becomes a space: "12-14" gives
        // "12 14", while "Ost-West" and "12-" stay unchanged.
        if (len && i > 0 && is_ascii_digit(text[i - 1]) && i + len < text.size() && is_ascii_digit(text[i + len])) {
            out.push_back(' ');
            i += len;
        } else {
            // Other bytes are copied one at a time, so multi-byte characters pass through intact.
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::optional<std::string_view> frankfurt_qualifier(std::string_view text) {
    static constexpr std::string_view kOder = "frankfurt oder";
    static constexpr std::string_view kMain = "frankfurt am main";
    static constexpr std::array<std::string_view, 3> kMainPhrases = {"frankfurt am main", "frankfurt main",
                                                                      "frankfurt a m"};
    const std::string n = norm::normalize(text);
    // The oder form is tested first, so it wins when the text has both. All three main spellings
    // map to the one "frankfurt am main" result.
    if (contains_token_phrase(n, kOder)) return kOder;
    for (std::string_view p : kMainPhrases)
        if (contains_token_phrase(n, p)) return kMain;
    return std::nullopt;
}

}  // namespace tarnwik::de
