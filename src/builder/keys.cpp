#include "builder/keys.hpp"

#include <algorithm>
#include <cctype>

#include "norm/norm.hpp"
#include "query/keys.hpp"
#include "rules/rules.hpp"

namespace tarnwik::build {

// Commune resolution is handed normalised locality text (a comma field, the
// trailing words of a prepared query) and looks it up as it stands, after
// its own alias and article retries; so the normalised name is the key.
std::string commune_key(std::string_view name) { return norm::normalize(name); }

// A query's street words are the words of its prepared key, and the exact
// lookups and streams take them in the order written. A street name keyed
// the same way lands on the same text: abbreviations spelled out, units and
// trailing country words folded exactly as in a query that names it.
std::string street_key(std::string_view name) { return query::prepared_query_key(name); }

// The word search reads the street words of the prepared query and looks
// each up under every spelling it tries (the word and its transliterations),
// keeping the shortest list. A street is filed under every spelling of every
// word of its own prepared key, so whichever list the search picks for a
// word of the street's name holds the street.
std::vector<std::string> word_keys(std::string_view street_name) {
    std::vector<std::string> keys;
    const std::string prepared = query::prepared_query_key(street_name);
    size_t start = 0;
    while (start < prepared.size()) {
        size_t end = prepared.find(' ', start);
        if (end == std::string::npos) end = prepared.size();
        const std::string_view word(prepared.data() + start, end - start);
        for (const std::string& spelling : query::street_word_spellings(word))
            keys.push_back(query::word_key(spelling));
        start = end + 1;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Only whole words are respelled: a glued type ("saarstr") already meets
// every spelling of its family through the query side's street-type
// variants, which split and glue it.
std::vector<std::string> street_type_spellings(std::string_view key) {
    static constexpr std::string_view kFamily[] = {"str", "straße", "strasse"};
    const rules::WordList& types = rules::current().de_street_types;
    std::vector<std::string_view> family;
    for (std::string_view f : kFamily)
        if (std::find(types.begin(), types.end(), f) != types.end()) family.push_back(f);
    std::vector<std::string> out;
    if (family.size() < 2) return out;
    for (size_t start = 0; start <= key.size();) {
        const size_t end = std::min(key.find(' ', start), key.size());
        const std::string_view word = key.substr(start, end - start);
        if (std::find(family.begin(), family.end(), word) != family.end()) {
            for (std::string_view f : family) {
                if (f == word) continue;
                std::string respelled(key.substr(0, start));
                respelled += f;
                respelled += key.substr(end);
                if (std::find(out.begin(), out.end(), respelled) == out.end()) out.push_back(std::move(respelled));
            }
        }
        start = end + 1;
    }
    return out;
}

std::optional<std::string> written_out_street_type(std::string_view name) {
    // Bytes from 0x80 on belong to letters of other scripts ("Ößstr.").
    const auto letter = [](char c) { return static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c)); };
    std::string out;
    bool changed = false;
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find(' ', start), name.size());
        const std::string_view word = name.substr(start, end - start);
        const std::string_view stem = word.substr(0, word.size() >= 4 ? word.size() - 4 : 0);
        if (start > 0) out.push_back(' ');
        if (word == "Str." || word == "str." || (word.ends_with("-Str.") && stem.size() > 1)) {
            out += stem;
            out += word[stem.size()] == 'S' ? "Straße" : "straße";
            changed = true;
        } else if (word.ends_with("str.") && !stem.empty() && letter(stem.back())) {
            out += stem;
            out += "straße";
            changed = true;
        } else {
            out += word;
        }
        start = end + 1;
    }
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace tarnwik::build
