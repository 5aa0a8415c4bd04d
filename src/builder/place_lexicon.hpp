// The place lexicon a sheet carries for the engine's foreign-city guard
// (rule kind 26), derived from the country's postcode places and the sheet's
// own communes:
//
//   city:NAME = CODES     every postcode PLACE and every commune of the sheet,
//                         with the region codes of its STATEs (a commune also
//                         gets those of its houses' postcodes; one whose
//                         region is unknown gets every code, so that no
//                         region named beside it can rule it out)
//   alias:NAME = CITY     a commune's further names (districts, spellings)
//                         that are no city of their own
//   state:NAME = CODE     every STATE, by the country's table of codes,
//                         unless a street of the sheet carries the name
//                         ("Avenida Navarra" would name Navarra)
//   regions = CODES       every code that cannot be mistaken for a word of
//                         the sheet's street or commune names
//   street_markers        the country's street types, less those opening
//                         the name of a town of the sheet ("Markt Erlbach")
//   district_markers      the country's district words that are no street
//                         type
//
// The country's table of region codes and its district words are the
// "state:" and "district_markers" entries of the [place_lexicon] section of
// its shipped rules file (rules/CC.rules). A STATE the table lacks gets a
// code made from its name.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "builder/sheet.hpp"
#include "util/result.hpp"

namespace tarnwik::build {

struct PostcodePlace {
    std::string postcode, place, state;
};

// The POSTCODE, PLACE and STATE columns of a postcode table (the file
// `--postcodes` reads); rows without a PLACE are left out.
Result<std::vector<PostcodePlace>> read_postcode_places(std::istream& in, std::string_view name);
Result<std::vector<PostcodePlace>> read_postcode_places(const std::string& path);

// A code for a region the country's table does not list: the initials of its
// words, or the first three letters of a one-word name, in ASCII upper case
// ("Castilla - La Mancha" -> "CLM", "Extremadura" -> "EXT"); empty when the
// name has no ASCII letter.
std::string region_code_from_name(std::string_view state);

// The lexicon entries for `sheet` (communes, streets and its street-type
// rules among sheet.rules), using the country's table `country_lexicon`
// (kind-26 records as rules_file reads them). Its entries are kept, with
// the exceptions above, and derived entries never replace them.
std::vector<RuleRecord> derive_place_lexicon(const std::vector<PostcodePlace>& places, const SheetSpec& sheet,
                                             std::string_view country,
                                             const std::vector<RuleRecord>& country_lexicon);

}  // namespace tarnwik::build
