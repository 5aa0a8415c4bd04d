/*
 * Decodes raw query bytes as UTF-8 one character at a time, reading each ill-formed sequence as
 * U+FFFD over its maximal invalid subpart. On that decoding it builds the letter, space and digit
 * tests, trimming, and the splits into tokens, comma fields and last space. Every scan walks
 * forward from byte 0 by each decoded length, so all of them agree on where characters begin. The
 * views returned point into the input and are valid only as long as it is.
 */
#include "de/chars.hpp"

#include <algorithm>

#include "norm/unicode.hpp"

namespace tarnwik::de::detail {

// Reached only from decode, for a lead byte of 0x80 or more. The first continuation byte is
// checked against a narrowed range that rules out overlong forms, surrogates and values past
// U+10FFFF; later ones need only the 10xxxxxx pattern. Example: "\xC3\xBC" gives len 2, v = 0x03,
// then (0x03<<6)|0x3C = 0xFC.
Scalar decode_beyond_ascii(std::string_view s, size_t i) {
    const auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    unsigned lo = 0x80, hi = 0xBF;
    size_t len;
    char32_t v;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, 0xC0, 0xC1 and 0xF5 upward start no sequence, so each is read alone
        // as one U+FFFD.
        return {0xFFFD, 1};
    }
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const unsigned x = b(i + k);
        // A bad continuation byte stops the loop at k, so the U+FFFD covers only the bytes already
        // accepted and the failing byte begins the next character.
        if (k == 1 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
        v = (v << 6) | (x & 0x3F);
    }
    // A sequence cut off by the end of s or broken midway gives U+FFFD of length k, which is at
    // least 1, so every scan still advances. For example, "\xE2\x82" at the end gives {U+FFFD, 2}.
    if (k < len) return {0xFFFD, k};
    return {v, len};
}

// Characters from 0x80 up to U+00A9 count as no letter without a table lookup.
bool is_letter_beyond_ascii(char32_t c) { return c >= 0xAA && norm::ucd::is_alphabetic(c); }

bool is_alnum_beyond_ascii(char32_t c) {
    return (c >= 0xAA && norm::ucd::is_alphabetic(c)) || (c >= 0xB2 && norm::ucd::is_numeric(c));
}

bool is_space_beyond_ascii(char32_t c) { return norm::ucd::is_white_space(c); }

bool has_letter(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Scalar c = decode(s, i);
        if (is_letter(c.cp)) return true;
        i += c.len;
    }
    return false;
}

bool has_ascii_digit(std::string_view s) {
    for (char c : s)
        if (is_ascii_digit(c)) return true;
    return false;
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

bool is_dash(std::string_view s) { return s == "-" || s == "\u2013" || s == "\u2014"; }

// Stops once limit characters are counted, so a long text costs at most limit decodes; asking for
// 81 is enough to tell whether a text has more than 80. An empty view gives 0.
size_t count_chars(std::string_view s, size_t limit) {
    size_t n = 0;
    for (size_t i = 0; i < s.size() && n < limit; ++n) i += decode(s, i).len;
    return n;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Scalar c = decode(s, i);
        if (!is_space(c.cp)) break;
        i += c.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    // Forward, so that invalid bytes split into characters exactly as they
    // do everywhere else.
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
        const Scalar c = decode(s, i);
        i += c.len;
        // end moves past each non-space character and so ends right after the last one; input of
        // white space only leaves 0 and gives an empty view.
        if (!is_space(c.cp)) end = i;
    }
    return s.substr(0, end);
}

std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    // Sized once for the usual query (other white space than the ASCII
    // space only ever adds a step of growth).
    out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), ' ')) + 1);
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        const Scalar c = decode(s, i);
        if (is_space(c.cp)) {
            // A piece is pushed only when it has bytes, so runs of white space and leading or
            // trailing space yield no empty tokens.
            if (i > start) out.push_back(s.substr(start, i - start));
            start = i + c.len;
        }
        i += c.len;
    }
    if (s.size() > start) out.push_back(s.substr(start));
    return out;
}

std::string_view last_token(std::string_view s) {
    size_t start = 0, end = 0, current = 0;
    bool inside = false;
    for (size_t i = 0; i < s.size();) {
        const Scalar c = decode(s, i);
        if (is_space(c.cp)) {
            inside = false;
        } else {
            // current marks where the running token began; start and end change only inside a
            // token, so trailing white space leaves them on the last token, and input without a
            // token gives the empty view at 0.
            if (!inside) current = i;
            inside = true;
            start = current;
            end = i + c.len;
        }
        i += c.len;
    }
    return s.substr(start, end - start);
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        // Every comma yields a field, so "a,,b" gives three with an empty middle one and an empty
        // text gives one empty field; callers check for empties.
        const size_t comma = s.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(trim(s.substr(start)));
            return out;
        }
        out.push_back(trim(s.substr(start, comma - start)));
        start = comma + 1;
    }
}

bool plain_house_number(std::string_view s) {
    return !s.empty() && s.size() <= 4 && all_ascii_digits(s) && s[0] != '0';
}

uint32_t digits_value(std::string_view digits) {
    uint32_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
}

bool starts_with_words(std::string_view text, std::string_view prefix) {
    // A byte must follow the prefix and be a space, so "haupt" does not begin with the words
    // "haupt", and "hauptstr" does not either.
    return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == ' ';
}

std::optional<std::pair<size_t, size_t>> last_space(std::string_view s) {
    std::optional<std::pair<size_t, size_t>> found;
    for (size_t i = 0; i < s.size();) {
        const Scalar c = decode(s, i);
        // Each later match overwrites found, so the last white-space character wins; its length
        // lets callers step over a multibyte space.
        if (is_space(c.cp)) found = {i, c.len};
        i += c.len;
    }
    return found;
}

}  // namespace tarnwik::de::detail
