/*
 * Turns a city field and postcode from French open data into the canonical name of a Paris, Lyon
 * or Marseille arrondissement. The city is normalized and split into words, and the first word
 * must be a commune that has an arrondissement 1. The number comes from the second word, or from
 * the postcode when the city is a lone word. The commune's canonical name is then looked up, and
 * the full, city and short spellings are cut from it.
 */
#include "builder/fr_arrondissements.hpp"

#include <algorithm>
#include <vector>

#include "norm/norm.hpp"
#include "query/country/fr.hpp"
#include "query/keys.hpp"
#include "util/text.hpp"

namespace tarnwik::build {
namespace {

// "15", "03", "15e", "1er", "15eme".
std::optional<uint32_t> number_of(std::string_view w) {
    // One or two ASCII digits are read directly, so "03" gives 3. Anything else, the empty word
    // included, goes to the ordinal reader, which handles "15e", "1er" and "15eme".
    if (!w.empty() && w.size() <= 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return static_cast<uint32_t>(std::stoul(std::string(w)));
    return query::fr_ordinal_number(w);
}

// "paris 15e arrondissement" written as a name: "Paris 15e Arrondissement".
std::string display(std::string text) {
    // Uppercases by subtracting 32 from the first letter of the first word and of the word after
    // the last space. This relies on both letters being lowercase ASCII, as normalized names are.
    text[0] = static_cast<char>(text[0] - 32);
    const size_t last = text.rfind(' ');
    text[last + 1] = static_cast<char>(text[last + 1] - 32);
    return text;
}

}  // namespace

std::optional<FrArrondissement> fr_arrondissement_of(std::string_view city, std::string_view postcode) {
    const std::string normalized = norm::normalize(city);
    const std::vector<std::string_view> w = tarnwik::text::words(normalized);
    // Being a commune that has an arrondissement 1 is what marks a divided city. Four or more
    // words never match.
    if (w.empty() || w.size() > 3 || !query::fr_arrondissement_commune(w[0], 1)) return std::nullopt;
    std::optional<uint32_t> n;
    // A lone "paris" takes its number from the postcode, and only when that postcode maps to the
    // same city: "75015" gives 15, while a Lyon postcode gives nothing.
    if (w.size() == 1) {
        const auto by_postcode = query::fr_arrondissement_of_postcode(postcode);
        if (by_postcode && by_postcode->first == w[0]) n = by_postcode->second;
    } else if (w.size() == 2 || w[2].starts_with("arrondissement")) {
        n = number_of(w[1]);
    }
    if (!n) return std::nullopt;
    const std::optional<std::string> commune = query::fr_arrondissement_commune(w[0], *n);
    if (!commune) return std::nullopt;
    std::string full = display(*commune);
    // From "Paris 15e Arrondissement" the short name drops the last word ("Paris 15e") and the
    // city keeps the first ("Paris").
    std::string short_name = full.substr(0, full.rfind(' '));
    std::string city_name = full.substr(0, full.find(' '));
    return FrArrondissement{std::move(full), std::move(city_name), std::move(short_name)};
}

}  // namespace tarnwik::build
