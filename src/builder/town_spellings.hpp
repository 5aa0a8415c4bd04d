// One German town written several ways: "Lauf a.d.Pegnitz", "Lauf a.d.
// Pegnitz" and "Lauf an der Pegnitz" are one municipality, which people also
// call plain "Lauf". Address sources mix these spellings; the importer files
// them as one commune whose other spellings and short name are aliases.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwik::build {

// The form in which spellings of one German place name are equal: the
// normalised words with the particles of the long names reduced to their
// abbreviation ("an", "am", "a" -> "a"; "der", "dem", "den", "d" -> "d";
// "im", "in", "i" -> "i"; "bei", "b" -> "b"; "vor", "v" -> "v"; "ob", "o" ->
// "o"; "sankt", "st" -> "st").
std::string de_town_spelling_key(std::string_view name);

// The name before its particle phrase, normalised ("lauf" for "Lauf an der
// Pegnitz", "frankfurt" for "Frankfurt am Main"); nothing for a name without
// one, or when nothing precedes it.
std::optional<std::string> de_town_short_name(std::string_view name);

}  // namespace tarnwik::build
