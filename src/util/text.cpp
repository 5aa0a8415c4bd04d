/*
 * Validates, decodes, encodes and repairs UTF-8, and builds a quoted debug form of byte strings.
 * valid_seq_len holds the well-formedness rule, and valid_utf8, lossy_utf8 and debug_quote step
 * through input with it. next_scalar decodes only bytes that passed that check, or that lossy_utf8
 * has repaired by replacing each bad sequence with U+FFFD; scalars reads any input that way.
 * words, all_ascii_digits and ascii_upper work on plain bytes and ignore UTF-8.
 */
#include "util/text.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include <cstdio>

namespace tarnwik::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. Follows the Unicode table of well-formed sequences
// (no overlongs, no surrogates, nothing above U+10FFFF).
size_t valid_seq_len(std::string_view s, size_t i) {
    // Bytes are read as unsigned so that 0x80 and above compare as written rather than as negative
    // chars.
    const auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    const size_t n = s.size();
    unsigned c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    // Only the second byte has a lead-specific range. E0 needs A0..BF (no overlong 3-byte forms),
    // ED needs 80..9F (no surrogates), F0 needs 90..BF (no overlong 4-byte forms) and F4 needs
    // 80..8F (nothing above U+10FFFF). C0, C1, F5..FF and bare continuation bytes reach the final
    // return 0.
    unsigned lo = 0x80, hi = 0xBF;
    size_t len;
    if (c == 0xE0) { lo = 0xA0; len = 3; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { hi = 0x9F; len = 3; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { lo = 0x90; len = 4; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { hi = 0x8F; len = 4; }
    else return 0;
    // Every index is checked against n before it is read, so a sequence cut off by the end of s
    // gives 0 instead of reading past it. For example, E0 A0 at the very end fails at k = 2.
    if (i + 1 >= n || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (i + k >= n || (b(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

// For a byte that does not start a valid sequence: how many bytes form the
// maximal invalid subpart (at least 1).
size_t invalid_subpart_len(std::string_view s, size_t i) {
    const auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    unsigned lo = 0x80, hi = 0xBF;
    size_t len;
    // Uses the same lead-byte ranges as valid_seq_len and counts how many bytes fit them before
    // the first byte that breaks them.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { lo = 0xA0; len = 3; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { hi = 0x9F; len = 3; }
    else if (c == 0xF0) { lo = 0x90; len = 4; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { hi = 0x8F; len = 4; }
    else return 1;
    // k starts at 1, so the result is never 0 and lossy_utf8 always moves forward.
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        unsigned x = b(i + k);
        // Example: E2 82 41 stops at k = 2 because 41 is not a continuation byte, giving 2. One
        // U+FFFD then covers E2 82, and 41 is read on its own.
        if (k == 1 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
    }
    return k;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t l = valid_seq_len(s, i);
        if (l == 0) return false;
        i += l;
    }
    return true;
}

// The length comes from the lead byte alone and the trailing bytes are not checked. i advances by
// the full length even when the loop stops early at s.size().
char32_t next_scalar(std::string_view s, size_t& i) {
    unsigned c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; return c; }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3, 0x07 for
    // 4. Example: C3 A4 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x24 = 0xE4.
    char32_t v = c & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
        v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return v;
}

// Picks the shortest form by range. U+00E4 is below 0x800, so it writes 0xC0 | 3 = C3 and then
// 0x80 | 0x24 = A4.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string scalars(std::string_view s) {
    std::string repaired;
    // Repairing first means next_scalar never meets an invalid sequence. repaired is declared
    // outside the if because s then points into it for the rest of the function.
    if (!valid_utf8(s)) {
        repaired = lossy_utf8(s);
        s = repaired;
    }
    std::u32string out;
    for (size_t i = 0; i < s.size();) out.push_back(next_scalar(s, i));
    return out;
}

// Counts bytes that are not continuation bytes (10xxxxxx). On valid UTF-8 this equals the number
// of scalars.
size_t count_scalars(std::string_view s) {
    size_t n = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    // Output can grow past the reserved size, because a one-byte invalid subpart becomes three
    // bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t l = valid_seq_len(s, i);
        if (l) {
            out.append(s.substr(i, l));
            i += l;
        } else {
            // These three bytes are the UTF-8 form of U+FFFD.
            out.append("\xEF\xBF\xBD");
            i += invalid_subpart_len(s, i);
        }
    }
    return out;
}

namespace {
bool printable(char32_t c) {
    // Space is tested first because U+0020 is a space separator, which the switch would treat as
    // non-printing.
    if (c == ' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}
}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        size_t l = valid_seq_len(s, i);
        // Bad bytes are escaped one at a time, not by maximal subpart, so each stays visible. For
        // example, ED A0 80 becomes \xED\xA0\x80.
        if (l == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        // Decodes into the copy j so that i still advances by l below; the scalar only chooses the
        // escape.
        size_t j = i;
        char32_t c = next_scalar(s, j);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (printable(c)) {
                    // Printable characters keep their original bytes.
                    out.append(s.substr(i, l));
                } else {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                }
        }
        i += l;
    }
    out += '"';
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // Sized once: the splitters run on every text of every reading.
    out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), ' ')) + 1);
    for (size_t start = 0; start < s.size();) {
        // find gives npos when no space follows, and min turns that into s.size(), so the last
        // piece runs to the end. Example: "a  b" gives "a" (0..1), an empty piece at 2 that is
        // dropped, then "b" (3..4).
        const size_t end = std::min(s.find(' ', start), s.size());
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool all_ascii_digits(std::string_view s) {
    // Empty input gives false, although all_of alone would give true.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    // Only bytes a..z change, so multibyte UTF-8 sequences pass through unchanged.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace tarnwik::text
