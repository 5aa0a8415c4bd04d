// French municipal arrondissements (Paris, Lyon, Marseille): a query that
// designates one by its postcode, or by the city followed by an ordinal, is
// answered inside that arrondissement's commune.
//
// The query driver calls both operations on French sheets only, with the
// words of its prepared key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwik::query {

// What a query that holds an arrondissement postcode asks for.
struct FrPostcodeArea {
    enum class Kind {
        not_applicable,  // the driver goes on with its other readings
        empty_answer,    // the words contradict the postcode: no hits
        commune,         // the query names only the arrondissement
    };
    Kind kind = Kind::not_applicable;
    // The postcode's arrondissement ("paris 15e arrondissement"); set unless
    // not applicable.
    std::string commune;
};

// Of a query made of an arrondissement postcode and at most the city, its
// ordinal and "arrondissement": the arrondissement's commune text.
FrPostcodeArea fr_arrondissement_postcode_area(std::span<const std::string_view> words);

// The arrondissement a query's street search is restricted to.
struct FrConstraint {
    enum class Kind {
        none,      // no arrondissement designated
        conflict,  // designations disagree: no hits
        commune,   // search only inside `commune`
    };
    Kind kind = Kind::none;
    // The arrondissement designated (for a conflict, the first one); set
    // unless none.
    std::string commune;
};

// Every arrondissement postcode, and every city word followed by an
// ordinal (unless the query holds a postcode of another town), read as an
// arrondissement's commune text.
FrConstraint fr_arrondissement_constraint(std::span<const std::string_view> words);

// The commune text of arrondissement n of "paris", "lyon" or "marseille"
// ("paris 15e arrondissement", "lyon 1er arrondissement"), the form the
// sheet files it under; nothing for another word or a number outside the
// city's range.
std::optional<std::string> fr_arrondissement_commune(std::string_view city_word, uint32_t n);
// The city word and number of an arrondissement postcode ("75116" gives
// ("paris", 16)).
std::optional<std::pair<std::string_view, uint32_t>> fr_arrondissement_of_postcode(std::string_view postcode);

}  // namespace tarnwik::query
