/*
 * Parses the text of a rules file into RuleRecords: a bracketed section line names a rule kind,
 * and each later entry line becomes one record of that kind. parse_rules_file walks the text line
 * by line, splits pair kinds at the first '=', and hands each entry to a cleaner for its kind:
 * place_lexicon_entry for the place lexicon, option_value for options, and normalisation of key
 * and value for every other kind. built_in_rules runs the same parser over the shipped texts,
 * chosen by country code. Parsing stops at the first bad line with a message naming the file and
 * line.
 */
#include "builder/rules_file.hpp"

#include <array>

#include "norm/norm.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::build {
namespace {

// Indexed by kind number, so entry k is both the section name parse_rules_file matches and the
// name rule_kind_name returns; slot 0 is a placeholder, because kind 0 means "no section yet" to
// the parser.
constexpr std::array<std::string_view, 27> kKindNames = {
    "",                                                                             //
    "commune_aliases",     "city_aliases",    "abbreviations",      "major_cities",  //
    "street_types_ru",     "affixes",         "city_markers",       "city_suffixes",  //
    "region_words",        "country_names",   "country_words",      "settlement_types",
    "garden_words",        "arrondissement_cities", "quarter_words", "street_types_fr_it",
    "street_types_other",  "de_city_aliases", "de_abbreviations",   "de_street_types",
    "de_country_words",    "de_admin_tail_words", "options",        "kind24_pairs",
    "kind25_words",        "place_lexicon",
};

// Kinds whose entries are (key, value) pairs; the others are single words.
bool is_pair_kind(int kind) {
    using namespace rules;
    switch (kind) {
        case kCommuneAliases: case kCityAliases: case kAbbreviations: case kDeCityAliases:
        case kDeAbbreviations: case kOptions: case kKind24Pairs: case kPlaceLexicon:
            return true;
        default:
            return false;
    }
}

// Settings hold codes and numbers ("1") compared as written, except the
// street titles: the engine compares those with the words of normalised
// street names, so "Dr.:Doutor" is stored as "dr:doutor".
std::string option_value(std::string_view key, std::string_view value) {
    // Every other option keeps its value exactly as written, spacing included.
    if (key != "street_titles" && key != "street_title_aliases") return std::string(value);
    std::string out;
    for (std::string_view entry : text::words(value)) {
        std::string word;
        // Only aliases are split, at their first colon, so "Dr.:Doutor" normalises each side apart
        // and becomes "dr:doutor"; a plain title is normalised whole.
        const size_t colon = key == "street_title_aliases" ? entry.find(':') : std::string_view::npos;
        if (colon == std::string_view::npos)
            word = norm::normalize(entry);
        else
            word = norm::normalize(entry.substr(0, colon)) + ":" + norm::normalize(entry.substr(colon + 1));
        // An entry that normalises to nothing, or an alias whose sides both vanish, is dropped
        // rather than stored as an empty word.
        if (word.empty() || word == ":") continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    // A carriage return counts as space, so files with CRLF line ends parse like LF files.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The texts of the shipped country files, compiled in by CMake.
#include "builder/rules_data.inc"

}  // namespace

std::string_view rule_kind_name(int kind) {
    // Kind numbers outside 1..26, including 0, have no name and give the empty string.
    if (kind < 1 || kind > 26) return "";
    return kKindNames[kind];
}

// Splits the value on spaces and tabs and rejoins the words with single spaces in ASCII upper
// case: "  na\tri " becomes "NA RI".
std::string region_codes(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        size_t end = i;
        while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
        if (end == i) break;
        if (!out.empty()) out += ' ';
        out += text::ascii_upper(value.substr(i, end - i));
        i = end;
    }
    return out;
}

RuleRecord place_lexicon_entry(std::string_view key, std::string_view value) {
    RuleRecord rec{rules::kPlaceLexicon, std::string(key), std::string(value)};
    const size_t colon = key.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? key : key.substr(0, colon + 1);
    // When the key has no colon, prefix is the whole key, so a bare "city" falls through to the
    // checks below.
    if (prefix == "city:" || prefix == "state:" || prefix == "alias:") {
        const std::string name = norm::normalize(key.substr(colon + 1));
        // A name that normalises to nothing leaves the key empty, which parse_rules_file then
        // rejects as an entry without a key.
        rec.key = name.empty() ? std::string() : std::string(prefix) + name;
        rec.value = prefix == "alias:" ? norm::normalize(value) : region_codes(value);
    } else if (key == "street_markers" || key == "district_markers") {
        rec.value = norm::normalize(value);
    } else if (key == "regions") {
        rec.value = region_codes(value);
    }
    return rec;
}

Result<std::vector<RuleRecord>> parse_rules_file(std::string_view text, std::string_view name) {
    std::vector<RuleRecord> out;
    if (!text::valid_utf8(text)) return fail(std::string(name) + ": not UTF-8 text");
    int kind = 0;
    size_t line_no = 0;
    // The bound is <= so the text after the last newline is read too; when the text ends in '\n'
    // that final piece is empty and is skipped.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        ++line_no;
        const auto where = [&] { return std::string(name) + ":" + std::to_string(line_no) + ": "; };
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // A lone "[" fails here too, since its last character is not ']'; "[]" passes this
            // check but then names no kind.
            if (line.back() != ']') return fail(where() + "a section header ends with ']'");
            const std::string_view section = trim(line.substr(1, line.size() - 2));
            // The kind is cleared first, so an unknown section fails instead of leaving entries
            // filed under the previous section.
            kind = 0;
            for (int k = 1; k <= 26; ++k)
                if (kKindNames[k] == section) kind = k;
            if (kind == 0) return fail(where() + "unknown rule kind [" + std::string(section) + "]");
            continue;
        }
        if (kind == 0) return fail(where() + "an entry before the first [section]");
        std::string_view key = line, value;
        // Pair kinds split at the first '=', so a value may itself contain '='; single-word kinds
        // keep an empty value.
        if (is_pair_kind(kind)) {
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                return fail(where() + "[" + std::string(kKindNames[kind]) + "] entries are \"key = value\"");
            key = trim(line.substr(0, eq));
            value = trim(line.substr(eq + 1));
        } else if (line.find('=') != std::string_view::npos) {
            return fail(where() + "[" + std::string(kKindNames[kind]) + "] entries are single words, not pairs");
        }
        RuleRecord rec{static_cast<uint8_t>(kind), std::string(key), std::string(value)};
        if (kind == rules::kPlaceLexicon) {
            rec = place_lexicon_entry(key, value);
        } else if (kind == rules::kOptions) {
            rec.value = option_value(key, value);
        } else {
            rec.key = norm::normalize(key);
            rec.value = norm::normalize(value);
        }
        if (rec.key.empty()) return fail(where() + "an entry without a key");
        // Each key and value must fit in 65535 bytes, the largest 16-bit count.
        if (rec.key.size() > 0xFFFF || rec.value.size() > 0xFFFF)
            return fail(where() + "a key or value is longer than 65535 bytes");
        out.push_back(std::move(rec));
    }
    return out;
}

// A country without a shipped file gives an empty rule list, not a failure; errors in a shipped
// text are reported as "built-in CC.rules".
Result<std::vector<RuleRecord>> built_in_rules(std::string_view country) {
    for (const auto& [cc, file_text] : kShippedRules)
        if (cc == country) return parse_rules_file(file_text, "built-in " + std::string(cc) + ".rules");
    return std::vector<RuleRecord>{};
}

}  // namespace tarnwik::build
