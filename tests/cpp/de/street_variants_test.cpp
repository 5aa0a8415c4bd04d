/*
 * Tests the German street-type helpers with a separate rule set for each case. Each case adds its
 * own street-type words to the default rules, installs that set, and compares the result against a
 * complete expected list. The family cases show that duplicate listed words are kept and that
 * unrelated words give an empty list. The variant cases show that a split form gives only joined
 * spellings, while a joined form also gives spaced ones. They also show that a repeated type word
 * gives a variant once.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "de/de.hpp"
#include "rules/rules.hpp"

namespace tarnwik::de {
namespace {

using Words = std::vector<std::string>;

// Appends each word under the street-type key with an empty value, in the order given. An empty
// list leaves only the defaults, and the `{}` cases expect those to give no family and no
// variants.
Rules with_street_types(std::initializer_list<const char*> types) {
    Rules r = rules::defaults();
    for (const char* t : types) r.add(rules::kDeStreetTypes, t, "");
    return r;
}

struct Case {
    std::initializer_list<const char*> types;
    const char* input;
    Words expected;
};

TEST(DeStreetTypes, Family) {
    const Case cases[] = {
        {{"str", "weg", "straße", "strasse"}, "str", {"str", "straße", "strasse"}},
        {{"strasse", "weg", "str"}, "straße", {"strasse", "str"}},
        {{"weg", "str", "weg"}, "weg", {"weg", "weg"}},
        {{"weg"}, "straße", {}},
        {{"str", "straße", "strasse"}, "allee", {}},
        {{}, "str", {}},
    };
    for (const Case& c : cases) {
        const Rules r = with_street_types(c.types);
        // `street_type_family` takes no rules argument, so each case's rules reach it only through
        // this scope object. Declaring it after `r` means it ends before `r` is destroyed.
        rules::ScopedCurrent scope(r);
        EXPECT_EQ(street_type_family(c.input), c.expected) << c.input;
    }
}

TEST(DeStreetTypes, Variants) {
    // `auto` with a braced list deduces `std::initializer_list<const char*>`. The array behind it
    // lives until the end of the test, so every case that copies `family` refers to valid words.
    const auto family = {"str", "straße", "strasse"};
    const Case cases[] = {
        {family, "haupt straße 5", {"hauptstr 5", "hauptstraße 5", "hauptstrasse 5"}},
        {family,
         "hauptstr 5",
         {"haupt str 5", "hauptstraße 5", "haupt straße 5", "hauptstrasse 5", "haupt strasse 5"}},
        {family,
         "hauptstrasse 5",
         {"hauptstr 5", "haupt str 5", "hauptstraße 5", "haupt straße 5", "haupt strasse 5"}},
        {family, "haupt \u00A0straße\t5", {"hauptstr 5", "hauptstraße 5", "hauptstrasse 5"}},
        {family, "str 5", {}},     // nothing before the type word
        {family, "xstr 5", {}},    // one character before it
        {family, "östr 5", {}},    // one character, two bytes
        {family, "am markt 5", {}},
        {{"strasse", "str"}, "haupt str 5", {"hauptstrasse 5", "hauptstr 5"}},
        {{"str", "str"}, "haupt str 5", {"hauptstr 5"}},
        {{"weg", "str"}, "birken weg 3", {"birkenweg 3"}},
        {{"weg", "str"}, "birkenweg 3", {"birken weg 3"}},
        {{"", "weg"}, "birkenweg", {"birken weg"}},
        {{}, "haupt straße 5", {}},
    };
    for (const Case& c : cases) {
        const Rules r = with_street_types(c.types);
        rules::ScopedCurrent scope(r);
        // Each case runs under its own rules, so the order of rule words affects it. For example,
        // `{"strasse", "str"}` puts "hauptstrasse 5" before "hauptstr 5".
        EXPECT_EQ(street_variants(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace tarnwik::de
