// The keys a sheet is looked up by. The builder derives every key through
// these functions, and they call the same text code the queries use, so a
// key written here is byte for byte the key a query computes. Keys depend on
// the rules in force (rules::current()): derive them under the rules the
// sheet's readers will have, as write_sheet does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwik::build {

// Key of a commune or locality name in `communes_fst`.
std::string commune_key(std::string_view name);

// Street part of a `streets_fst` key (the full key adds 0x1F and the commune code).
std::string street_key(std::string_view name);

// Keys of `words_fst` under which a street name is filed.
std::vector<std::string> word_keys(std::string_view street_name);

// The street key with a street-type word of the German family ("str",
// "straße", "strasse", as far as the rules' German street types list them)
// written each other way of the family: "aachener str" gives "aachener
// straße" and "aachener strasse". Registers abbreviate where people write in
// full and the other way round; filing a street under every spelling lets
// the exact lookup find it however it is typed. Empty when the key has no
// such word.
std::vector<std::string> street_type_spellings(std::string_view key);

// A display name with the German abbreviation "Str." written out: a word
// "Str." becomes "Straße" and a compound ending in "str." ends in "straße"
// ("Aachener Str." -> "Aachener Straße", "Saarstr." -> "Saarstraße"). Nothing
// when the name holds no such word. For builds that ask for written-out
// names; by default a sheet shows names as its source writes them.
std::optional<std::string> written_out_street_type(std::string_view name);

inline constexpr char kStreetCommuneSeparator = '\x1F';

}  // namespace tarnwik::build
