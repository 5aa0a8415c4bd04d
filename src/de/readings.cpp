/*
 * Reads one-line addresses of the shape "street house, postcode locality" and builds specs for
 * German street lookups from them. read_comma_address does the shared checking and splitting.
 * Street names go through de_product_normalize_street and localities through
 * de_product_normalize_text, and a spec is produced only when both come out non-empty.
 * de_house_token_matches compares a stored house number with a house string in that same product
 * form.
 */
#include "de/chars.hpp"
#include "de/de.hpp"
#include "de/query_parts.hpp"

namespace tarnwik::de {

using detail::all_ascii_digits;
using detail::digits_value;
using detail::plain_house_number;

namespace {

// "Hauptstr. 12a, 10115 Berlin" cut into its parts, with what every reading
// of that shape demands checked: one line of at most 256 bytes without outer
// white space, tabs, ";" or "|"; one comma with something on both sides; a
// street with a letter and no digit before the last white space of the first
// part; five digits opening the second part.
struct CommaAddress {
    std::string_view street, house, postcode;
    std::vector<std::string_view> locality;  // the tokens after the postcode
};

std::optional<CommaAddress> read_comma_address(std::string_view raw) {
    // Comparing against the trimmed size rejects leading or trailing white space.
    if (raw.size() > 256 || detail::trim(raw).size() != raw.size()) return std::nullopt;
    if (raw.find_first_of("\t\n\r;|") != std::string_view::npos) return std::nullopt;
    const size_t comma = raw.find(',');
    // Exactly one comma is accepted; "A 1, 12345 X, Y" is rejected.
    if (comma == std::string_view::npos || raw.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view first = detail::trim(raw.substr(0, comma)), second = detail::trim(raw.substr(comma + 1));
    if (first.empty() || second.empty()) return std::nullopt;

    // The house is everything after the last white space of the first part. Since that part is
    // trimmed, it is non-empty.
    const auto space = detail::last_space(first);
    if (!space) return std::nullopt;
    CommaAddress a;
    a.street = detail::trim_end(first.substr(0, space->first));
    a.house = first.substr(space->first + space->second);
    // A digit anywhere in the street rejects the input, so "Straße 17 5" cannot be read as street
    // "Straße 17".
    if (a.street.empty() || !detail::has_letter(a.street) || detail::has_ascii_digit(a.street)) return std::nullopt;

    std::vector<std::string_view> toks = detail::tokens(second);
    // The postcode must be exactly five ASCII digits, such as "10115".
    if (toks[0].size() != 5 || !all_ascii_digits(toks[0])) return std::nullopt;
    a.postcode = toks[0];
    toks.erase(toks.begin());
    // The locality may be empty here; locality_key then rejects it because it has no letter.
    a.locality = std::move(toks);
    return a;
}


std::string join(const std::vector<std::string_view>& toks) {
    std::string out;
    for (std::string_view t : toks) {
        if (!out.empty()) out.push_back(' ');
        out += t;
    }
    return out;
}

// The locality as typed and its key; nothing unless it has a letter, no digit
// and a non-empty key.
std::optional<std::string> locality_key(const std::vector<std::string_view>& toks) {
    const std::string locality = join(toks);
    if (!detail::has_letter(locality) || detail::has_ascii_digit(locality)) return std::nullopt;
    std::string key = de_product_normalize_text(locality);
    if (key.empty()) return std::nullopt;
    return key;
}

}  // namespace

bool detail::ludwigshafen_strict_form(std::string_view raw) {
    const std::optional<CommaAddress> a = read_comma_address(raw);
    // Only a plain number counts as the house (no letter), and the normalised locality must be
    // exactly "ludwigshafen rhein".
    return a && plain_house_number(a->house) && norm::normalize(join(a->locality)) == "ludwigshafen rhein";
}

std::optional<DeStreetLocalityQualifierSpec> de_street_locality_qualifier_spec(std::string_view raw) {
    const std::optional<CommaAddress> a = read_comma_address(raw);
    if (!a) return std::nullopt;
    std::string_view digits = a->house;
    char letter = 0;
    // One trailing ASCII letter is split off and lower-cased by setting bit 0x20: "12A" gives
    // digits "12" and letter 'a', stored as house "12a".
    if (!digits.empty() && detail::is_ascii_letter(digits.back())) {
        letter = static_cast<char>(digits.back() | 0x20);
        digits.remove_suffix(1);
    }
    if (!plain_house_number(digits)) return std::nullopt;
    std::optional<std::string> locality = locality_key(a->locality);
    std::string street = de_product_normalize_street(a->street);
    if (!locality || street.empty()) return std::nullopt;
    std::string house(digits);
    if (letter) house.push_back(letter);
    return DeStreetLocalityQualifierSpec{std::move(street), std::move(*locality), std::move(house),
                                         std::string(a->postcode)};
}

std::optional<DeStrictSourceStreetTypoSpec> de_strict_source_street_typo_spec(std::string_view raw) {
    const std::optional<CommaAddress> a = read_comma_address(raw);
    if (!a || !plain_house_number(a->house)) return std::nullopt;
    std::optional<std::string> locality = locality_key(a->locality);
    std::string street = de_product_normalize_street(a->street);
    if (!locality || street.empty()) return std::nullopt;
    // Unlike the qualifier spec, a house letter is refused here, and both house and postcode are
    // also kept as numbers.
    return DeStrictSourceStreetTypoSpec{std::move(street), std::move(*locality), std::string(a->postcode),
                                        digits_value(a->house), digits_value(a->postcode)};
}

std::optional<DeStrictSourceStreetTypoSpec> de_strict_source_street_typo_spec(
    const DeStreetLocalityQualifierSpec& q) {
    // A qualifier spec whose house kept a letter, such as "12a", yields nothing.
    if (!plain_house_number(q.house)) return std::nullopt;
    return DeStrictSourceStreetTypoSpec{q.street, q.locality, q.postcode_text, digits_value(q.house),
                                        digits_value(q.postcode_text)};
}

bool de_house_token_matches(const std::optional<std::string>& housenumber, std::string_view house) {
    if (!housenumber) return false;
    // Normalising makes every non-letter, non-digit run a single space, and spaces are skipped
    // below, so "12 A" and "12-a" both match house "12a".
    const std::string n = de_product_normalize_text(*housenumber);
    size_t j = 0;
    for (char c : n) {
        if (c == ' ') continue;
        if (j == house.size() || house[j] != c) return false;
        ++j;
    }
    // All of house must be consumed, so stored "12" does not match "12a".
    return j == house.size();
}

}  // namespace tarnwik::de
