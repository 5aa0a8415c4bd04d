#include <algorithm>
#include <array>

#include "de/chars.hpp"
#include "de/de.hpp"
#include "rules/rules.hpp"

namespace tarnwik::de {

namespace {

// The spellings of "Straße" that stand for one another.
constexpr std::array<std::string_view, 3> kStrasse = {"str", "straße", "strasse"};

bool in_strasse_family(std::string_view w) { return std::find(kStrasse.begin(), kStrasse.end(), w) != kStrasse.end(); }

template <class F>
void for_each_family_word(const rules::WordList& types, std::string_view word, F&& f) {
    const bool strasse = in_strasse_family(word);
    for (const std::string& e : types)
        if (strasse ? in_strasse_family(e) : e == word) f(e);
}

// The tokens with [from, to) replaced by the token glued + glued_tail and,
// when non-empty, the token apart; joined with single spaces.
std::string assemble(const std::vector<std::string_view>& toks, size_t from, size_t to, std::string_view glued,
                     std::string_view glued_tail, std::string_view apart) {
    std::string out;
    const auto add = [&out](std::string_view t) {
        if (!out.empty()) out.push_back(' ');
        out += t;
    };
    for (size_t i = 0; i < from; ++i) add(toks[i]);
    add(glued);
    out += glued_tail;
    if (!apart.empty()) add(apart);
    for (size_t i = to; i < toks.size(); ++i) add(toks[i]);
    return out;
}

}  // namespace

std::vector<std::string> street_type_family(std::string_view word) {
    std::vector<std::string> out;
    for_each_family_word(rules::current().de_street_types, word, [&](const std::string& e) { out.push_back(e); });
    return out;
}

std::vector<std::string> street_variants(std::string_view street) {
    const rules::WordList& types = rules::current().de_street_types;
    // Every street text of a German query comes through here, and nearly all
    // of them contain no type word at all: answer those without allocating.
    // An empty entry would match every word and spell nothing new, so it is
    // not a type word.
    const bool may_match = std::any_of(types.begin(), types.end(), [&](const std::string& w) {
        return !w.empty() && street.find(w) != std::string_view::npos;
    });
    if (!may_match) return {};

    const std::vector<std::string_view> toks = detail::tokens(street);
    std::vector<std::string> out;
    const auto push = [&out](std::string v) {
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    };
    for (size_t i = 0; i < toks.size(); ++i) {
        const std::string_view t = toks[i];
        if (i >= 1 && std::find(types.begin(), types.end(), t) != types.end())
            for_each_family_word(types, t, [&](std::string_view f) { push(assemble(toks, i - 1, i + 1, toks[i - 1], f, {})); });
        for (const std::string& w : types) {
            if (w.empty() || !t.ends_with(w)) continue;
            const std::string_view part = t.substr(0, t.size() - w.size());
            if (detail::count_chars(part, 2) < 2) continue;
            for_each_family_word(types, w, [&](std::string_view f) {
                // Glued in its own spelling the token is unchanged: that is
                // the input again, which is never a variant of itself.
                if (f != w) push(assemble(toks, i, i + 1, part, f, {}));
                push(assemble(toks, i, i + 1, part, {}, f));
            });
        }
    }
    return out;
}

}  // namespace tarnwik::de
