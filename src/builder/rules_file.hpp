// The readable rules files from which sheets get their rules section: the
// country vocabularies shipped with the builder (rules/CC.rules, compiled
// in) and files users write for `tarnwik-sheet build --rules`.
//
//     # comment
//     [de_street_types]          a rule kind, by the engine's name for it
//     str                        a word (word lists and word sets)
//     [de_city_aliases]
//     frankfurt a.m. = frankfurt am main      a pair (pair lists and maps)
//
// Words, keys and values are normalised as they are read, so a file may be
// written the way people write addresses. The settings (options) are taken
// as written. In the place lexicon the names after "city:", "state:" and
// "alias:", alias targets and the marker words are normalised, and region
// codes are upper-cased:
//     [place_lexicon]
//     city:Neustadt = by rp         -> city:neustadt = BY RP
//     state:Thüringen = TH          -> state:thuringen = TH
//     alias:Frankfurt a.M. = Frankfurt am Main
//     district_markers = Ortsteil OT
// and "regions" = by be -> "regions" = BY BE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "builder/sheet.hpp"
#include "util/result.hpp"

namespace tarnwik::build {

// The engine's name of a rule kind ("de_street_types" for 20); empty outside
// 1..26.
std::string_view rule_kind_name(int kind);

// The records of a rules file, in file order. `name` prefixes messages
// ("de.rules:12: ...").
Result<std::vector<RuleRecord>> parse_rules_file(std::string_view text, std::string_view name);

// One place-lexicon entry as a rules file gives it, in the forms the engine
// compares (see above). The key comes back empty for a name that normalises
// to nothing.
RuleRecord place_lexicon_entry(std::string_view key, std::string_view value);
// Region codes separated by single spaces, upper-cased.
std::string region_codes(std::string_view value);

// The vocabulary the builder gives every sheet of the country by default
// (lower-case country code); empty for countries it has none for. Fails only
// if a shipped file is broken, which the tests rule out.
Result<std::vector<RuleRecord>> built_in_rules(std::string_view country);

}  // namespace tarnwik::build
