/*
 * Compares German town names in a normalised form in which the particle words are reduced to their
 * abbreviations. reduced maps a word through kParticles, and words_of splits normalised text at
 * single spaces. de_town_spelling_key rejoins the reduced words, and de_town_short_name keeps the
 * words before the first particle that opens a phrase. Both public functions run norm::normalize
 * before splitting, so the particle table is matched against its output.
 */
#include "builder/town_spellings.hpp"

#include <array>
#include <utility>
#include <vector>

#include "norm/norm.hpp"

namespace tarnwik::build {
namespace {

// Each particle and the abbreviation it is compared as.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kParticles = {{
    {"a", "a"},   {"am", "a"},   {"an", "a"},    {"d", "d"},   {"der", "d"}, {"dem", "d"},
    {"den", "d"}, {"i", "i"},    {"im", "i"},    {"in", "i"},  {"b", "b"},   {"bei", "b"},
    {"v", "v"},   {"vor", "v"},  {"o", "o"},     {"ob", "o"},  {"st", "st"}, {"sankt", "st"},
}};

// A linear scan of the table; a word that is not a particle comes back unchanged, so "am" gives
// "a" and "main" gives "main".
std::string_view reduced(std::string_view word) {
    for (const auto& [full, abbr] : kParticles)
        if (word == full) return abbr;
    return word;
}

// Words that open the particle phrase after a town's own name.
bool opens_phrase(std::string_view word) {
    // Only the a, i, b, v and o groups open a phrase; "der"/"d" and "sankt"/"st" never do, so a
    // name is not cut at them.
    const std::string_view r = reduced(word);
    return r == "a" || r == "i" || r == "b" || r == "v" || r == "o";
}

std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> out;
    // Two adjacent spaces yield an empty word, and a trailing space adds none.
    for (size_t start = 0; start < s.size();) {
        const size_t end = std::min(s.find(' ', start), s.size());
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string de_town_spelling_key(std::string_view name) {
    const std::string n = norm::normalize(name);
    std::string out;
    for (std::string_view w : words_of(n)) {
        // Words are rejoined with single spaces, and each one is reduced, e.g. "lauf an der
        // pegnitz" becomes "lauf a d pegnitz".
        if (!out.empty()) out.push_back(' ');
        out += reduced(w);
    }
    return out;
}

std::optional<std::string> de_town_short_name(std::string_view name) {
    const std::string n = norm::normalize(name);
    const std::vector<std::string_view> words = words_of(n);
    // A phrase needs a place after it: "Lauf a.d. Pegnitz", not "Haus am".
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        if (!opens_phrase(words[i])) continue;
        std::string out;
        // The words kept are the normalised ones, not the reduced ones, so a leading "sankt" stays
        // "sankt".
        for (size_t j = 0; j < i; ++j) {
            if (j > 0) out.push_back(' ');
            out += words[j];
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace tarnwik::build
