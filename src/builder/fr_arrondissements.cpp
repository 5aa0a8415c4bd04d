#include "builder/fr_arrondissements.hpp"

#include <algorithm>
#include <vector>

#include "norm/norm.hpp"
#include "query/country/fr.hpp"
#include "query/keys.hpp"

namespace tarnwik::build {
namespace {

std::vector<std::string> words_of(const std::string& n) {
    std::vector<std::string> out;
    for (size_t start = 0; start < n.size();) {
        const size_t end = std::min(n.find(' ', start), n.size());
        if (end > start) out.push_back(n.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "15", "03", "15e", "1er", "15eme".
std::optional<uint32_t> number_of(const std::string& w) {
    if (!w.empty() && w.size() <= 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return static_cast<uint32_t>(std::stoul(w));
    return query::fr_ordinal_number(w);
}

// "paris 15e arrondissement" written as a name: "Paris 15e Arrondissement".
std::string display(std::string text) {
    text[0] = static_cast<char>(text[0] - 32);
    const size_t last = text.rfind(' ');
    text[last + 1] = static_cast<char>(text[last + 1] - 32);
    return text;
}

}  // namespace

std::optional<FrArrondissement> fr_arrondissement_of(std::string_view city, std::string_view postcode) {
    const std::vector<std::string> w = words_of(norm::normalize(city));
    if (w.empty() || w.size() > 3 || !query::fr_arrondissement_commune(w[0], 1)) return std::nullopt;
    std::optional<uint32_t> n;
    if (w.size() == 1) {
        const auto by_postcode = query::fr_arrondissement_of_postcode(postcode);
        if (by_postcode && by_postcode->first == w[0]) n = by_postcode->second;
    } else if (w.size() == 2 || w[2].starts_with("arrondissement")) {
        n = number_of(w[1]);
    }
    if (!n) return std::nullopt;
    const std::optional<std::string> text = query::fr_arrondissement_commune(w[0], *n);
    if (!text) return std::nullopt;
    std::string name = w[0];
    name[0] = static_cast<char>(name[0] - 32);
    std::string full = display(*text);
    std::string short_name = full.substr(0, full.rfind(' '));
    return FrArrondissement{std::move(full), std::move(name), std::move(short_name)};
}

}  // namespace tarnwik::build
