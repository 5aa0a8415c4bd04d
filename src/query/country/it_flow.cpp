// The Italian flow: a province code written after the commune ("Milano MI",
// "Roma (RM)") is no part of the address the sheet knows, and would be read
// as a street word or a house suffix. It is cut out before the ordinary
// search, but only where the words before it name a commune, so that a
// two-letter word of a street ("Via XX Settembre") stays.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "norm/norm.hpp"
#include "norm/unicode.hpp"
#include "query/cascade/driver.hpp"
#include "query/country/dispatch.hpp"
#include "query/search/communes.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

constexpr size_t kCommuneWords = 9;

bool alnum(char32_t c) { return norm::ucd::is_alphabetic(c) || norm::ucd::is_numeric(c); }

// The token without the characters that are not letters or digits at
// either end: "(MI)," gives "MI".
std::string_view core(std::string_view token) {
    size_t first = token.size(), last = 0;
    for (size_t i = 0; i < token.size();) {
        const size_t at = i;
        if (alnum(text::next_scalar(token, i))) {
            first = std::min(first, at);
            last = i;
        }
    }
    return first < last ? token.substr(first, last - first) : std::string_view();
}

bool province_code(std::string_view s) {
    return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether the last one to nine words before a code name a commune.
bool after_commune(const Index& index, std::string_view before) {
    const std::string n = norm::normalize(before);
    const std::vector<std::string_view> words = tarnwik::text::words(n);
    const size_t m = std::min(words.size(), kCommuneWords);
    for (size_t j = 1; j <= m; ++j) {
        const std::string_view first = words[words.size() - j], last = words.back();
        if (!communes_by_name(index, std::string_view(first.data(), last.end() - first.begin())).empty())
            return true;
    }
    return false;
}

}  // namespace

std::string it_without_province_codes(const Index& index, std::string_view q) {
    std::string out;
    size_t kept_from = 0;  // where the text after the last removed token begins
    bool removed = false;
    for (size_t i = 0; i < q.size();) {
        // The next token: a run of characters that are not white space.
        size_t start = i;
        while (start < q.size()) {
            size_t j = start;
            if (!norm::ucd::is_white_space(text::next_scalar(q, j))) break;
            start = j;
        }
        size_t end = start;
        while (end < q.size()) {
            size_t j = end;
            if (norm::ucd::is_white_space(text::next_scalar(q, j))) break;
            end = j;
        }
        i = end;
        if (start == end) break;
        if (!province_code(core(q.substr(start, end - start))) || !after_commune(index, q.substr(0, start))) continue;
        out.append(q.substr(kept_from, start - kept_from));
        out.push_back(' ');
        kept_from = end;
        removed = true;
    }
    if (!removed) return std::string(q);
    out.append(q.substr(kept_from));
    return out;
}

std::vector<HitWithFeatures> query_feats_it(const Index& index, std::string_view text, size_t k) {
    return query_feats_d(index, it_without_province_codes(index, text), k);
}

}  // namespace tarnwik::query
