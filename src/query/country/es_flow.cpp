// The Spanish flow: street names join their type and name with a connector
// ("Calle de la Paz", "Camino del Cristo", "Carrer dels Horts") that people
// leave out or write another way ("Calle Paz", "Calle de Paz"). When the
// plain search does not land on the street asked for, in the town asked for,
// the query is searched again with each other connector, and a retry counts
// only when it lands on a house of a street with the same core name in that
// town.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/fst/map.hpp"
#include "norm/norm.hpp"
#include "query/cascade/driver.hpp"
#include "query/country/dispatch.hpp"
#include "query/search/candidates.hpp"
#include "query/search/prepared_memo.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

// The connectors in the order they are tried; the first is none at all.
constexpr std::array<std::string_view, 10> kConnectors = {"",      "de",     "del",    "dels",  "de la",
                                                          "de les", "de los", "de las", "de l", "d"};
constexpr std::array<std::string_view, 5> kContactWords = {"tel", "fax", "phone", "telefono", "telephone"};
// What may follow "de" as one connector with it.
constexpr std::array<std::string_view, 5> kArticles = {"l", "la", "les", "los", "las"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

std::vector<std::string> tokens_of(std::string_view text) {
    const std::string n = norm::normalize(text);
    const std::vector<std::string_view> w = tarnwik::text::words(n);
    return {w.begin(), w.end()};
}

// The tokens of a query's street, its type written out as the query key
// spells it ("c cristo 6" reads "calle cristo 6"): the connector retries
// must see the type that the search sees.
std::vector<std::string> street_tokens_of(std::string_view text) {
    std::vector<std::string> t = tokens_of(text);
    if (!t.empty())
        for (const auto& [short_form, full] : rules::current().abbreviations)
            if (short_form == t[0] && full.find(' ') == std::string::npos) {
                t[0] = full;
                break;
            }
    return t;
}

std::string joined(const std::vector<std::string>& t, size_t from = 0, size_t to = std::string::npos) {
    std::string out;
    for (size_t i = from; i < std::min(to, t.size()); ++i) {
        if (!out.empty()) out.push_back(' ');
        out += t[i];
    }
    return out;
}

bool starts_with_digit(std::string_view w) { return !w.empty() && w[0] >= '0' && w[0] <= '9'; }
bool has_digit(std::string_view w) { return w.find_first_of("0123456789") != std::string_view::npos; }

bool country_word(std::string_view w) {
    return w == "spain" || w == "espana" || rules::current().country_words.contains(w);
}

// How many tokens after the street type form its connector: "d", "del" and
// "dels" alone; "de" with a following article, or alone.
size_t connector_length(const std::vector<std::string>& t, size_t at) {
    if (at >= t.size()) return 0;
    if (t[at] == "d" || t[at] == "del" || t[at] == "dels") return 1;
    if (t[at] != "de") return 0;
    return at + 1 < t.size() && one_of(kArticles, t[at + 1]) ? 2 : 1;
}

std::string_view before_comma(std::string_view q) { return q.substr(0, q.find(',')); }

}  // namespace

std::string es_particle_street_key(std::string_view text, bool from_query) {
    std::vector<std::string> t = from_query ? street_tokens_of(before_comma(text)) : tokens_of(text);
    if (t.empty()) return {};
    if (from_query) {
        const auto digit = std::find_if(t.begin(), t.end(), [](const std::string& w) { return starts_with_digit(w); });
        if (digit == t.begin()) return {};
        t.erase(digit, t.end());
    }
    if (!rules::current().is_street_type(t[0])) return joined(t);
    t.erase(t.begin());
    if (t.empty()) return {};
    // "de" alone is no street name.
    if (t.size() == 1 && t[0] == "de") return {};
    t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(connector_length(t, 0)));
    return joined(t);
}

std::string es_requested_commune(std::string_view query) {
    if (query.find(',') != std::string_view::npos) {
        std::vector<std::string_view> pieces;
        for (size_t start = 0;;) {
            const size_t comma = query.find(',', start);
            pieces.push_back(query.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            const std::vector<std::string> t = tokens_of(*it);
            if (!t.empty() && one_of(kContactWords, t[0])) continue;
            std::vector<std::string> kept;
            for (const std::string& w : t)
                if (!country_word(w) && std::any_of(w.begin(), w.end(), [](char c) { return c < '0' || c > '9'; }))
                    kept.push_back(w);
            if (!kept.empty()) return joined(kept);
        }
        return {};
    }
    const std::vector<std::string> t = tokens_of(query);
    size_t last = t.size();
    for (size_t i = 0; i < t.size(); ++i)
        if (starts_with_digit(t[i])) last = i;
    if (last == t.size()) return {};
    std::vector<std::string> kept;
    for (size_t i = last + 1; i < t.size(); ++i)
        if (!country_word(t[i])) kept.push_back(t[i]);
    return joined(kept);
}

std::vector<std::string> es_connector_variants(std::string_view query) {
    const size_t comma = query.find(',');
    const std::string_view head = before_comma(query);
    const std::vector<std::string> t = street_tokens_of(head);
    if (t.size() < 2 || !rules::current().is_street_type(t[0])) return {};
    const std::string core = joined(t, 1 + connector_length(t, 1));
    if (core.empty()) return {};
    const std::string own = joined(t);
    std::vector<std::string> out;
    for (std::string_view connector : kConnectors) {
        std::string v = t[0] + " ";
        if (!connector.empty()) v.append(connector).push_back(' ');
        v += core;
        if (v == own) continue;
        if (comma != std::string_view::npos) v.append(",").append(query.substr(comma + 1));
        out.push_back(std::move(v));
    }
    return out;
}

bool street_name_exists(const Index& index, std::string_view type, std::string_view name) {
    std::string prefix(type);
    prefix.push_back(' ');
    prefix.append(name).push_back('\x1f');
    return index.streets_fst().may_have_prefix(prefix);
}

std::vector<HitWithFeatures> query_feats_es(const Index& index, std::string_view q, size_t k) {
    std::vector<HitWithFeatures> r0 = query_feats_d(index, q, k);
    const std::string requested = es_requested_commune(q);
    if (!r0.empty()) {
        // The plain answer stands when it is the street typed (the words
        // before the house number), in the town asked for: a retry with
        // another connector could only find a namesake ("Calle Puente"
        // beside "Calle del Puente").
        const Hit& top = r0.front().first;
        std::vector<std::string> head = street_tokens_of(before_comma(q));
        head.erase(std::find_if(head.begin(), head.end(), [](const std::string& w) { return starts_with_digit(w); }),
                   head.end());
        if (!requested.empty() && norm::normalize(top.commune) == requested && !head.empty() &&
            norm::normalize(top.street) == joined(head))
            return r0;
    }
    const std::string key = es_particle_street_key(q, true);
    if (key.empty()) return r0;
    const std::string folded = norm::fold_homoglyphs(norm::normalize(q));
    if (!has_digit(folded) && folded.find("paris") == std::string::npos && folded.find("lyon") == std::string::npos &&
        folded.find("marseille") == std::string::npos && !index.alias_gate())
        return r0;

    // The retries search much the same texts: the thread remembers them.
    const PreparedMemoScope memo;
    const Rules& rules = rules::current();
    std::optional<std::vector<fst::Map::PrefixWalk>> type_walks;
    for (const std::string& v : es_connector_variants(q)) {
        const std::vector<std::string> u = tokens_of(v);
        const auto digit = std::find_if(u.begin(), u.end(), [](const std::string& w) { return starts_with_digit(w); });
        if (digit != u.end()) {
            const size_t p = static_cast<size_t>(digit - u.begin());
            if (p < 2) continue;
            const std::string name = joined(u, 1, p);
            // A type no key starts with names no street of this name (the
            // sheet knows which of its own rules' types lead keys, and the
            // walks of their first words are made once).
            const rules::WordList& types = rules.street_types_fr_it;
            bool exists = street_name_exists(index, u[0], name);
            if (&rules == &index.rules()) {
                if (!type_walks) {
                    type_walks.emplace();
                    for (uint32_t i : street_type_lead_positions(index))
                        type_walks->push_back(index.streets_fst().walk_prefix(types[i] + ' '));
                }
                std::string tail(name);
                tail.push_back('\x1f');
                for (size_t i = 0; !exists && i < type_walks->size(); ++i)
                    exists = index.streets_fst().may_have_prefix((*type_walks)[i], tail);
            } else {
                for (size_t i = 0; !exists && i < types.size(); ++i)
                    exists = street_type_leads_keys(index, types[i]) && street_name_exists(index, types[i], name);
            }
            if (!exists) continue;
        }
        std::vector<HitWithFeatures> r1 = query_feats_d(index, v, k);
        if (r1.empty()) continue;
        const Hit& top = r1.front().first;
        if (top.precision != "house" || es_particle_street_key(top.street, false) != key || requested.empty() ||
            norm::normalize(top.commune) != requested)
            continue;
        if (!r0.empty()) {
            const Hit& plain = r0.front().first;
            if (plain.lat == top.lat && plain.lon == top.lon && plain.housenumber == top.housenumber &&
                top.confidence <= plain.confidence)
                return r0;
        }
        return r1;
    }
    return r0;
}

}  // namespace tarnwik::query
