// Paris, Lyon and Marseille are divided into municipal arrondissements, and
// French open data names them several ways ("Paris 15", "Lyon 03",
// "Marseille 16e", "Paris 15e Arrondissement", or plain "Paris" with the
// postcode 75015). Queries resolve an arrondissement to one fixed commune
// name, so the importer files every such row under that name, with the
// city's own name as an alias ("Paris" still finds the streets of all of
// them) and the name without "Arrondissement" ("Paris 15e").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwik::build {

struct FrArrondissement {
    std::string name;   // "Paris 15e Arrondissement"
    std::string city;   // "Paris"
    std::string short_name;  // "Paris 15e", as people write it
};

// The arrondissement a row of this CITY and POSTCODE lies in; nothing for
// another city, or for a city row whose number or postcode names none.
std::optional<FrArrondissement> fr_arrondissement_of(std::string_view city, std::string_view postcode);

}  // namespace tarnwik::build
