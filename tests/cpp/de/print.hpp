// Readable failure messages for the German query types.
#pragma once

#include <ostream>
#include <vector>

#include "de/de.hpp"

namespace tarnwik::de {

// gtest finds this overload by argument-dependent lookup when it prints an Effect. kNames is
// indexed by the enumerator value, so its order must follow the enum. Any value past its end
// prints "?" instead of reading out of bounds.
inline void PrintTo(Effect e, std::ostream* os) {
    static constexpr const char* kNames[] = {
        "Umlaut",        "CityAlias",        "OfficialCommuneAlias", "Abbrev",        "AdminTail",
        "RecipientPrefix", "SubaddressTail", "ParentheticalSubaddress", "AddressField", "LocalityFirst",
        "MissingPostcodeComma", "Country",   "HouseRange",           "HouseSlash",    "CountryPostcode",
        "Postcode",
    };
    const auto i = static_cast<size_t>(e);
    *os << (i < std::size(kNames) ? kNames[i] : "?");
}

// Writes the effects in order as a bracketed, comma-separated list such as [Abbrev, HouseRange].
// An empty vector prints [].
inline void print_effects(const std::vector<Effect>& effects, std::ostream* os) {
    *os << "[";
    for (size_t i = 0; i < effects.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(effects[i], os);
    }
    *os << "]";
}

inline void PrintTo(const DeQuerySeed& s, std::ostream* os) {
    *os << "\"" << s.text << "\" ";
    print_effects(s.effects, os);
}

inline void PrintTo(const DeQueryVariant& v, std::ostream* os) {
    *os << "\"" << v.text << "\" ";
    print_effects(v.effects, os);
    // The locality is appended after " @" only when it is set.
    if (v.locality) *os << " @" << *v.locality;
}

}  // namespace tarnwik::de
