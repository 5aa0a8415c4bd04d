// The guard reads everything it knows about places from the sheet's place
// lexicon (rule kind 26):
//   street_markers / district_markers   words that open a street name or a
//                                       part-of-town designation
//   regions                             the country's region codes
//   city:NAME   -> region codes          alias:NAME -> city name
//   state:NAME  -> one region code
// Names are normalised; codes are compared in upper case. The work is per
// call and reads only immutable rule tables, so any number of threads may
// run it.
#include "query/cascade/foreign_city.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "norm/norm.hpp"
#include "norm/unicode.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

using rules::WordMap;
using rules::WordSet;

struct Span {
    size_t start = 0, end = 0;
    bool holds(size_t offset) const { return start <= offset && offset < end; }
};

// Words of `s` with their byte spans; `s` is normalised, so U+0020 is its
// only separator.
struct Token {
    std::string_view text;
    size_t start = 0, end = 0;
};

std::vector<Token> tokens_of(std::string_view s) {
    std::vector<Token> out;
    size_t from = 0;
    while (from < s.size()) {
        while (from < s.size() && s[from] == ' ') ++from;
        if (from >= s.size()) break;
        size_t end = s.find(' ', from);
        if (end == std::string_view::npos) end = s.size();
        out.push_back({s.substr(from, end - from), from, end});
        from = end;
    }
    return out;
}

// Lexicon values are typed by people and tools alike; any Unicode white
// space separates their words.
std::vector<std::string> split_white(std::string_view value) {
    std::vector<std::string> out;
    // Lexicon values are mostly ASCII, where white space is six bytes.
    if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        for (size_t i = 0; i < value.size();) {
            while (i < value.size() && white(value[i])) ++i;
            size_t end = i;
            while (end < value.size() && !white(value[end])) ++end;
            if (end > i) out.emplace_back(value.substr(i, end - i));
            i = end;
        }
        return out;
    }
    std::string cur;
    const std::u32string cps = text::scalars(value);
    for (char32_t c : cps) {
        if (norm::ucd::is_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            text::append_utf8(cur, c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

WordSet word_set(const WordMap& lexicon, std::string_view key, bool codes) {
    WordSet out;
    if (auto it = lexicon.find(key); it != lexicon.end())
        for (auto& w : split_white(it->second)) out.insert(codes ? text::ascii_upper(w) : std::move(w));
    return out;
}

std::vector<std::string> codes_of(std::string_view value) {
    std::vector<std::string> out = split_white(value);
    for (auto& c : out) c = text::ascii_upper(c);
    return out;
}

// A query looks up some hundred phrases; the key is built in one buffer per
// thread rather than allocated each time.
const std::string* lookup(const WordMap& lexicon, std::string_view prefix, std::string_view name) {
    thread_local std::string key;
    key.assign(prefix).append(name);
    const auto it = lexicon.find(key);
    return it == lexicon.end() ? nullptr : &it->second;
}

bool occurs_as_words(std::string_view q, std::string_view x) {
    std::string hay = " ";
    hay.append(q).append(" ");
    std::string needle = " ";
    needle.append(x).append(" ");
    return hay.find(needle) != std::string::npos;
}

// A character that ends one segment of the raw query: the separators people
// put between address fields. A dash separates only when free-standing, so
// that "Musterstadt-Nord" stays one name.
bool is_dash(char32_t c) { return c == U'-' || c == U'\u2013' || c == U'\u2014'; }
bool is_cut(char32_t c) { return c == U',' || c == U';' || c == U'\n'; }

std::vector<std::string> segments_of(std::string_view raw) {
    const std::u32string cps = text::scalars(raw);
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        const bool cuts = is_cut(c) || (is_dash(c) && i > 0 && i + 1 < cps.size() &&
                                        norm::ucd::is_white_space(cps[i - 1]) &&
                                        norm::ucd::is_white_space(cps[i + 1]));
        if (!cuts) {
            text::append_utf8(cur, c);
            continue;
        }
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
        std::string alone;
        text::append_utf8(alone, c);
        out.push_back(std::move(alone));
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

enum class MentionClass { Plain, InStreet, InDistrict, RegionConflict, RegionQualifier };

struct CityMention {
    std::string name;
    std::vector<std::string> regions;
    size_t start = 0, end = 0;
    MentionClass cls = MentionClass::Plain;
};

bool lists(const std::vector<std::string>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool any_in(const std::vector<std::string>& codes, const std::set<std::string>& r) {
    return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return r.count(c) > 0; });
}

// A district designation followed by nothing but a region code and maybe a
// postcode ("ortsteil neustadt by 12345") still names the town itself.
bool followed_by_region_only(std::string_view q, size_t end, const WordSet& regions) {
    const std::vector<Token> rest = tokens_of(q.substr(end));
    if (rest.empty() || !regions.count(text::ascii_upper(rest.front().text))) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](const Token& t) { return text::all_ascii_digits(t.text); });
}

}  // namespace

std::vector<HitWithFeatures> foreign_city_guard(const Index& index, std::string_view text,
                                                std::vector<HitWithFeatures> hits) {
    if (hits.empty()) return hits;
    const std::string_view precision = hits.front().first.precision;
    if (precision != "near" && precision != "house" && precision != "interp" && precision != "street")
        return hits;
    const WordMap& lex = index.rules().place_lexicon;
    if (lex.empty()) return hits;

    const std::string q = norm::normalize(text);
    const std::vector<Token> toks = tokens_of(q);
    const WordSet street_markers = word_set(lex, "street_markers", false);
    const WordSet district_markers = word_set(lex, "district_markers", false);
    const WordSet regions = word_set(lex, "regions", true);

    // Street names and district designations, located in q segment by segment.
    std::vector<Span> street_spans, district_spans;
    size_t cursor = 0;
    for (const std::string& segment : segments_of(text)) {
        const std::string s = norm::normalize(segment);
        if (s.empty()) continue;
        const size_t p = q.find(s, cursor);
        if (p == std::string::npos) continue;
        cursor = p + s.size();
        const std::vector<Token> st = tokens_of(s);
        bool street_seen = false, district_seen = false;
        for (size_t i = 0; i < st.size(); ++i) {
            if (!street_seen && street_markers.count(st[i].text)) {
                street_seen = true;
                size_t end = s.size();
                // The house number (or "s/n", no number) ends the street name.
                for (size_t j = i + 1; j < st.size(); ++j) {
                    const std::string_view w = st[j].text;
                    if ((w[0] >= '0' && w[0] <= '9') || w == "s" || w == "sn") {
                        end = s.find(w, st[i].end);
                        break;
                    }
                }
                street_spans.push_back({p + st[i].start, p + end});
            }
            if (!district_seen && district_markers.count(st[i].text)) {
                district_seen = true;
                district_spans.push_back({p + st[i].start, p + s.size()});
            }
        }
    }
    const auto in_any = [](const std::vector<Span>& spans, size_t offset) {
        return std::any_of(spans.begin(), spans.end(), [&](const Span& sp) { return sp.holds(offset); });
    };

    // Regions the query names, by code (not inside a street name: "Rue de BY")
    // or by a name that is no city name too.
    std::set<std::string> named_regions;
    for (const Token& t : toks) {
        std::string up = text::ascii_upper(t.text);
        if (regions.count(up) && !in_any(street_spans, t.start)) named_regions.insert(std::move(up));
    }
    // A name occurs as whole words exactly when it is a run of q's tokens, so
    // the runs are looked up rather than every "state:" entry of a lexicon
    // that may list tens of thousands of places. Region names are far
    // shorter than kLongestRegionName bytes.
    constexpr std::string_view kState = "state:";
    constexpr size_t kLongestRegionName = 200;
    for (size_t i = 0; i < toks.size(); ++i) {
        for (size_t j = i; j < toks.size() && toks[j].end - toks[i].start <= kLongestRegionName; ++j) {
            const std::string_view name = std::string_view(q).substr(toks[i].start, toks[j].end - toks[i].start);
            const std::string* code = lookup(lex, kState, name);
            if (code && !lookup(lex, "city:", name)) named_regions.insert(text::ascii_upper(*code));
        }
    }

    // Every phrase of one to eight words that names a city, keeping only the
    // longest ones ("neustadt" inside "bad neustadt" is no mention of its own).
    std::vector<CityMention> mentions;
    for (size_t i = 0; i < toks.size(); ++i) {
        for (size_t j = i; j < std::min(i + 8, toks.size()); ++j) {
            const std::string_view phrase = std::string_view(q).substr(toks[i].start, toks[j].end - toks[i].start);
            const std::string* alias = lookup(lex, "alias:", phrase);
            const std::string_view name = alias ? std::string_view(*alias) : phrase;
            if (const std::string* codes = lookup(lex, "city:", name))
                mentions.push_back({std::string(name), codes_of(*codes), toks[i].start, toks[j].end});
        }
    }
    {
        std::vector<CityMention> kept;
        for (const CityMention& m : mentions) {
            const bool inside_longer = std::any_of(mentions.begin(), mentions.end(), [&](const CityMention& o) {
                return o.start <= m.start && m.end <= o.end && o.end - o.start > m.end - m.start;
            });
            if (!inside_longer) kept.push_back(m);
        }
        mentions = std::move(kept);
    }

    for (CityMention& m : mentions) {
        if (in_any(street_spans, m.start)) {
            m.cls = MentionClass::InStreet;
        } else if (in_any(district_spans, m.start)) {
            m.cls = MentionClass::InDistrict;
            const bool whole_district = std::any_of(district_spans.begin(), district_spans.end(), [&](const Span& d) {
                return d.start == m.start && d.end == m.end;
            });
            if (followed_by_region_only(q, m.end, regions) ||
                (whole_district && named_regions.size() == 1 && any_in(m.regions, named_regions)))
                m.cls = MentionClass::Plain;
        }
        if (!named_regions.empty() && m.cls == MentionClass::Plain && !any_in(m.regions, named_regions))
            m.cls = MentionClass::RegionConflict;
    }

    // Without a region code, a region's name after a city of that region
    // ("Neustadt, Berlin") qualifies the city rather than naming a second one.
    if (named_regions.empty()) {
        const std::vector<CityMention> seen = mentions;
        for (size_t k = 0; k < mentions.size(); ++k) {
            const CityMention& m = seen[k];
            if (m.cls != MentionClass::Plain) continue;
            const std::string* state = lookup(lex, kState, m.name);
            if (!state) continue;
            const std::string code = text::ascii_upper(*state);
            bool again_later = false, after_its_city = false;
            for (size_t o = 0; o < seen.size(); ++o) {
                if (o == k || seen[o].cls != MentionClass::Plain) continue;
                if (seen[o].name == m.name && seen[o].start > m.start) again_later = true;
                if (seen[o].name != m.name && seen[o].end <= m.start && lists(seen[o].regions, code))
                    after_its_city = true;
            }
            if (!again_later && after_its_city) mentions[k].cls = MentionClass::RegionQualifier;
        }
        for (const CityMention& m : mentions)
            if (m.cls == MentionClass::RegionQualifier)
                named_regions.insert(text::ascii_upper(*lookup(lex, kState, m.name)));
    }

    std::set<std::string> cities;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const CityMention& m : mentions) {
        if (m.cls != MentionClass::Plain) continue;
        for (const std::string& r : m.regions) {
            if (named_regions.empty() || named_regions.count(r)) {
                pairs.emplace(m.name, r);
                cities.insert(m.name);
            }
        }
    }

    std::string top = norm::normalize(hits.front().first.commune);
    if (const std::string* alias = lookup(lex, "alias:", top)) top = *alias;

    std::vector<HitWithFeatures> none;
    if (!cities.empty()) {
        if (cities.count(top)) return hits;
        // Only an unambiguous (city, region) reading overrides the answer.
        if (pairs.size() == 1 && named_regions.size() == 1) return none;
        return hits;
    }
    if (const std::string* state = lookup(lex, kState, top))
        if (named_regions.count(text::ascii_upper(*state)) && !occurs_as_words(q, top)) return hits;
    for (const CityMention& m : mentions)
        if (m.cls != MentionClass::Plain && m.name == top) return none;
    if (occurs_as_words(q, top)) return none;
    return hits;
}

}  // namespace tarnwik::query
