// German address rules: the query rewrites, rescues and name forms used when
// the sheet's country is "de".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
