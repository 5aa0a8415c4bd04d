/*
 * Checks how derive_place_lexicon turns postcode places (postcode, place, state), a sheet's
 * communes, streets and street-type rules, a country code and a table of known place_lexicon
 * records into place_lexicon records keyed "city:", "state:", "alias:", "regions",
 * "district_markers" and "street_markers". Each result goes through as_map, so a key returned
 * twice fails the test. Further tests cover region_code_from_name, the CSV reader
 * read_postcode_places and how parse_rules_file normalises place_lexicon entries.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "builder/place_lexicon.hpp"
#include "builder/rules_file.hpp"
#include "rules/rules.hpp"

namespace tarnwik::build {
namespace {

using Lexicon = std::map<std::string, std::string>;

// Flattens the records into key to value, failing on any record of another kind and on a repeated
// key; on a repeat, emplace keeps the first value.
Lexicon as_map(const std::vector<RuleRecord>& records) {
    Lexicon out;
    for (const RuleRecord& r : records) {
        EXPECT_EQ(r.kind, rules::kPlaceLexicon);
        EXPECT_TRUE(out.emplace(r.key, r.value).second) << "twice: " << r.key;
    }
    return out;
}

// The one house, number 1 without suffix at a fixed position, carries the postcode that links the
// street's commune to a region; an empty postcode links it to none.
StreetSpec street_in(uint32_t commune, std::string name, std::string postcode) {
    StreetSpec s;
    s.name = std::move(name);
    s.commune = commune;
    s.houses.push_back(HouseSpec{1, "", 49.0, 11.0, std::move(postcode)});
    return s;
}

CommuneSpec commune_named(std::string name, std::vector<std::string> aliases = {}) {
    CommuneSpec c;
    c.name = std::move(name);
    c.aliases = std::move(aliases);
    return c;
}

// Known codes for two Länder plus the district markers; Rheinland-Pfalz is not in it, so its code
// has to be derived from its name.
const std::vector<RuleRecord> kCountryTable = {
    {rules::kPlaceLexicon, "state:bayern", "BY"},
    {rules::kPlaceLexicon, "state:sachsen anhalt", "ST"},
    {rules::kPlaceLexicon, "district_markers", "ortsteil ot"},
};

TEST(PlaceLexicon, CitiesCarryTheRegionsOfTheirPlacesAndHouses) {
    const std::vector<PostcodePlace> places = {
        {"91000", "Neustadt", "Bayern"},
        {"06000", "Neustadt", "Sachsen-Anhalt"},
        {"91001", "Musterstadt", "Bayern"},
        {"39000", "Kleinort", "Sachsen-Anhalt"},
        {"55000", "Weinort", "Rheinland-Pfalz"},  // a Land the table lacks
    };
    SheetSpec sheet;
    sheet.communes = {commune_named("Musterstadt"), commune_named("Bergdorf", {"Bergdorf-Süd", "Kleinort"}),
                      commune_named("Irgendwo")};
    // Bergdorf (commune 1) has a street with postcode 39000 in Sachsen-Anhalt and one with 91000
    // in Bayern, hence "BY ST"; Irgendwo's only street has no postcode, so its region is unknown.
    sheet.streets = {street_in(0, "Hauptstraße", "91001"), street_in(1, "St.-Georg-Straße", "39000"),
                     street_in(1, "Am Markt", "91000"), street_in(2, "Dorfweg", "")};
    sheet.rules = {{rules::kDeStreetTypes, "straße", ""}, {rules::kDeStreetTypes, "markt", ""}};

    const Lexicon lex = as_map(derive_place_lexicon(places, sheet, "de", kCountryTable));
    // Neustadt has a place in Bayern and one in Sachsen-Anhalt, so its single city entry lists
    // both codes, space-separated in byte order.
    EXPECT_EQ(lex.at("city:neustadt"), "BY ST");
    EXPECT_EQ(lex.at("city:musterstadt"), "BY");
    // A commune of the sheet lies where its houses' postcodes do.
    EXPECT_EQ(lex.at("city:bergdorf"), "BY ST");
    // Unknown region: every code, so that no region rules it out.
    EXPECT_EQ(lex.at("city:irgendwo"), "BY RP ST");
    // Rheinland-Pfalz gets RP from the initials of its hyphen-split words, and its state key is
    // lower case with the hyphen turned into a space.
    EXPECT_EQ(lex.at("state:rheinland pfalz"), "RP");
    EXPECT_EQ(lex.at("state:bayern"), "BY");
    // A commune's other names lead to it, unless they are cities themselves.
    EXPECT_EQ(lex.at("alias:bergdorf sud"), "bergdorf");
    EXPECT_FALSE(lex.contains("alias:kleinort"));
    // "St." is a word of a street name: ST cannot be told from it.
    EXPECT_EQ(lex.at("regions"), "BY RP");
    // Neither "ortsteil" nor "ot" opens a street name of the sheet, so the table's district
    // markers pass through unchanged.
    EXPECT_EQ(lex.at("district_markers"), "ortsteil ot");
    // The sheet's street types become street markers, listed in byte order.
    EXPECT_EQ(lex.at("street_markers"), "markt straße");
}

// "Markt Erlbach" opens with the street type "markt" and is a commune with a street, so "markt" is
// no marker; "Am Ahorn", an alias of Ahorn, which also has a street, drops "am" the same way.
TEST(PlaceLexicon, AStreetTypeThatOpensTheNameOfATownOfTheSheetIsNoMarker) {
    const std::vector<PostcodePlace> places = {{"91000", "Markt Erlbach", "Bayern"}, {"91001", "Weg Ahorn", "Bayern"}};
    SheetSpec sheet;
    sheet.communes = {commune_named("Markt Erlbach"), commune_named("Weg Ahorn"), commune_named("Ahorn", {"Am Ahorn"})};
    // Street communes index into sheet.communes: 0 is Markt Erlbach and 2 is Ahorn, so Weg Ahorn
    // at 1 has no street.
    sheet.streets = {street_in(0, "Hauptstraße", "91000"), street_in(2, "Dorfstraße", "91001")};
    sheet.rules = {{rules::kDeStreetTypes, "straße", ""}, {rules::kDeStreetTypes, "markt", ""},
                   {rules::kDeStreetTypes, "weg", ""}, {rules::kDeStreetTypes, "am", ""}};
    const Lexicon lex = as_map(derive_place_lexicon(places, sheet, "de", kCountryTable));
    // Weg Ahorn has no streets, so no answer of its own to lose.
    EXPECT_EQ(lex.at("street_markers"), "straße weg");
    EXPECT_EQ(lex.at("city:markt erlbach"), "BY");
}

// A region name found in a street name, here "Avenida Navarra", loses its state entry but keeps
// its code in regions and city entries; a district marker that opens a street name, "barrio",
// leaves district_markers while staying a street marker.
TEST(PlaceLexicon, NamesAndWordsOfStreetsNameNoRegionOrDistrict) {
    const std::vector<PostcodePlace> places = {{"26540", "Alfaro", "La Rioja"}, {"31000", "Pamplona", "Navarra"}};
    SheetSpec sheet;
    sheet.communes = {commune_named("Alfaro")};
    sheet.streets = {street_in(0, "Avenida Navarra", "26540"), street_in(0, "Barrio Bodegas", "26540")};
    sheet.rules = {{rules::kStreetTypesFrIt, "avenida", ""}, {rules::kStreetTypesFrIt, "barrio", ""}};
    const std::vector<RuleRecord> table = {{rules::kPlaceLexicon, "state:navarra", "NC"},
                                           {rules::kPlaceLexicon, "state:la rioja", "RI"},
                                           {rules::kPlaceLexicon, "district_markers", "barrio distrito"}};
    const Lexicon lex = as_map(derive_place_lexicon(places, sheet, "es", table));
    // "Avenida Navarra 12, Alfaro" names no region; Navarra keeps its code.
    EXPECT_FALSE(lex.contains("state:navarra"));
    EXPECT_EQ(lex.at("state:la rioja"), "RI");
    EXPECT_EQ(lex.at("regions"), "NC RI");
    EXPECT_EQ(lex.at("city:pamplona"), "NC");
    // "Barrio" opens street names here.
    EXPECT_EQ(lex.at("district_markers"), "distrito");
    // Padding with spaces makes each find match a whole marker word only.
    const std::string markers = " " + lex.at("street_markers") + " ";
    EXPECT_NE(markers.find(" barrio "), std::string::npos);
    EXPECT_NE(markers.find(" avenida "), std::string::npos);
}

// Made-up codes are the initials of the words: "Castilla - La Mancha" gives CLM, with the lone
// hyphen ignored, and "Île-de-France" gives IDF, with the accent dropped. A single word gives its
// first three letters, EXT, and a name without Latin letters gives an empty code.
TEST(PlaceLexicon, MadeUpRegionCodesAreReadableAndDistinct) {
    EXPECT_EQ(region_code_from_name("Castilla - La Mancha"), "CLM");
    EXPECT_EQ(region_code_from_name("Extremadura"), "EXT");
    EXPECT_EQ(region_code_from_name("Île-de-France"), "IDF");
    EXPECT_EQ(region_code_from_name("Москва"), "");

    // Two names with the same initials get codes of their own.
    const std::vector<PostcodePlace> places = {
        {"1", "Ahausen", "Castilla Leon"}, {"2", "Behausen", "Cantabria Lugo"}, {"3", "Cehausen", "Москва"}};
    // With an empty sheet and table, every code is made up: Castilla Leon keeps CL, and Cantabria
    // Lugo, whose initials are also CL, takes CAN, the first three letters of its first word.
    const Lexicon lex = as_map(derive_place_lexicon(places, SheetSpec{}, "es", {}));
    EXPECT_EQ(lex.at("state:castilla leon"), "CL");
    EXPECT_EQ(lex.at("state:cantabria lugo"), "CAN");
    EXPECT_EQ(lex.at("city:ahausen"), "CL");
    EXPECT_EQ(lex.at("city:behausen"), "CAN");
    // A region without a code leaves its places to every region.
    EXPECT_EQ(lex.at("city:cehausen"), "CAN CL");
}

// After the UTF-8 byte order mark, columns are found by header name in any order, and extra
// columns such as LAT are ignored. A row with an empty place and a row too short to hold STATE are
// dropped, leaving two places.
TEST(PlaceLexicon, PostcodeTablesAreReadByColumnName) {
    std::istringstream in(
        "\xEF\xBB\xBFPLACE,POSTCODE,LAT,STATE\n"
        "Neustadt,91000,49.1,Bayern\n"
        ",91001,49.2,Bayern\n"
        "\"Kurz\",91002\n"
        "Bergdorf,39000,51.0,Sachsen-Anhalt\n");
    const auto places = read_postcode_places(in, "p.csv");
    ASSERT_TRUE(places) << places.error().message;
    ASSERT_EQ(places->size(), 2u);
    EXPECT_EQ((*places)[0].place, "Neustadt");
    EXPECT_EQ((*places)[0].postcode, "91000");
    EXPECT_EQ((*places)[1].state, "Sachsen-Anhalt");

    // A header without STATE is refused, and the message begins with the name passed in.
    std::istringstream bad("POSTCODE,PLACE\n1,A\n");
    const auto refused = read_postcode_places(bad, "p.csv");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "p.csv: header lacks POSTCODE, PLACE or STATE");
}

// Keys and alias values are lower-cased, with punctuation turned into single spaces ("a.d."
// becomes "a d") and ü folded to u while ß stays. Region codes are upper-cased with runs of space
// collapsed, in the order written ("rp  by" becomes "RP BY"), and markers are lower-cased.
TEST(PlaceLexicon, RulesFilesWriteEntriesInTheFormsTheEngineCompares) {
    const auto r = parse_rules_file(
        "[place_lexicon]\n"
        "city:Neustadt a.d. Weinstraße = rp  by\n"
        "state:Thüringen = th\n"
        "alias:NW = Neustadt a.d. Weinstraße\n"
        "regions = by rp th\n"
        "district_markers = Ortsteil OT\n"
        "street_markers = Straße Weg\n",
        "t.rules");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(as_map(*r), (Lexicon{{"city:neustadt a d weinstraße", "RP BY"},
                                   {"state:thuringen", "TH"},
                                   {"alias:nw", "neustadt a d weinstraße"},
                                   {"regions", "BY RP TH"},
                                   {"district_markers", "ortsteil ot"},
                                   {"street_markers", "straße weg"}}));
    // "..." leaves nothing of the name after the "city:" prefix, so the entry is refused with its
    // line number.
    const auto empty_name = parse_rules_file("[place_lexicon]\ncity:... = BY\n", "t.rules");
    ASSERT_FALSE(empty_name);
    EXPECT_EQ(empty_name.error().message, "t.rules:2: an entry without a key");
}

}  // namespace
}  // namespace tarnwik::build
