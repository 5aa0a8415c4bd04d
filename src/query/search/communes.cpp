#include "query/search/communes.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "index/fst/map.hpp"
#include "norm/norm.hpp"
#include "norm/unicode.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

// The articles the normaliser leaves in front of French commune names
// ("L'Haÿ" -> "l hay", "Le Havre" -> "le havre").
constexpr std::array<std::string_view, 4> kArticles = {"l ", "la ", "le ", "les "};

// Invalid bytes read as U+FFFD, which is neither a letter nor a digit.
using text::scalars;

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_letter(char32_t c) { return ascii_letter(c) || (c >= 0xAA && norm::ucd::is_alphabetic(c)); }

bool is_alnum(char32_t c) {
    return ascii_letter(c) || ascii_digit(c) || (c >= 0xAA && norm::ucd::is_alphabetic(c)) ||
           (c >= 0xB2 && norm::ucd::is_numeric(c));
}

// Appends the ids of one `communes_fst` value (first << 16 | count) until
// `out` holds `limit` ids. A run reaching past the postings is no run.
void append_run(const Index& index, uint64_t value, std::vector<uint32_t>& out, size_t limit) {
    const uint64_t first = value >> 16, count = value & 0xFFFF;
    const ByteView postings = index.commune_postings();
    if ((first + count) * 4 > postings.size()) return;
    const size_t communes = index.commune_count();
    for (uint64_t k = 0; k < count && out.size() < limit; ++k) {
        const uint32_t id = postings.u32((first + k) * 4);
        if (id < communes) out.push_back(id);
    }
}

std::optional<LatLon> position(const Index& index, uint32_t id) {
    const auto [lat, lon] = index.commune_coords_e7(id);
    if (lat == 0 && lon == 0) return std::nullopt;
    return LatLon{lat / 1e7, lon / 1e7};
}

uint64_t weight(const Index& index, uint32_t id) { return std::max<uint32_t>(index.commune(id).prominence, 1); }

// Prominence-weighted sums of commune positions.
struct WeightedMean {
    uint64_t w = 0;
    double lat = 0, lon = 0;

    void add(uint64_t weight, const LatLon& p) {
        w += weight;
        lat += static_cast<double>(weight) * p.lat;
        lon += static_cast<double>(weight) * p.lon;
    }
    ResolvedPlace place(std::string name, bool exact) const {
        const double total = static_cast<double>(w);
        return ResolvedPlace{std::move(name), lat / total, lon / total,
                             static_cast<uint32_t>(std::min<uint64_t>(w, std::numeric_limits<uint32_t>::max())),
                             exact};
    }
};

bool within_merge_distance(const LatLon& a, const LatLon& b) {
    return Index::dist_km(a.lat, a.lon, b.lat, b.lon) <= kPlaceMergeKm;
}

// White space trimmed at both ends; `s` must be valid UTF-8.
// Whether the text holds three letters or digits.
bool three_alnum(std::string_view s) {
    std::string repaired;
    if (!text::valid_utf8(s)) {
        repaired = text::lossy_utf8(s);
        s = repaired;
    }
    size_t alnum = 0;
    for (size_t i = 0; i < s.size();)
        if (is_alnum(text::next_scalar(s, i)) && ++alnum >= 3) return true;
    return false;
}

std::string_view trim_white(std::string_view s) {
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        if (!norm::ucd::is_white_space(text::next_scalar(s, i))) {
            begin = std::min(begin, at);
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string with_article(std::string_view article, std::string_view key) {
    std::string s(article);
    s += key;
    return s;
}

// Which articles start some commune name: a name tried with an article no
// commune name starts with names nothing. Most sheets have few or none, and
// the searches of one query try many texts: settled once per sheet, and
// remembered for the query while a memo scope is open (otherwise not asked:
// every article is tried).
std::array<bool, kArticles.size()> article_leads(const Index& index) {
    std::array<bool, kArticles.size()> leads;
    leads.fill(true);
    PreparedMemo* memo = prepared_memo_for(index);
    if (!memo) return leads;
    if (memo->article_leads) return *memo->article_leads;
    // One entry: a flag per article, in kArticles order.
    const StreetKeyMap& sheet = index.lazy_street_map(LazyStreetMap::article_leads, [&] {
        std::vector<uint32_t> flags;
        for (std::string_view article : kArticles) flags.push_back(index.communes_fst().may_have_prefix(article));
        return StreetKeyMap{{std::string(), std::move(flags)}};
    });
    const std::vector<uint32_t>& flags = sheet.begin()->second;
    for (size_t i = 0; i < kArticles.size(); ++i) leads[i] = flags[i] != 0;
    memo->article_leads = leads;
    return leads;
}

}  // namespace

std::vector<uint32_t> communes_by_name_raw(const Index& index, std::string_view key) {
    std::vector<uint32_t> ids;
    if (auto v = index.communes_fst().get(key)) append_run(index, *v, ids, std::numeric_limits<size_t>::max());
    return ids;
}

namespace {

// communes_by_name_raw of article i followed by `rest`. The searches of a
// query try the articles before many texts: while a memo scope is open, the
// walk down each article is made once.
std::vector<uint32_t> communes_with_article(const Index& index, size_t i, std::string_view rest) {
    PreparedMemo* memo = prepared_memo_for(index);
    if (!memo) return communes_by_name_raw(index, with_article(kArticles[i], rest));
    std::optional<fst::Map::KeyWalk>& walk = memo->article_walks[i];
    if (!walk) walk = index.communes_fst().walk_key(kArticles[i]);
    std::vector<uint32_t> ids;
    if (auto v = index.communes_fst().get(*walk, rest)) append_run(index, *v, ids, std::numeric_limits<size_t>::max());
    return ids;
}

}  // namespace

std::vector<uint32_t> communes_by_prefix_raw(const Index& index, std::string_view prefix) {
    std::vector<uint32_t> ids;
    if (!index.communes_fst().may_have_prefix(prefix)) return ids;
    std::string upper(prefix);
    upper.push_back('\xFF');
    auto stream = index.communes_fst().range(fst::Bound::included(prefix), fst::Bound::excluded(upper));
    while (ids.size() < kMaxPrefixCommunes && stream.next()) append_run(index, stream.value(), ids, kMaxPrefixCommunes);
    return ids;
}

bool it_street_type_only(const Index& index, std::string_view text) {
    if (index.country() != "it") return false;
    // Most texts asked are words of a query, with a space between two of
    // them and none at either end: trimmed, they still hold the space.
    auto inner = [](char c) { return c > ' ' && c < 0x7F; };
    if (!text.empty() && inner(text.front()) && inner(text.back()) && text.find(' ') != std::string_view::npos)
        return false;
    // Rule words are UTF-8, so a text that is not never is one.
    if (!text::valid_utf8(text)) return false;
    const std::string_view t = trim_white(text);
    if (t.find(' ') != std::string_view::npos) return false;
    return rules::current().is_street_type(t) || t == "borgo" || t == "piazzale";
}

std::vector<uint32_t> communes_by_name(const Index& index, std::string_view name) {
    if (it_street_type_only(index, name)) return {};
    const Rules& rules = rules::current();
    const std::string key(rules.commune_alias(name).value_or(name));

    if (auto ids = communes_by_name_raw(index, key); !ids.empty()) return ids;
    const std::array<bool, kArticles.size()> leads = article_leads(index);
    for (size_t i = 0; i < kArticles.size(); ++i)
        if (leads[i])
            if (auto ids = communes_with_article(index, i, key); !ids.empty()) return ids;

    static_assert(kArticles[0] == "l ");
    if (leads[0] && key.size() > 1 && key[0] == 'l') {
        const std::u32string rest = scalars(std::string_view(key).substr(1));
        if (!rest.empty() && is_letter(rest[0]))
            if (auto ids = communes_with_article(index, 0, std::string_view(key).substr(1)); !ids.empty()) return ids;
    }

    // Without its quarter words ("5 квартал ташкент" -> "5 ташкент"), when
    // that leaves something. Most names hold none: the text is built only
    // for those that do.
    auto each_piece = [&](auto&& f) {
        for (size_t start = 0; start <= key.size();) {
            size_t end = key.find(' ', start);
            if (end == std::string::npos) end = key.size();
            f(std::string_view(key.data() + start, end - start));
            start = end + 1;
        }
    };
    auto quarter_word = [&](std::string_view piece) {
        // Most pieces start with a byte no quarter word starts with.
        return (piece.empty() || rules.quarter_word_leads.test(static_cast<uint8_t>(piece.front()))) &&
               rules.quarter_words.contains(piece);
    };
    size_t dropped = 0;
    if (!rules.quarter_words.empty()) each_piece([&](std::string_view piece) { dropped += quarter_word(piece) ? 1 : 0; });
    if (dropped == 0) return {};
    std::string kept;
    size_t remaining = 0;
    each_piece([&](std::string_view piece) {
        if (quarter_word(piece)) return;
        if (remaining++ > 0) kept.push_back(' ');
        kept += piece;
    });
    if (remaining == 0) return {};
    return communes_by_name_raw(index, kept);
}

std::vector<uint32_t> communes_by_prefix(const Index& index, std::string_view prefix) {
    if (it_street_type_only(index, prefix) || prefix.empty()) return {};
    if (!three_alnum(prefix)) return {};
    const std::string key(rules::current().commune_alias(prefix).value_or(prefix));
    if (auto ids = communes_by_prefix_raw(index, key); !ids.empty()) return ids;
    const std::array<bool, kArticles.size()> leads = article_leads(index);
    for (size_t i = 0; i < kArticles.size(); ++i)
        if (leads[i])
            if (auto ids = communes_by_prefix_raw(index, with_article(kArticles[i], key)); !ids.empty()) return ids;
    return {};
}

namespace {

PreparedMemo::Localities* remembered_localities(const Index& index, std::string_view text) {
    PreparedMemo* memo = prepared_memo_for(index);
    if (!memo) return nullptr;
    if (auto it = memo->localities.find(text); it != memo->localities.end()) return &it->second;
    auto it = memo->localities.emplace(std::string(text), PreparedMemo::Localities{}).first;
    it->second.by_name = communes_by_name(index, text);
    return &it->second;
}

}  // namespace

LocalityIds locality_ids(const Index& index, std::string_view text) {
    PreparedMemo::Localities* l = remembered_localities(index, text);
    if (!l) {
        LocalityIds found{communes_by_name(index, text), true};
        if (found.ids.empty()) found = {communes_by_prefix(index, text), false};
        return found;
    }
    if (!l->by_name.empty()) return {l->by_name, true};
    if (!l->by_prefix) l->by_prefix = communes_by_prefix(index, text);
    return {*l->by_prefix, false};
}

bool names_commune(const Index& index, std::string_view text) {
    if (PreparedMemo::Localities* l = remembered_localities(index, text)) return !l->by_name.empty();
    return !communes_by_name(index, text).empty();
}

std::optional<ResolvedPlace> resolve_place(const Index& index, std::string_view text) {
    if (text.empty()) return std::nullopt;

    // The commune names of a query's searches are remembered for the whole
    // query; the reference point of every search asks for its last words.
    const PreparedMemo::Localities* remembered = remembered_localities(index, text);
    std::vector<uint32_t> own;
    if (const std::vector<uint32_t>& ids = remembered ? remembered->by_name : (own = communes_by_name(index, text));
        !ids.empty()) {
        uint32_t best = ids[0];
        for (uint32_t id : ids)
            if (index.commune(id).prominence >= index.commune(best).prominence) best = id;
        if (const auto best_pos = position(index, best)) {
            const std::string_view name = index.commune_name(best);
            WeightedMean mean;
            for (uint32_t id : ids) {
                const auto p = position(index, id);
                if (p && within_merge_distance(*best_pos, *p) && index.commune_name(id) == name)
                    mean.add(weight(index, id), *p);
            }
            return mean.place(std::string(name), true);
        }
    }

    std::string spaced(text);
    spaced.push_back(' ');
    const auto ids = communes_by_prefix(index, spaced);
    std::optional<uint32_t> best;
    std::optional<LatLon> best_pos;
    for (uint32_t id : ids) {
        const auto p = position(index, id);
        if (!p) continue;
        if (!best || index.commune(id).prominence >= index.commune(*best).prominence) {
            best = id;
            best_pos = p;
        }
    }
    if (!best) return std::nullopt;
    WeightedMean mean;
    for (uint32_t id : ids) {
        const auto p = position(index, id);
        if (p && within_merge_distance(*best_pos, *p)) mean.add(weight(index, id), *p);
    }
    if (mean.w == 0) return std::nullopt;
    return mean.place(std::string(text), false);
}

std::optional<ResolvedPlace> resolve_place_translit(const Index& index, std::string_view text) {
    PreparedMemo::Localities* remembered = remembered_localities(index, text);
    if (remembered && remembered->place) return *remembered->place;
    auto place = resolve_place(index, text);
    if (!place) {
        for (auto translit : {&norm::translit_cyr_lat, &norm::translit_cyr_lat_en, &norm::translit_lat_cyr}) {
            const std::string other = norm::normalize(translit(text));
            if (other == text) continue;
            if ((place = resolve_place(index, other))) break;
        }
    }
    if (place && place->lat == 0 && place->lon == 0) place.reset();
    if (remembered) remembered->place = place;
    return place;
}

std::string expand_city_aliases(const Index& index, std::string_view text) {
    std::string t(text);
    for (const auto& [alias, canonical] : rules::current().city_aliases) {
        const std::string spaced = " " + alias + " ";
        const bool whole = t == alias;
        const bool tail = t.size() > alias.size() && t.ends_with(alias) && t[t.size() - alias.size() - 1] == ' ';
        const bool inside = t.find(spaced) != std::string::npos;
        if (!(whole || tail || inside)) continue;
        if (!index.communes_fst().get(canonical)) continue;
        if (whole) {
            t = canonical;
        } else if (tail) {
            t.resize(t.size() - alias.size());
            t += canonical;
        } else {
            const std::string with = " " + canonical + " ";
            std::string out;
            size_t from = 0;
            for (size_t at; (at = t.find(spaced, from)) != std::string::npos; from = at + spaced.size()) {
                out.append(t, from, at - from);
                out += with;
            }
            out.append(t, from);
            t = std::move(out);
        }
    }
    return t;
}

std::vector<Hit> city_hit(const Index&, std::string_view name, bool exact, double lat, double lon) {
    Hit h;
    h.lat = lat;
    h.lon = lon;
    h.precision = "city";
    h.score = 0.0f;
    h.confidence = 0.05f;
    h.commune = std::string(name);
    h.flags.push_back(exact ? FixedText("place_exact") : FixedText("place_prefix_group"));
    return {std::move(h)};
}

}  // namespace tarnwik::query
