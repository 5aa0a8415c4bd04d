#include "builder/place_lexicon.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "builder/csv_import.hpp"
#include "norm/norm.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::build {
namespace {

std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<std::vector<PostcodePlace>> read_postcode_places(std::istream& in, std::string_view name) {
    CsvReader reader(in);
    CsvRecord rec;
    if (!reader.next(rec)) return fail(std::string(name) + ": empty file, expected a header with POSTCODE,PLACE,STATE");
    int col_pc = -1, col_place = -1, col_state = -1;
    for (size_t i = 0; i < rec.fields.size(); ++i) {
        std::string f = text::ascii_upper(rec.fields[i]);
        if (i == 0 && starts_with(f, "\xEF\xBB\xBF")) f.erase(0, 3);
        if (f == "POSTCODE") col_pc = static_cast<int>(i);
        if (f == "PLACE") col_place = static_cast<int>(i);
        if (f == "STATE") col_state = static_cast<int>(i);
    }
    if (col_pc < 0 || col_place < 0 || col_state < 0)
        return fail(std::string(name) + ": header lacks POSTCODE, PLACE or STATE");
    std::vector<PostcodePlace> out;
    const size_t need = static_cast<size_t>(std::max({col_pc, col_place, col_state}));
    while (reader.next(rec)) {
        if (rec.bad_quoting || rec.fields.size() <= need) continue;
        PostcodePlace p{rec.fields[col_pc], rec.fields[col_place], rec.fields[col_state]};
        if (!text::valid_utf8(p.place) || !text::valid_utf8(p.state) || p.place.empty()) continue;
        out.push_back(std::move(p));
    }
    if (reader.failed()) return fail(std::string(name) + ": read error");
    return out;
}

Result<std::vector<PostcodePlace>> read_postcode_places(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path + ": cannot open");
    return read_postcode_places(in, path);
}

std::string region_code_from_name(std::string_view state) {
    const std::string n = norm::normalize(state);
    std::string letters_only;
    std::string initials;
    for (std::string_view w : text::words(n)) {
        std::string ascii;
        for (char c : w)
            if (c >= 'a' && c <= 'z') ascii += c;
        if (ascii.empty()) continue;
        initials += ascii[0];
        if (letters_only.empty()) letters_only = ascii;
    }
    if (initials.size() >= 2) return text::ascii_upper(initials);
    return text::ascii_upper(letters_only.substr(0, 3));
}

std::vector<RuleRecord> derive_place_lexicon(const std::vector<PostcodePlace>& places, const SheetSpec& sheet,
                                             std::string_view country,
                                             const std::vector<RuleRecord>& country_lexicon) {
    // The country's own entries first; derived entries never replace them.
    std::map<std::string, std::string> lex;
    for (const RuleRecord& r : country_lexicon)
        if (r.kind == rules::kPlaceLexicon && !r.key.empty()) lex[r.key] = r.value;

    // Region codes by normalised STATE name: the table, then made-up codes
    // for the names it lacks (kept apart from every code in use).
    std::set<std::string> used_codes;
    for (const auto& [key, value] : lex)
        if (starts_with(key, "state:") && !value.empty()) used_codes.insert(value);
    std::unordered_map<std::string, std::string> code_of_state;
    for (const auto& [key, value] : lex)
        if (starts_with(key, "state:")) code_of_state[key.substr(6)] = value;
    const auto state_code = [&](std::string_view state) -> std::string {
        const std::string n = norm::normalize(state);
        if (n.empty()) return {};
        if (auto it = code_of_state.find(n); it != code_of_state.end()) return it->second;
        std::string code = region_code_from_name(state);
        if (code.empty()) return {};
        // A made-up code that another region already has gets its name's
        // next letters until it is unique.
        std::string letters;
        for (char c : text::ascii_upper(n))
            if (c >= 'A' && c <= 'Z') letters += c;
        for (size_t extra = code.size(); used_codes.contains(code) && extra < letters.size(); ++extra)
            code = letters.substr(0, extra + 1);
        used_codes.insert(code);
        code_of_state[n] = code;
        lex["state:" + n] = code;
        return code;
    };

    std::map<std::string, std::set<std::string>> city_codes;
    std::unordered_map<std::string, std::set<std::string>> postcode_codes;
    for (const PostcodePlace& p : places) {
        const std::string code = state_code(p.state);
        const std::string name = norm::normalize(p.place);
        if (name.empty()) continue;
        auto& codes = city_codes[name];
        if (!code.empty()) {
            codes.insert(code);
            postcode_codes[p.postcode].insert(code);
        }
    }
    std::set<std::string> all_codes = used_codes;

    // The sheet's communes are cities of the regions their houses lie in.
    std::vector<std::set<std::string>> commune_codes(sheet.communes.size());
    for (const StreetSpec& s : sheet.streets) {
        if (s.commune >= commune_codes.size()) continue;
        for (const HouseSpec& h : s.houses)
            if (auto it = postcode_codes.find(h.postcode.empty() ? s.postcode : h.postcode); it != postcode_codes.end())
                commune_codes[s.commune].insert(it->second.begin(), it->second.end());
    }
    std::vector<std::string> commune_names(sheet.communes.size());
    for (size_t i = 0; i < sheet.communes.size(); ++i) {
        commune_names[i] = norm::normalize(sheet.communes[i].name);
        if (commune_names[i].empty()) continue;
        city_codes[commune_names[i]].insert(commune_codes[i].begin(), commune_codes[i].end());
    }
    // A city of no known region can be ruled out by none.
    for (auto& [name, codes] : city_codes)
        if (codes.empty()) codes = all_codes;
    for (const auto& [name, codes] : city_codes)
        if (!codes.empty()) lex.emplace("city:" + name, joined(codes));
    for (size_t i = 0; i < sheet.communes.size(); ++i) {
        if (commune_names[i].empty()) continue;
        for (const std::string& a : sheet.communes[i].aliases) {
            const std::string n = norm::normalize(a);
            if (!n.empty() && n != commune_names[i] && !city_codes.contains(n))
                lex.emplace("alias:" + n, commune_names[i]);
        }
    }

    // A code that is also a word of the sheet's names ("st" for Sankt) would
    // name a region in every query that spells that word.
    std::unordered_set<std::string> name_words;
    std::vector<std::string> street_names;  // " name ", for whole-word searches
    for (const StreetSpec& s : sheet.streets) {
        const std::string n = norm::normalize(s.name);
        for (std::string_view w : text::words(n)) name_words.insert(text::ascii_upper(w));
        street_names.push_back(" " + n + " ");
    }
    std::sort(street_names.begin(), street_names.end());
    street_names.erase(std::unique(street_names.begin(), street_names.end()), street_names.end());
    for (const std::string& n : commune_names)
        for (std::string_view w : text::words(n)) name_words.insert(text::ascii_upper(w));
    std::set<std::string> region_codes;
    for (const std::string& c : all_codes)
        if (!name_words.contains(c) && std::none_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            region_codes.insert(c);
    if (!region_codes.empty()) lex.emplace("regions", joined(region_codes));

    // Likewise a region's name in a street name ("Avenida Navarra" in La
    // Rioja): the query naming the street would name the region. Such a
    // region is still known by its code.
    for (auto it = lex.begin(); it != lex.end();) {
        const std::string& key = it->first;
        const std::string needle = starts_with(key, "state:") ? " " + key.substr(6) + " " : std::string();
        const bool in_street = !needle.empty() && std::any_of(street_names.begin(), street_names.end(), [&](const std::string& n) {
            return n.find(needle) != std::string::npos;
        });
        it = in_street ? lex.erase(it) : std::next(it);
    }

    // Street markers: the street types of the country's rules, less those
    // that open the name of one of the sheet's towns ("Markt Erlbach"): the
    // town would count as part of a street name, and its own answers would
    // be refused.
    Rules r = rules::defaults();
    for (const RuleRecord& rec : sheet.rules) r.add(rec.kind, rec.key, rec.value);
    std::set<std::string> types;
    if (country == "de") {
        types.insert(r.de_street_types.begin(), r.de_street_types.end());
    } else if (country == "fr" || country == "it" || country == "es") {
        types.insert(r.street_types_fr_it.begin(), r.street_types_fr_it.end());
    } else {
        types.insert(r.street_types_fr_it.begin(), r.street_types_fr_it.end());
        types.insert(r.street_types_other.begin(), r.street_types_other.end());
        types.insert(r.street_types_ru.begin(), r.street_types_ru.end());
    }
    std::set<std::string> markers;
    for (const std::string& t : types)
        if (!t.empty() && t.find(' ') == std::string::npos) markers.insert(t);
    // Only the towns that can be answered matter: a street type opening the
    // name of a town elsewhere ("Via" of some Via Maestra) is still a marker.
    std::vector<bool> has_streets(sheet.communes.size());
    for (const StreetSpec& s : sheet.streets)
        if (s.commune < has_streets.size()) has_streets[s.commune] = true;
    for (size_t i = 0; i < sheet.communes.size(); ++i) {
        if (!has_streets[i]) continue;
        std::vector<std::string> names = {commune_names[i]};
        for (const std::string& a : sheet.communes[i].aliases) names.push_back(norm::normalize(a));
        for (const std::string& n : names) {
            const std::vector<std::string_view> ws = text::words(n);
            if (ws.size() > 1) markers.erase(std::string(ws.front()));
        }
    }
    if (!markers.empty() && !lex.contains("street_markers")) lex["street_markers"] = joined(markers);

    // A street type is no district word: "Barrio Bodegas 100 Grávalos" is a
    // street, and a district designation would swallow the town after it.
    if (auto it = lex.find("district_markers"); it != lex.end()) {
        std::set<std::string> kept;
        for (std::string_view w : text::words(it->second))
            if (!types.contains(std::string(w))) kept.insert(std::string(w));
        if (kept.empty()) lex.erase(it);
        else it->second = joined(kept);
    }

    std::vector<RuleRecord> out;
    out.reserve(lex.size());
    for (auto& [key, value] : lex) out.push_back({rules::kPlaceLexicon, key, value});
    return out;
}

}  // namespace tarnwik::build
