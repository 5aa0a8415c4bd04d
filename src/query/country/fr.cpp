/*
 * Maps the municipal arrondissements of Paris, Lyon and Marseille between postcodes, a city word
 * followed by an ordinal, and the commune text the sheet files them under. A small city table
 * gives each city its arrondissement count and postcode base. by_postcode and commune_text turn a
 * postcode or a number into that text, and words_agree checks the other query words against it.
 * The postcode-area operation tests the words after the postcode, then the designation words just
 * before it, then all the other words. The constraint operation gathers every designation and
 * reports a conflict when they differ.
 */
#include "query/country/fr.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "query/keys.hpp"

namespace tarnwik::query {
namespace {

struct City {
    std::string_view word;
    uint32_t count;   // arrondissements 1..count
    // For example, Lyon's 3rd arrondissement is 69000 + 3 = 69003.
    uint32_t base;    // postcode of arrondissement n: base + n
};
constexpr City kCities[] = {{"paris", 20, 75000}, {"lyon", 9, 69000}, {"marseille", 16, 13000}};

const City* city_of(std::string_view word) {
    for (const City& c : kCities)
        if (c.word == word) return &c;
    return nullptr;
}

// The commune text the sheet files an arrondissement under; nothing for a
// number outside the city's range.
std::optional<std::string> commune_text(const City& city, uint32_t n) {
    if (n < 1 || n > city.count) return std::nullopt;
    // For example, (paris, 1) gives "paris 1er arrondissement" and (lyon, 9) gives "lyon 9e
    // arrondissement".
    return std::string(city.word) + " " + (n == 1 ? std::string("1er") : std::to_string(n) + "e") + " arrondissement";
}

bool five_digits(std::string_view w) {
    return w.size() == 5 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Arrondissement {
    const City* city;
    uint32_t n;
};

// An arrondissement postcode (75001-75020, 75116 for the 16th, 69001-69009,
// 13001-13016).
std::optional<Arrondissement> by_postcode(std::string_view w) {
    if (!five_digits(w)) return std::nullopt;
    // The word has exactly five ASCII digits here, so stoul cannot fail and the value fits in 32
    // bits.
    const uint32_t v = static_cast<uint32_t>(std::stoul(std::string(w)));
    // 75116 lies outside Paris's 75001-75020 range, so it is checked before the loop.
    if (v == 75116) return Arrondissement{&kCities[0], 16};
    for (const City& c : kCities)
        if (v > c.base && v <= c.base + c.count) return Arrondissement{&c, v - c.base};
    return std::nullopt;
}

// "arrondissement", "arrondissements" and the like.
bool arrondissement_word(std::string_view w) { return w.size() >= 14 && w.substr(0, 14) == "arrondissement"; }

bool designation_word(std::string_view w) {
    return city_of(w) || arrondissement_word(w) || fr_ordinal_number(w).has_value();
}

// Comparing an empty optional with n gives false, so a word that is not an ordinal never reads as
// n.
bool reads(std::string_view w, uint32_t n) { return fr_ordinal_number(w) == n; }

// Whether words (the city, the ordinal, "arrondissement", in either order)
// agree with arrondissement n of city c.
bool words_agree(const City& c, uint32_t n, std::span<const std::string_view> words) {
    std::vector<std::string_view> w;
    for (std::string_view x : words)
        if (!arrondissement_word(x)) w.push_back(x);
    if (w.empty()) return true;
    // With Paris 15, "paris" and "15e" agree, while "lyon" or "3e" do not.
    if (w.size() == 1) return w[0] == c.word || reads(w[0], n);
    if (w.size() == 2) {
        if (w[0] == c.word) return reads(w[1], n);
        if (w[1] == c.word) return reads(w[0], n);
        return false;
    }
    // Three or more remaining words never agree, even when they repeat the city or the ordinal.
    return false;
}

}  // namespace

std::optional<std::string> fr_arrondissement_commune(std::string_view city_word, uint32_t n) {
    const City* c = city_of(city_word);
    return c ? commune_text(*c, n) : std::nullopt;
}

std::optional<std::pair<std::string_view, uint32_t>> fr_arrondissement_of_postcode(std::string_view postcode) {
    const std::optional<Arrondissement> a = by_postcode(postcode);
    if (!a) return std::nullopt;
    return std::pair(a->city->word, a->n);
}

FrPostcodeArea fr_arrondissement_postcode_area(std::span<const std::string_view> words) {
    std::optional<size_t> at;
    for (size_t i = 0; i < words.size(); ++i)
        if (five_digits(words[i])) {
            // A second five-digit word makes the query not applicable.
            if (at) return {};
            at = i;
        }
    if (!at) return {};
    const std::optional<Arrondissement> a = by_postcode(words[*at]);
    if (!a) return {};
    // The dereference holds because by_postcode only yields n within 1..count.
    const FrPostcodeArea empty{FrPostcodeArea::Kind::empty_answer, *commune_text(*a->city, a->n)};

    const std::span<const std::string_view> after = words.subspan(*at + 1);
    // Words after the postcode that are all designations but name a different arrondissement
    // contradict it.
    if (!after.empty() && std::all_of(after.begin(), after.end(), designation_word) &&
        !words_agree(*a->city, a->n, after))
        return empty;
    size_t run = *at;
    while (run > 0 && designation_word(words[run - 1])) --run;
    // The check applies only when at least two words precede the postcode; a single word is judged
    // with the rest below.
    if (*at - run >= 2 && !words_agree(*a->city, a->n, words.subspan(run, *at - run))) return empty;

    std::vector<std::string_view> others(words.begin(), words.end());
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(*at));
    // For "75015 paris 15e", the other words are "paris 15e", which agree, so the result is "paris
    // 15e arrondissement".
    if (words_agree(*a->city, a->n, others))
        return {FrPostcodeArea::Kind::commune, *commune_text(*a->city, a->n)};
    // Designation words that disagree give no hits; any other word, such as a street name, leaves
    // the query to the driver.
    if (std::all_of(others.begin(), others.end(), designation_word)) return empty;
    return {};
}

FrConstraint fr_arrondissement_constraint(std::span<const std::string_view> words) {
    std::vector<std::string> found;
    for (std::string_view w : words)
        if (const auto a = by_postcode(w)) found.push_back(*commune_text(*a->city, a->n));
    // A street named after the city ("avenue de paris 4e" as the driver
    // rewords "avenue de paris 4") in a query with another town's postcode
    // designates no arrondissement: the postcode says where the address is.
    const bool other_postcode =
        std::any_of(words.begin(), words.end(), [](std::string_view w) { return five_digits(w) && !by_postcode(w); });
    // This first pass only decides whether any city-ordinal pair exists; the second pass collects
    // them.
    bool city_then_ordinal = false;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        city_then_ordinal = city_then_ordinal || (city_of(words[i]) && fr_ordinal_number(words[i + 1]));
    if (city_then_ordinal && !other_postcode)
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            const City* c = city_of(words[i]);
            const std::optional<uint32_t> n = fr_ordinal_number(words[i + 1]);
            if (!c || !n) continue;
            // An ordinal outside the city's range, such as "paris 25e", adds nothing.
            if (auto text = commune_text(*c, *n)) found.push_back(std::move(*text));
        }
    if (found.empty()) return {};
    // Repeats of the same text still count as a single commune; any differing text is a conflict.
    if (std::any_of(found.begin(), found.end(), [&](const std::string& f) { return f != found.front(); }))
        return {FrConstraint::Kind::conflict, found.front()};
    return {FrConstraint::Kind::commune, found.front()};
}

}  // namespace tarnwik::query
