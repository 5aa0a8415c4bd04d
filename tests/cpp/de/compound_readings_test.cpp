/*
 * Checks de_audited_compound_readings, which matches a raw German address against a few fixed
 * layouts and returns the readings it finds, possibly none. Each reading is a
 * DeAuditedCompoundSpec whose kind tells the layout: 1 a house with a bracketed note, 2 an
 * ascending house pair with a staircase note, 0 a comma-separated record with the postcode last, 3
 * a c/o line. It also checks the locality and postcode readers, the locality comparisons and the
 * street keys made from a reading.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "de/de.hpp"

namespace tarnwik::de {
namespace {

// Builds an expected reading; the numeric postcode is parsed from its text, so "10115" gives
// 10115.
DeAuditedCompoundSpec spec(uint8_t kind, std::string street_raw, std::string street, uint32_t house,
                           std::vector<uint32_t> extra, std::string locality, std::string locality_raw,
                           std::string postcode = "10115") {
    DeAuditedCompoundSpec s;
    s.kind = kind;
    s.street_raw = std::move(street_raw);
    s.street = std::move(street);
    s.house = house;
    s.extra_houses = std::move(extra);
    s.locality = std::move(locality);
    s.locality_raw = std::move(locality_raw);
    s.postcode_text = postcode;
    s.postcode = static_cast<uint32_t>(std::stoul(postcode));
    return s;
}

// Adds the longer street readings of a c/o line as pairs; in the cases below, each pair's first
// element keeps the typed street word and the second has it written out.
DeAuditedCompoundSpec care_of(DeAuditedCompoundSpec s, std::vector<std::pair<std::string, std::string>> wider) {
    s.wider_streets = std::move(wider);
    return s;
}

// "Hauptstr." becomes "hauptstrasse" with the raw text kept, "Weilheim/Teck" reads as "weilheim an
// der teck" while "Halle/Saale" has no reading, and "Nürnberg" becomes "nuernberg". A leading
// zero, a pair out of order, a missing space around the note, a house letter in the record layout,
// or a c/o town typed differently from the postcode's town gives no reading.
TEST(DeCompoundReadings, Layouts) {
    using Specs = std::vector<DeAuditedCompoundSpec>;
    const struct {
        const char* text;
        Specs want;
    } cases[] = {
        {"Hauptstr. 5 (Hinterhaus), 10115 Berlin",
         {spec(1, "Hauptstr.", "hauptstrasse", 5, {}, "berlin", "Berlin")}},
        {"Hauptstr. 5/7 (Aufgang B), 10115 Berlin",
         {spec(2, "Hauptstr.", "hauptstrasse", 5, {7}, "berlin", "Berlin")}},
        {"Hauptstr. 5/7 (Hinterhaus), 10115 Berlin", {}},         // a pair needs a staircase note
        {"Hauptstr. 7/5 (Aufgang B), 10115 Berlin", {}},
        {"Hauptstr. 05 (Hinterhaus), 10115 Berlin", {}},
        {"Hauptstr. 5 (), 10115 Berlin", {}},
        {"Hauptstr. 5(Hinterhaus), 10115 Berlin", {}},           // no space before "("
        {"Hauptstr. 5 (Hinterhaus),10115 Berlin", {}},           // none after "),"
        {"Hauptstr. 5 (Hinterhaus), 10115 Weilheim/Teck",
         {spec(1, "Hauptstr.", "hauptstrasse", 5, {}, "weilheim an der teck", "Weilheim/Teck")}},
        {"Hauptstr. 5 (Hinterhaus), 10115 Halle/Saale", {}},
        {"Muster GmbH, 5, Hauptstraße, Einkauf, Zentrale, Nürnberg, Deutschland, 90402",
         {spec(0, "Hauptstraße", "hauptstrasse", 5, {}, "nuernberg", "Nürnberg", "90402")}},
        {"Muster GmbH, 5, Hauptstraße, Einkauf, Zentrale, Berlin, Deutschland, 1011", {}},
        {"Muster GmbH, 5a, Hauptstraße, Einkauf, Zentrale, Berlin, Deutschland, 10115", {}},
        {"c/o Max Mustermann Hauptstraße 5 Berlin, 10115 Berlin",
         {care_of(spec(3, "hauptstrasse", "hauptstrasse", 5, {}, "berlin", "Berlin"),
                  {{"mustermann hauptstrasse", "mustermann hauptstrasse"}})}},
        {"C/O Max Mustermann Bahnhofstr 5 Berlin, 10115 Berlin",
         {care_of(spec(3, "bahnhofstr", "bahnhofstrasse", 5, {}, "berlin", "Berlin"),
                  {{"mustermann bahnhofstr", "mustermann bahnhofstrasse"}})}},
        {"c/o Max Mustermann Hauptstraße 5 Potsdam, 10115 Berlin", {}},  // the town typed twice, differently
        {"c/o Hauptstraße 5 Berlin, 10115 Berlin", {}},                  // no recipient
        {"c/o Max Mustermann Hauptstraße 05 Berlin, 10115 Berlin", {}},
        {"c/o Max Mustermann Hauptstraße 5ab Berlin, 10115 Berlin", {}},
        {"c/o Max 2 Mustermann Hauptstraße 5 Berlin, 10115 Berlin", {}},
        {"Hauptstraße 5, 10115 Berlin", {}},
        {" Hauptstr. 5 (Hinterhaus), 10115 Berlin", {}},                 // outer white space
    };
    for (const auto& c : cases) EXPECT_EQ(de_audited_compound_readings(c.text), c.want) << c.text;
    // A long text that fits no layout yields an empty result.
    EXPECT_TRUE(de_audited_compound_readings(std::string(513, 'a')).empty());
}

// A c/o line does not mark where the name ends: every street the words
// before the house can be is a reading of the one layout, shortest first,
// and a house may carry a letter.
TEST(DeCompoundReadings, CareOfLineStreets) {
    // Expects exactly one reading and returns a default spec when there is none, so the checks
    // that follow fail instead of reading an empty vector.
    const auto one = [](const char* text) {
        const auto r = de_audited_compound_readings(text);
        EXPECT_EQ(r.size(), 1u) << text;
        return r.empty() ? DeAuditedCompoundSpec{} : r.front();
    };
    // The words before 28b are "Erika Muster Am Föhrenhang". The shortest street is "foehrenhang",
    // and each longer reading adds one word, stopping before "Erika". The first word is never part
    // of the street, which is why "c/o Hauptstraße 5" with no such word gives nothing.
    DeAuditedCompoundSpec s = one("c/o Erika Muster Am Föhrenhang 28b Potsdam, 14476 Potsdam");
    EXPECT_EQ(s.kind, 3);
    EXPECT_EQ(s.street, "foehrenhang");
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(s.wider_streets, (std::vector<Pair>{{"am foehrenhang", "am foehrenhang"},
                                                  {"muster am foehrenhang", "muster am foehrenhang"}}));
    EXPECT_EQ(s.house, 28u);
    EXPECT_EQ(s.house_suffix, "b");
    EXPECT_EQ(s.locality, "potsdam");

    s = one("c/o Max Ring 5 Berlin, 10115 Berlin");  // no street type needed
    EXPECT_EQ(s.street, "ring");
    EXPECT_TRUE(s.wider_streets.empty());
    EXPECT_TRUE(s.house_suffix.empty());
}

TEST(DeCompoundReadings, LocalitiesAndStreetKeys) {
    // A "Town/River" form reads only when the pair is known ("im" here, "an der" for Teck); more
    // than one slash or no letters give nullopt.
    EXPECT_EQ(de_audited_locality("Freiburg/Breisgau"), "freiburg im breisgau");
    EXPECT_EQ(de_audited_locality("Halle/Saale"), std::nullopt);
    EXPECT_EQ(de_audited_locality("Berlin"), "berlin");
    EXPECT_EQ(de_audited_locality("a/b/c"), std::nullopt);
    EXPECT_EQ(de_audited_locality("!!"), std::nullopt);

    // Outer space is trimmed and the locality kept as typed; a trailing number, a missing locality
    // or a four-digit postcode gives nullopt.
    EXPECT_EQ(de_audited_postcode_locality("  10115 Berlin Mitte "),
              (DeAuditedPostcodeLocality{"10115", 10115, "Berlin Mitte"}));
    EXPECT_EQ(de_audited_postcode_locality("10115 Berlin 2"), std::nullopt);
    EXPECT_EQ(de_audited_postcode_locality("10115"), std::nullopt);
    EXPECT_EQ(de_audited_postcode_locality("1011 Berlin"), std::nullopt);

    // The p3 check accepts either name as a whole-word prefix of the other, but not "essenheim";
    // the prefix check accepts only the first as equal to, or a prefix of, the second.
    EXPECT_TRUE(de_p3_locality_compatible("essen", "essen kettwig"));
    EXPECT_TRUE(de_p3_locality_compatible("essen kettwig", "essen"));
    EXPECT_FALSE(de_p3_locality_compatible("essen", "essenheim"));
    EXPECT_TRUE(de_locality_is_exact_or_query_prefix("essen", "essen kettwig"));
    EXPECT_FALSE(de_locality_is_exact_or_query_prefix("essen kettwig", "essen"));

    // The keys include the typed abbreviation, the written-out form and a split form, and there
    // are at most 32 of them.
    const auto keys = de_audited_street_keys(spec(1, "Hauptstr.", "hauptstrasse", 5, {}, "berlin", "Berlin"));
    ASSERT_TRUE(keys);
    for (const char* k : {"hauptstr", "hauptstrasse", "haupt strasse"})
        EXPECT_NE(std::find(keys->begin(), keys->end(), k), keys->end()) << k;
    EXPECT_LE(keys->size(), 32u);
}

}  // namespace
}  // namespace tarnwik::de
