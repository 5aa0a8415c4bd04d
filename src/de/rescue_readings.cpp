// The readings the postcode and house rescues make of a raw query, and the
// locality comparison they (and the overrides) use.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "de/chars.hpp"
#include "de/de.hpp"
#include "norm/norm.hpp"
#include "util/text.hpp"

namespace tarnwik::de {
namespace {

using detail::decode;
using detail::digits_value;
using detail::last_space;
using detail::starts_with_words;
using detail::has_ascii_digit;
using detail::has_letter;
using detail::is_space;
using detail::trim;
using detail::trim_end;

// The locality score's fixed pairs: a locality as people write it, the
// postcode, and the core of the commune the sheet files it under.
struct PairRow {
    // Stored in normalised form, because it is compared with == against norm::normalize of the
    // caller's locality, so a row that is not normalised never matches.
    std::string_view locality;
    // Stored as a plain integer, since a leading 0 would make the literal octal, so postcodes that
    // begin with zero appear without it, as in 3222 and 8606.
    uint32_t postcode;
    // Compared with de_commune_core of the candidate commune. A row scores 3 only when its
    // locality, postcode and core all match.
    std::string_view core;
};
// Several rows share the locality "berlin". A row also blocks the Berlin district fallback for its
// postcode: 14195 is a district postcode, yet locality berlin with 14195 scores 3 only against the
// core lichterfelde, because a pair row names that postcode.
constexpr std::array<PairRow, 31> kPairTable = {{
    {"brandenburg an der havel", 14770, "brandenburg"},
    {"brandenburg an der havel", 14776, "brandenburg"},
    {"berlin", 13187, "pankow"},
    {"berlin", 13189, "pankow"},
    {"berlin", 13355, "gesundbrunnen"},
    {"berlin", 10317, "rummelsburg"},
    {"berlin", 13129, "blankenburg"},
    {"berlin", 13159, "blankenfelde"},
    {"berlin", 13127, "franzosisch buchholz"},
    {"berlin", 12165, "steglitz"},
    {"berlin", 12159, "friedenau"},
    {"berlin", 14052, "westend"},
    {"werder a d havel", 14542, "werder"},
    {"petershagen eggersdorf", 15345, "eggersdorf"},
    {"landkirchen", 23769, "fehmarn"},
    {"berlin kaulsdorf", 12621, "kaulsdorf"},
    {"zerkwitz", 3222, "lubbenau"},
    {"schwedt oder", 16303, "schwedt"},
    {"konigstein taunus", 61462, "konigstein im taunus"},
    {"freiburg breisgau", 79104, "freiburg im breisgau"},
    {"freiburg", 79115, "freiburg im breisgau"},
    {"oelsnitz vogtland", 8606, "oelsnitz vogtl"},
    {"frankenberg sachsen", 9669, "frankenberg sa"},
    {"lutherstadt wittenberg", 6886, "wittenberg"},
    {"wittenberg lutherstadt", 6886, "wittenberg"},
    {"weilheim teck", 73235, "weilheim an der teck"},
    {"berlin", 10587, "charlottenburg"},
    {"berlin", 10783, "schoneberg"},
    {"berlin", 13627, "charlottenburg nord"},
    {"berlin", 14059, "charlottenburg"},
    {"berlin", 14195, "lichterfelde"},
}};

// Berlin postcodes whose district the sheet may name instead of the city.
constexpr std::array<uint32_t, 15> kBerlinDistrictPostcodes = {
    10115, 10117, 10178, 10589, 10715, 10717, 10969, 12043, 12101, 12277, 12439, 12489, 12621, 14129, 14195};
// Checked separately from kBerlinDistrictPostcodes. Any listed postcode with any listed core
// qualifies, not position by position, which is why the two arrays differ in length.
constexpr std::array<std::string_view, 13> kBerlinDistrictCores = {
    "mitte",      "berlin",      "dahlem",         "neukolln",   "adlershof",   "kaulsdorf",        "kreuzberg",
    "tempelhof", "nikolassee", "marienfelde", "wilmersdorf", "charlottenburg", "niederschoneweide"};

// Localities written one way for communes filed another.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAliasPairs = {{
    {"sankt wendel", "st wendel"},
    {"homburg saar", "homburg"},
    {"st peter ording", "sankt peter ording"},
    {"reichenbach vogt", "reichenbach im vogtland"},
    {"kottmar ot eibau", "eibau"},
    {"burg auf fehmarn", "fehmarn"},
}};

// Text, or separator bytes: comma, semicolon, vertical bar, line feed,
// carriage return.
bool has_field_break(std::string_view s) { return s.find_first_of(",;|\n\r") != std::string_view::npos; }

// 1 to 4 ASCII digits.
bool short_digits(std::string_view s) {
    // The size test rejects empty text and anything longer than four bytes before any digit is
    // looked at.
    return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), detail::is_ascii_digit);
}

// The candidate reading at byte p of de_compact_house_pair_spec.
std::optional<DeCompactHousePairSpec> compact_pair_at(std::string_view text, size_t p) {
    // The caller passes p at the start of an isolated five-digit run, so this substring is exactly
    // the postcode.
    const std::string_view digits = text.substr(p, 5);
    const std::string_view rest = trim(text.substr(p + 5));
    // Everything after the postcode must read as a bare locality: at least one letter, no digit
    // and no separator byte.
    if (rest.empty() || !has_letter(rest) || has_ascii_digit(rest) || has_field_break(rest)) return std::nullopt;

    // The house pair stands before the postcode, optionally followed by a comma. The last space
    // splits street from house, so "12 - 14" written with spaces leaves only "14" as the house,
    // which has no separator and is rejected.
    std::string_view left_part = trim_end(text.substr(0, p));
    if (left_part.ends_with(',')) left_part = trim_end(left_part.substr(0, left_part.size() - 1));
    if (left_part.empty() || has_field_break(left_part)) return std::nullopt;
    const auto space = last_space(left_part);
    if (!space) return std::nullopt;
    const std::string_view street = trim_end(left_part.substr(0, space->first));
    const std::string_view house = trim(left_part.substr(space->first + space->second));
    if (!has_letter(street)) return std::nullopt;

    // Exactly one separator in the house part.
    std::optional<std::pair<size_t, size_t>> sep;
    Effect effect = Effect::HouseRange;
    // Decodes UTF-8 scalars so the three-byte en and em dashes are found. sep records a byte
    // offset and a byte length.
    for (size_t i = 0; i < house.size();) {
        const detail::Scalar c = decode(house, i);
        const bool dash = c.cp == U'-' || c.cp == U'\u2013' || c.cp == U'\u2014';
        if (dash || c.cp == U'/') {
            if (sep) return std::nullopt;
            sep = {i, c.len};
            effect = dash ? Effect::HouseRange : Effect::HouseSlash;
        }
        i += c.len;
    }
    if (!sep) return std::nullopt;
    const std::string_view left = house.substr(0, sep->first), right = house.substr(sep->first + sep->second);
    if (!short_digits(left) || !short_digits(right)) return std::nullopt;
    const uint32_t l = digits_value(left), r = digits_value(right);
    // Rejects house 0 and any pair that does not rise, such as 14-12 or 5-5.
    if (l < 1 || l >= r) return std::nullopt;

    std::string locality = norm::normalize(rest);
    if (locality.empty()) return std::nullopt;
    // For "Hauptstr 12-14 10115 Berlin" the street is "Hauptstr" and the house is "12-14", giving
    // l = 12 and r = 14. The query is "Hauptstr 12 10115", which searches the lower house with the
    // postcode.
    std::string query(street);
    query.append(" ").append(left).append(" ").append(digits);
    return DeCompactHousePairSpec{std::move(query), std::move(locality), digits_value(digits), l, r, effect};
}

}  // namespace

bool is_five_digit_postcode(std::string_view text) {
    return text.size() == 5 && std::all_of(text.begin(), text.end(), detail::is_ascii_digit);
}

// True at the first dash whose nearest token on each side holds an ASCII digit. "12 - 14" and
// "12a-14" count, "Müller-Lüdenscheid" does not, and a slash never counts.
bool de_house_range_separator(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const detail::Scalar c = decode(text, i);
        if (c.cp == U'-' || c.cp == U'\u2013' || c.cp == U'\u2014') {
            const std::vector<std::string_view> before = detail::tokens(text.substr(0, i));
            const std::vector<std::string_view> after = detail::tokens(text.substr(i + c.len));
            if (!before.empty() && !after.empty() && has_ascii_digit(before.back()) && has_ascii_digit(after.front()))
                return true;
        }
        i += c.len;
    }
    return false;
}

// Needs a parenthetical subaddress reading, then a slash anywhere after the last "),", meaning the
// locality after the parenthesis carries a slash qualifier.
bool de_parenthetical_locality_uses_slash_qualifier(std::string_view text) {
    if (!parenthetical_subaddress_raw(text)) return false;
    const size_t close = text.rfind("),");
    return close != std::string_view::npos && text.find('/', close + 2) != std::string_view::npos;
}

std::optional<DeCommaRescueQuery> de_comma_postcode_house_rescue_query(std::string_view text) {
    // The shape first: telling whether the query is postal-tail eligible
    // derives its seeds, and most texts are not of this shape.
    const std::vector<std::string_view> f = detail::fields(text);
    // Accepts two fields, or three when the third normalises to germany or deutschland. Anything
    // else is not this shape.
    if (f.size() != 2 && f.size() != 3) return std::nullopt;
    if (f[0].empty() || f[1].empty()) return std::nullopt;
    if (f.size() == 3) {
        const std::string country = norm::normalize(f[2]);
        if (country != "germany" && country != "deutschland") return std::nullopt;
    }
    // The address field must hold a single house, not a slash or a dash range, and must have a
    // digit after normalising.
    if (f[0].find('/') != std::string_view::npos || de_house_range_separator(f[0])) return std::nullopt;
    if (!has_ascii_digit(norm::normalize(f[0]))) return std::nullopt;
    const std::string second = norm::normalize(f[1]);
    const std::vector<std::string_view> words = tarnwik::text::words(second);
    // The second field must begin with a five-digit postcode followed by at least one word. The
    // locality is the remaining normalised words, rejoined with single spaces.
    if (words.size() < 2 || !is_five_digit_postcode(words[0])) return std::nullopt;
    std::string locality;
    for (size_t i = 1; i < words.size(); ++i) {
        if (i > 1) locality.push_back(' ');
        locality += words[i];
    }
    // The costly checks come last. A seed with a house range or slash effect, or a slash-qualified
    // parenthetical locality, rules the rescue out.
    if (!postal_tail_eligible(text) || de_parenthetical_locality_uses_slash_qualifier(text)) return std::nullopt;
    // The address field as split, not normalised, plus the postcode: "Hauptstr 5, 10115 Berlin"
    // gives "Hauptstr 5 10115" with postcode 10115.
    std::string query(f[0]);
    query.append(" ").append(words[0]);
    return DeCommaRescueQuery{std::move(query), digits_value(words[0]), std::move(locality)};
}

std::optional<DeCompactHousePairSpec> de_compact_house_pair_spec(std::string_view text) {
    // Five digits need five bytes: shorter texts have no position to scan.
    if (text.size() < 5) return std::nullopt;
    std::optional<DeCompactHousePairSpec> found;
    // Every byte offset is tried. The flanking digit checks keep only runs of exactly five digits,
    // so a six-digit run yields no position at all.
    for (size_t p = 0; p + 5 <= text.size(); ++p) {
        if (!is_five_digit_postcode(text.substr(p, 5))) continue;
        if (p > 0 && detail::is_ascii_digit(text[p - 1])) continue;
        if (p + 5 < text.size() && detail::is_ascii_digit(text[p + 5])) continue;
        auto spec = compact_pair_at(text, p);
        if (!spec) continue;
        if (found) return std::nullopt;  // two readings: ambiguous
        found = std::move(spec);
    }
    return found;
}

// Returns only 4, 3, 1 or 0. 4 is a required core or a strong retained match, 3 is a listed pair
// or a Berlin district, and 1 is weaker locality agreement.
uint8_t de_postcode_house_locality_score(std::string_view locality, std::optional<std::string_view> required_core,
                                         uint32_t postcode, std::string_view commune) {
    const std::string c = de_commune_core(commune);
    if (required_core) {
        if (c == *required_core) return 4;
        // A required core "frankfurt oder" also accepts the commune core "frankfurt", but only
        // under postcode 15230.
        if (*required_core == "frankfurt oder" && c == "frankfurt" && postcode == 15230) return 4;
        return 0;
    }
    // With no required core, the checks run from strongest to weakest and the first hit decides. A
    // retained score of 2 maps straight to 4; a score of 1 counts only after the pair and Berlin
    // checks fail.
    const uint8_t s = de_retained_locality_score(locality, commune);
    if (s == 2) return 4;
    const std::string l = norm::normalize(locality);
    const auto row = [&](const PairRow& r) { return r.locality == l && r.postcode == postcode; };
    if (std::any_of(kPairTable.begin(), kPairTable.end(), [&](const PairRow& r) { return row(r) && r.core == c; }))
        return 3;
    // The Berlin fallback applies only when no pair row names berlin with this postcode, so a
    // listed postcode is held to its own row's core.
    if (l == "berlin" && std::none_of(kPairTable.begin(), kPairTable.end(), row) &&
        std::find(kBerlinDistrictPostcodes.begin(), kBerlinDistrictPostcodes.end(), postcode) !=
            kBerlinDistrictPostcodes.end() &&
        std::find(kBerlinDistrictCores.begin(), kBerlinDistrictCores.end(), c) != kBerlinDistrictCores.end())
        return 3;
    if (s == 1) return 1;
    // Aliases are one-way, locality first and core second: locality "sankt wendel" matches core
    // "st wendel", but not the reverse.
    if (std::find(kAliasPairs.begin(), kAliasPairs.end(), std::pair<std::string_view, std::string_view>(l, c)) !=
        kAliasPairs.end())
        return 1;
    // Last resort: the texts are equal, or either one starts with the other's words.
    if (l == c || starts_with_words(c, l) || starts_with_words(l, c)) return 1;
    return 0;
}

// Matches on normalised text and postcode alone and ignores the core: "freiburg" with 79115 is an
// alias query, with 79104 it is not.
bool de_is_exact_locality_alias_query(std::string_view text, uint32_t postcode) {
    const std::string l = norm::normalize(text);
    return std::any_of(kPairTable.begin(), kPairTable.end(),
                       [&](const PairRow& r) { return r.locality == l && r.postcode == postcode; });
}

}  // namespace tarnwik::de
