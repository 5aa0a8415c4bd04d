// Character classes and splitting shared by the German rewriters; private to
// this folder (the rest of the engine goes through de.hpp).
//
// The rewriters see raw query text, which may be any bytes: every scan here
// reads bytes that are not UTF-8 as one U+FFFD per maximal invalid subpart,
// the same reading norm::normalize gives them, and never looks past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwik::de::detail {

struct Scalar {
    char32_t cp;
    size_t len;  // bytes taken, at least 1
};

// Queries are mostly ASCII: the scans take its characters inline and call
// out for the rest.
Scalar decode_beyond_ascii(std::string_view s, size_t i);
bool is_letter_beyond_ascii(char32_t c);
bool is_alnum_beyond_ascii(char32_t c);
bool is_space_beyond_ascii(char32_t c);

// The character starting at byte i (i < s.size()).
inline Scalar decode(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c < 0x80 ? Scalar{c, 1} : decode_beyond_ascii(s, i);
}

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An ASCII letter, or from U+00AA on an Alphabetic character.
inline bool is_letter(char32_t c) {
    return c < 0x80 ? is_ascii_letter(static_cast<char>(c)) : is_letter_beyond_ascii(c);
}
// An ASCII letter or digit, a letter as above, or from U+00B2 on a Numeric
// character.
inline bool is_alnum(char32_t c) {
    return c < 0x80 ? is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c))
                    : is_alnum_beyond_ascii(c);
}
// Unicode White_Space: tab to carriage return and the space in ASCII.
inline bool is_space(char32_t c) {
    return c < 0x80 ? c == ' ' || (c >= 0x09 && c <= 0x0D) : is_space_beyond_ascii(c);
}

bool has_letter(std::string_view s);
bool has_ascii_digit(std::string_view s);
// Non-empty and nothing but ASCII digits.
bool all_ascii_digits(std::string_view s);
// One of the dashes house ranges are written with: U+002D, U+2013, U+2014.
bool is_dash(std::string_view s);
// Characters in s, counting no further than limit.
size_t count_chars(std::string_view s, size_t limit);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// 1 to 4 ASCII digits without a leading zero: a house number as the rigid
// readings take it.
bool plain_house_number(std::string_view s);
// The value of ASCII digits (the caller has checked them; at most nine).
uint32_t digits_value(std::string_view digits);
// text begins with prefix as whole words (prefix, a space, more).
bool starts_with_words(std::string_view text, std::string_view prefix);
// The byte position and length of the last white-space character of s.
std::optional<std::pair<size_t, size_t>> last_space(std::string_view s);

// Pieces between white space, empty pieces dropped.
std::vector<std::string_view> tokens(std::string_view s);
// The last of those pieces; empty when there is none.
std::string_view last_token(std::string_view s);
// Pieces between commas, each trimmed.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace tarnwik::de::detail
