// German address rules: the query rewrites, rescues and name forms used when
// the sheet's country is "de".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "norm/norm.hpp"

namespace tarnwik::de {

// Raw-text conventions below: tokens are the pieces between Unicode white
// space; fields are the pieces between commas, trimmed; a letter is an ASCII
// letter or, from U+00AA on, an Alphabetic character; the dashes are U+002D,
// U+2013 and U+2014. Any bytes are accepted; those that are not UTF-8 read as
// U+FFFD. The word lists compared with normalised text are built in.

// --- House-number shapes and phrases ---

// 1 to 4 ASCII digits, optionally followed by one letter that ends the token
// ("12", "12a", "1234b"; not "12345", "12ab", "a12").
bool bounded_house_endpoint(std::string_view token);
// bounded_house_endpoint of the last token; false when there is none.
bool ends_with_bounded_house(std::string_view text);
// A street with its house number: some letter, and a bounded house at the end.
bool is_address_field(std::string_view field);
// 1 to 5 ASCII digits, optionally followed by one ASCII letter that ends the
// token.
bool bounded_parenthetical_house_endpoint(std::string_view token);
// A parenthetical house endpoint, or two of them around exactly one dash or
// solidus ("12-14", "12a/12b").
bool bounded_parenthetical_house_expression(std::string_view token);
// The phrase occurs in the text as whole space-separated words (meant for
// normalised text, where U+0020 is the only separator).
bool contains_token_phrase(std::string_view text, std::string_view phrase);

// --- Rewriters ---

// Every dash between two ASCII digits becomes one space ("12-14" -> "12 14");
// everything else is copied.
std::string range_separators_to_spaces(std::string_view text);
// "frankfurt oder" or "frankfurt am main" when the normalised text names one
// of the two Frankfurts by one of their usual phrases.
std::optional<std::string_view> frankfurt_qualifier(std::string_view text);

// Structural clean-ups: each recognises one postal decoration around an
// address and returns the raw text without it, or nothing when the text does
// not have exactly that shape.

// "Hauptstraße 5   10115 Berlin" (three spaces where the comma belongs)
// -> "Hauptstraße 5, 10115 Berlin".
std::optional<std::string> restore_missing_postcode_comma_raw(std::string_view text);
// A recipient line before the first comma ("An die Poststelle, ...").
std::optional<std::string> strip_recipient_prefix_raw(std::string_view text);
// A delivery note or a telephone number after the last comma.
std::optional<std::string> strip_delivery_tail_raw(std::string_view text);
// "Empfang, Hauptstraße 5, 10115 Berlin" -> "Hauptstraße 5, 10115 Berlin":
// of two fields before the postcode and locality, the one that is an address.
std::optional<std::string> select_three_field_address_raw(std::string_view text);
// "Berlin, Hauptstraße 5, 10115" -> "Hauptstraße 5, 10115 Berlin".
std::optional<std::string> reorder_locality_first_raw(std::string_view text);
// "Hauptstraße 5 (Hinterhaus), 10115 Berlin" -> ("Hauptstraße 5, 10115
// Berlin", "berlin"): the address without its sub-address in parentheses, and
// the locality normalised. Post-box parentheses are not sub-addresses.
std::optional<std::pair<std::string, std::string>> parenthetical_subaddress_raw(std::string_view text);
// The address of parenthetical_subaddress_raw alone.
std::optional<std::string> strip_parenthetical_subaddress_raw(std::string_view text);

// --- Street-type spellings (rule kind 20, de_street_types) ---

// The entries a street-type word may be exchanged with, in list order: for
// "str", "straße" and "strasse" every entry among those three, for any other
// word the entries equal to it.
std::vector<std::string> street_type_family(std::string_view word);

// Other spellings of a street text under the German street-type words, in the
// order candidate collection tries them, without repeats and never the text
// itself: a type word written apart is glued to the word before it in each
// spelling of its family ("haupt straße 5" -> "hauptstr 5", ...), and a word
// ending in a type word is respelt both glued and apart ("hauptstr 5" ->
// "haupt str 5", "hauptstraße 5", ...). Empty when the text has none.
std::vector<std::string> street_variants(std::string_view street);

// --- Query variants and seeds ---

// The rewrites a German query can go through before it finds its address.
// Callers see them only as hit flags (effect_flags).
enum class Effect : uint8_t {
    Umlaut,                   // umlauts spelled out or folded back, ß and ss exchanged
    CityAlias,                // the locality replaced by a city alias from the rules
    OfficialCommuneAlias,     // an official long commune name exchanged with its short form
    Abbrev,                   // an abbreviation written out
    AdminTail,                // an administrative tail cut off
    RecipientPrefix,          // strip_recipient_prefix_raw
    SubaddressTail,           // strip_delivery_tail_raw
    ParentheticalSubaddress,  // strip_parenthetical_subaddress_raw
    AddressField,             // select_three_field_address_raw
    LocalityFirst,            // reorder_locality_first_raw
    MissingPostcodeComma,     // restore_missing_postcode_comma_raw
    Country,                  // country words removed
    HouseRange,               // a house-number range reduced or split
    HouseSlash,               // a house number N/2 read as N 1/2
    CountryPostcode,          // "D-10115", "de 10115": the country letters dropped
    Postcode,                 // a leading zero put back on a four-digit postcode
};

// The hit flags of an effect, in order ("de_umlaut"; CountryPostcode gives
// "de_country" then "de_postcode").
std::span<const std::string_view> effect_flags(Effect e);

// A normalised text to search, and the rewrites that made it.
struct DeQuerySeed {
    std::string text;
    std::vector<Effect> effects;
    bool operator==(const DeQuerySeed&) const = default;
};

// A text to search, the rewrites that made it (in order; a kind may repeat),
// and the locality when an alias rewrite has settled it.
struct DeQueryVariant {
    std::string text;
    std::vector<Effect> effects;
    std::optional<std::string> locality = std::nullopt;
    bool operator==(const DeQueryVariant&) const = default;
};

// The texts to search for a German query, best first: the query itself (or
// its compact letter range reading), its structural clean-ups, then every seed
// through country prefix, country words, administrative tail, abbreviations,
// official commune alias and city alias, each stage followed by its leading-
// zero postcode and umlaut spellings. No text twice; at most 20. Reads the
// German rule tables of rules::current().
std::vector<DeQueryVariant> query_variants(std::string_view text);

// query_variants and postal_tail_eligible of one text from one derivation
// of its seeds, for callers that need both.
struct DeQueryReading {
    std::vector<DeQueryVariant> variants;
    bool postal_tail_eligible = true;
    std::string normalized;  // norm::normalize of the text
};
DeQueryReading read_query(std::string_view text);

// Appends v unless a variant with the same text was appended before (then v
// is dropped whole, effects and locality included); `seen` holds the texts
// appended so far.
void push_unique(std::vector<DeQueryVariant>& out, std::unordered_set<std::string>& seen, DeQueryVariant v);

// The normalised starting points of query_variants: the query, its
// structural clean-ups, "…pl." written out as "…platz", the compact letter
// range read both ways, umlauts spelled out, ranges written with spaces or
// without "bis"/"und", and "5/2" read as "5 1/2". Repeats are possible.
std::vector<DeQuerySeed> derived_seeds(std::string_view text);

// The six structural clean-ups chained in a fixed order (missing postcode
// comma, recipient line, parenthesised sub-address, delivery tail, extra
// field, locality first), each on the result of those that fired before it:
// one raw text per clean-up that fired, with `base` plus the effects so far.
std::vector<std::pair<std::string, std::vector<Effect>>> raw_structural_cleanup_seeds(std::string_view text,
                                                                                      std::vector<Effect> base);

// A house range with a letter on at least one side, at the first dash that
// forms one: (the text with the range cut to its left endpoint, the text with
// the dash as a space). "Hauptstr 12a-12c Berlin" -> ("Hauptstr 12a Berlin",
// "Hauptstr 12a 12c Berlin"); "12-12a" -> ("12", "12 12a"); "12-14" has none.
std::optional<std::pair<std::string, std::string>> compact_letter_house_range_variants(std::string_view text);

// For normalised text ending in a postcode and the official long name of one
// of a few communes: (the text with the name exchanged, the name used).
// "… 61348 bad homburg vor der hohe" -> ("… 61348 bad homburg v d hohe",
// "bad homburg v d hohe").
std::optional<std::pair<std::string, std::string>> expand_de_official_commune_alias(std::string_view text);

// No seed of the query reads a house range or a half house number, so the
// query may be tried with its postal tail alone.
bool postal_tail_eligible(std::string_view text);

// --- Product forms: names compared strictly ---

// NFKC, lower case, ß ä ö ü written out as ss ae oe ue; ASCII letters and
// digits kept, every run of other characters (accented letters included) one
// space, none at either end. "Müller-Straße" -> "mueller strasse".
std::string de_product_normalize_text(std::string_view text);
// de_product_normalize_text with a last word ending in "str" written out:
// "Hauptstr." -> "hauptstrasse" (a lone "str" stays).
std::string de_product_normalize_street(std::string_view text);
// The same into `out`, whose buffer is reused: for builders that key many
// streets in a row.
void de_product_normalize_street_into(std::string_view text, std::string& out);
// A one-word street key split before its street type: "Hauptstraße" ->
// "haupt strasse". Nothing for several words, no known type, a stem of two
// bytes or less, or more than 96 bytes.
std::optional<std::string> de_product_normalize_compound_street(std::string_view text);

// --- Readings of "street house, postcode locality" ---

// `street` is a street key (de_product_normalize_street), `locality` a
// locality key (de_product_normalize_text), `postcode_text` the five digits.
struct DeStreetLocalityQualifierSpec {
    std::string street, locality, house, postcode_text;  // house: "12", "12a"
    bool operator==(const DeStreetLocalityQualifierSpec&) const = default;
};
struct DeStrictSourceStreetTypoSpec {
    std::string street, locality, postcode_text;
    uint32_t house = 0;
    uint32_t postcode = 0;
    bool operator==(const DeStrictSourceStreetTypoSpec&) const = default;
};

// "Hauptstr. 12a, 10115 Berlin" exactly: at most 256 bytes, no outer white
// space, no tab, line break, ";" or "|", one comma; a street with a letter and
// no digit, a house of 1 to 4 digits without leading zero and at most one
// letter; five digits and a locality with a letter and no digit.
std::optional<DeStreetLocalityQualifierSpec> de_street_locality_qualifier_spec(std::string_view raw);
// The same reading for a house without a letter.
std::optional<DeStrictSourceStreetTypoSpec> de_strict_source_street_typo_spec(std::string_view raw);
// The same from the qualifier reading of the text (one parse for both).
std::optional<DeStrictSourceStreetTypoSpec> de_strict_source_street_typo_spec(const DeStreetLocalityQualifierSpec& q);
// The house number of a hit is `house` once product-normalised and without
// spaces ("12 A" matches "12a"); false when there is none.
bool de_house_token_matches(const std::optional<std::string>& housenumber, std::string_view house);

// --- Readings of the postcode and house rescues ---

// Exactly five ASCII digits.
bool is_five_digit_postcode(std::string_view text);
// Some dash has a token with an ASCII digit right before and right after it
// ("12-14", "12 - 14"; not "A-Weg 5").
bool de_house_range_separator(std::string_view text);
// A parenthesised sub-address followed by the postcode and a locality written
// with a solidus ("… (Hinterhaus), 60311 Frankfurt/Main").
bool de_parenthetical_locality_uses_slash_qualifier(std::string_view text);

// "Hauptstr. 5, 10115 Berlin[, Deutschland]" read for the rescue: the street
// and house field, a space and the postcode; the postcode; the locality,
// normalised.
struct DeCommaRescueQuery {
    std::string query;
    uint32_t postcode = 0;
    std::string locality;
    bool operator==(const DeCommaRescueQuery&) const = default;
};
std::optional<DeCommaRescueQuery> de_comma_postcode_house_rescue_query(std::string_view text);

// "Hauptstr. 12-14 10115 Berlin": a pair of house numbers written together
// before the postcode. `query` is the street, the left number as written and
// the postcode; `effect` is HouseRange for a dash, HouseSlash for a solidus.
struct DeCompactHousePairSpec {
    std::string query;
    std::string locality;
    uint32_t postcode = 0;
    uint32_t left = 0, right = 0;  // left < right
    Effect effect = Effect::HouseRange;
    bool operator==(const DeCompactHousePairSpec&) const = default;
};
// Nothing when no five-digit group reads so, or when two do.
std::optional<DeCompactHousePairSpec> de_compact_house_pair_spec(std::string_view text);

// How well a typed locality and postcode fit a commune (4 certain .. 0
// incompatible). With a required commune core only that core counts (and
// Frankfurt for Frankfurt (Oder) in 15230); otherwise the locality is the
// core, a pair of a fixed table (Berlin districts and a few towns the sheet
// names otherwise), the beginning of the core, or the core the beginning of
// the locality.
uint8_t de_postcode_house_locality_score(std::string_view locality, std::optional<std::string_view> required_core,
                                         uint32_t postcode, std::string_view commune);
// The normalised text and the postcode are a locality and postcode of that
// fixed table.
bool de_is_exact_locality_alias_query(std::string_view text, uint32_t postcode);

// --- Readings of the audited compound fallback ---

// The one reading of a query in a rigid layout: kind 0 an eight-field comma
// record, 1 a parenthesised note after one house, 2 a staircase note
// ("Aufgang") after a house pair, 3 a c/o line with the street typed into
// it. `street` and `locality` are keys (de_product_normalize_street,
// de_product_normalize_text); `street_raw` and `locality_raw` are as typed.
//
// A c/o line does not say where the recipient ends and the street begins,
// nor is its house always a bare number: `street` is the last word before
// the house, `wider_streets` the readings that take one more word of the
// line each ("am foehrenhang" beside "foehrenhang"), as (street_raw, street)
// pairs, and `house_suffix` the letter of a house like "21a". The roster
// decides between them: exactly one street of the postcode must fit.
struct DeAuditedCompoundSpec {
    std::string street_raw, street;
    std::vector<std::pair<std::string, std::string>> wider_streets;
    std::string house_suffix;
    std::vector<uint32_t> extra_houses;
    std::string postcode_text;
    std::string locality, locality_raw;
    uint32_t house = 0, postcode = 0;
    uint8_t kind = 0;
    bool operator==(const DeAuditedCompoundSpec&) const = default;
};
// The readings of a raw query (at most 512 bytes, no outer white space, tab,
// line break, ";" or "|"), one per layout that reads it.
std::vector<DeAuditedCompoundSpec> de_audited_compound_readings(std::string_view raw);
// The street keys a reading is looked up under: the keys of its street's
// German readings with the str/strasse spellings and street-type variants,
// as ASCII of at most 96 bytes; nothing when there are more than 32.
std::optional<std::vector<std::string>> de_audited_street_keys(const DeAuditedCompoundSpec& spec);

// A locality key, "weilheim/teck" and "freiburg/breisgau" written out;
// nothing for another solidus or an empty key.
std::optional<std::string> de_audited_locality(std::string_view text);
// "10115 Berlin": five digits, then a locality with a letter and no digit,
// comma, ";" or "|".
struct DeAuditedPostcodeLocality {
    std::string postcode_text;
    uint32_t postcode = 0;
    std::string locality;  // trimmed, as typed
    bool operator==(const DeAuditedPostcodeLocality&) const = default;
};
std::optional<DeAuditedPostcodeLocality> de_audited_postcode_locality(std::string_view text);
// Equal, or one begins with the other as whole words.
bool de_p3_locality_compatible(std::string_view a, std::string_view b);
// Equal, or b begins with a as whole words.
bool de_locality_is_exact_or_query_prefix(std::string_view a, std::string_view b);

// A German commune name without the "Stadt" that official names put before
// or after the place ("Stadt Frankfurt" -> "frankfurt"), normalised.
inline std::string de_commune_core(std::string_view name) {
    const std::string n = norm::normalize(name);
    std::vector<std::string_view> words;
    for (size_t start = 0; start <= n.size();) {
        size_t end = n.find(' ', start);
        if (end == std::string::npos) end = n.size();
        words.emplace_back(n.data() + start, end - start);
        start = end + 1;
    }
    size_t first = 0, last = words.size();
    while (first < last && words[first] == "stadt") ++first;
    while (last > first && words[last - 1] == "stadt") --last;
    std::string out;
    for (size_t i = first; i < last; ++i) {
        if (i > first) out.push_back(' ');
        out += words[i];
    }
    return out;
}

// How well a locality kept from the query names a commune: 2 when it is the
// commune's core, 1 when the core begins with it as whole words ("essen" for
// "essen kettwig"), 0 otherwise or when either is empty.
inline uint8_t de_retained_locality_score(std::string_view locality, std::string_view commune) {
    const std::string l = norm::normalize(locality), c = de_commune_core(commune);
    if (l.empty() || c.empty()) return 0;
    if (l == c) return 2;
    if (c.size() > l.size() && c.starts_with(l) && c[l.size()] == ' ') return 1;
    return 0;
}

}  // namespace tarnwik::de
