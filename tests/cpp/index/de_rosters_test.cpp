// The German postcode roster and blank-postcode display projection, built
// by open on German sheets and directly from hand-laid tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "de/de.hpp"
#include "index/index.hpp"
#include "sheet_fixture.hpp"

namespace tarnwik {

void PrintTo(const DePostcodeStreet& p, std::ostream* os) { *os << "(" << p.postcode << ", " << p.street << ")"; }

namespace {

using testing::patch_u32;
using testing::TempSheet;
using testing::write_or_die;

constexpr double kLat = 52.5, kLon = 13.4;
using Roster = std::vector<DePostcodeStreet>;

build::HouseSpec house(uint32_t number, std::string postcode = "") {
    return build::HouseSpec{number, "", kLat + number * 1e-5, kLon, std::move(postcode)};
}

build::StreetSpec street(std::string name, uint32_t commune, std::string postcode,
                         std::vector<build::HouseSpec> houses = {house(1)}) {
    return build::StreetSpec{std::move(name), commune, std::nullopt, std::nullopt, std::move(postcode),
                             std::move(houses)};
}

build::SheetSpec german(std::vector<build::StreetSpec> streets, uint8_t version = 7) {
    build::SheetSpec s;
    s.version = version;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes.push_back({"11000000", "Berlin", 10, kLat, kLon, {}});
    s.communes.push_back({"12054000", "Potsdam", 5, 52.4, 13.06, {}});
    s.communes.push_back({"11000001", "BERLIN", 1, kLat, kLon, {}});  // the same locality key as Berlin
    s.streets = std::move(streets);
    return s;
}

// Sets a u32 field of street record `id` in a written sheet.
void patch_street(std::string& file, uint32_t id, size_t field, uint32_t value) {
    auto t = parse_sections(ByteView(file));
    ASSERT_TRUE(t);
    patch_u32(file, (*t)[section::streets_meta].offset + uint64_t{id} * 36 + field, value);
}
constexpr size_t kPostcodeNum = 12, kPostcodeRef = 32;

struct Opened {
    std::unique_ptr<TempSheet> file;
    std::shared_ptr<const Index> idx;
    Roster roster() const { return Roster(idx->de_postcode_streets().begin(), idx->de_postcode_streets().end()); }
};

Opened open_bytes(const std::string& bytes) {
    Opened o{std::make_unique<TempSheet>(bytes), nullptr};
    auto idx = Index::open(o.file->path());
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().message);
    if (idx) o.idx = *idx;
    return o;
}

std::vector<uint32_t> ids(std::optional<std::span<const uint32_t>> run) {
    if (!run) return {};
    return std::vector<uint32_t>(run->begin(), run->end());
}

// ---------------------------------------------------------------------------
// The roster, built at open

TEST(DePostcodeRoster, OnlyFiveDigitPostcodesEnter) {
    std::string file = write_or_die(german({
        street("Hauptstraße", 0, "10115"),       // 0
        street("Lindenweg", 0, "1234"),          // 1: four digits, although its number is 1234
        street("Am Markt", 0, "",                // 2: houses in two postcodes and a "1A"
               {house(1, "10117"), house(2, "10115"), house(3, "1A")}),
        street("Gartenweg", 1, "14467"),         // 3
        street("Schulstraße", 1, "01067"),       // 4: leading zero
        street("Bergstraße", 0, "101150"),       // 5: six digits
        street("Ringweg", 0, "10115 "),          // 6: a trailing space
        street("Mühlenweg", 0, ""),              // 7: no postcode at all
        street("Dorfstraße", 0, ""),             // 8: number only, patched below
        street("Feldweg", 0, ""),                // 9: a number past five digits, patched below
        street("Wiesenweg", 0, "D1011"),         // 10
    }));
    patch_street(file, 8, kPostcodeNum, 1067);
    patch_street(file, 9, kPostcodeNum, 100000);
    Opened o = open_bytes(file);
    ASSERT_TRUE(o.idx);
    ASSERT_EQ(o.idx->street(1).postcode_num, 1234u);
    ASSERT_EQ(o.idx->street(2).postcode_ref, StreetRecord::kDictionaryMarker);
    EXPECT_EQ(o.roster(), (Roster{{1067, 4}, {1067, 8}, {10115, 0}, {10115, 2}, {10117, 2}, {14467, 3}}));
}

TEST(DePostcodeRoster, RangeLookupByPostcode) {
    Opened o = open_bytes(write_or_die(german({
        street("Hauptstraße", 0, "10117"),
        street("Lindenweg", 0, "10115"),
        street("Am Markt", 0, "10117"),
        street("Gartenweg", 1, "14467"),
    })));
    ASSERT_TRUE(o.idx);
    struct Case {
        uint32_t postcode;
        Roster want;
    };
    for (const Case& c : {Case{10117, {{10117, 0}, {10117, 2}}}, Case{10115, {{10115, 1}}},
                          Case{14467, {{14467, 3}}}, Case{10116, {}}, Case{0, {}}, Case{99999, {}}}) {
        auto r = o.idx->de_postcode_range(c.postcode);
        EXPECT_EQ(Roster(r.begin(), r.end()), c.want) << c.postcode;
    }
}

TEST(DePostcodeRoster, OnlySheetsWhoseCountryIsExactlyDe) {
    for (const char* country : {"de", "DE", "at", " de", ""}) {
        SCOPED_TRACE(country);
        build::SheetSpec s = german({street("Hauptstraße", 0, "10115"), street("Hauptstraße", 0, "")});
        s.meta = {{"country", country}};
        Opened o = open_bytes(write_or_die(s));
        ASSERT_TRUE(o.idx);
        const bool german = std::string_view(country) == "de";
        EXPECT_EQ(o.idx->de_postcode_streets().size(), german ? 1u : 0u);
        EXPECT_EQ(o.idx->de_blank_postcode_display().empty(), !german);
    }
    build::SheetSpec none = german({street("Hauptstraße", 0, "10115")});
    none.meta.clear();
    Opened o = open_bytes(write_or_die(none));
    ASSERT_TRUE(o.idx);
    EXPECT_TRUE(o.idx->de_postcode_streets().empty());
}

TEST(DePostcodeRoster, VersionSixHousePostcodesAddNothingAndThereIsNoProjection) {
    // Street 1's houses carry their own postcodes (the marker, patched in:
    // the version 6 writer gives the street its commonest postcode instead).
    std::string file = write_or_die(german(
        {
            street("Hauptstraße", 0, "10115"),
            street("Am Markt", 0, "", {house(1, "10117"), house(2, "10115")}),
            street("Hauptstraße", 0, ""),  // would share a run with street 0 on version 7
        },
        6));
    patch_street(file, 1, kPostcodeRef, StreetRecord::kDictionaryMarker);
    Opened o = open_bytes(file);
    ASSERT_TRUE(o.idx);
    EXPECT_EQ(o.roster(), (Roster{{10115, 0}}));
    EXPECT_TRUE(o.idx->de_blank_postcode_display().empty());
    EXPECT_FALSE(o.idx->de_blank_postcode_display().get("hauptstrasse", "berlin"));
}

// ---------------------------------------------------------------------------
// The projection, built at open

TEST(DeBlankPostcodeDisplay, StreetsUnderAPairWithABlankAndARosteredStreet) {
    Opened o = open_bytes(write_or_die(german({
        street("Hauptstraße", 0, "10115"),  // 0: in the roster
        street("Hauptstr.", 0, ""),         // 1: blank, same pair as 0
        street("Hauptstraße", 1, ""),       // 2: blank, but alone in Potsdam
        street("Lindenweg", 0, ""),         // 3: blank, no rostered street with its pair
        street("Lindenweg", 0, ""),         // 4
        street("HAUPTSTRASSE", 0, "1234"),  // 5: neither blank nor rostered: listed all the same
        street("Haupt-Straße", 0, ""),      // 6: "haupt strasse", another pair
        street("Hauptstraße", 2, "10117"),  // 7: commune BERLIN, the same locality key
        street("Gartenweg", 1, ""),         // 8: blank
        street("Gartenweg", 1, "",          // 9: in the roster through its houses only
               {house(1, "14467"), house(2, "14469")}),
        street("Lindenweg", 1, "14469"),    // 10: Lindenweg, but in Potsdam
    })));
    ASSERT_TRUE(o.idx);
    const DeBlankPostcodeDisplayProjection& p = o.idx->de_blank_postcode_display();
    struct Case {
        const char *street, *locality;
        std::vector<uint32_t> want;  // empty: no run
    };
    for (const Case& c : {
             Case{"hauptstrasse", "berlin", {0, 1, 5, 7}},
             Case{"gartenweg", "potsdam", {8, 9}},
             Case{"hauptstrasse", "potsdam", {}},
             Case{"lindenweg", "berlin", {}},
             Case{"lindenweg", "potsdam", {}},
             Case{"haupt strasse", "berlin", {}},
             Case{"Hauptstraße", "Berlin", {}},  // keys, not display names
         }) {
        SCOPED_TRACE(std::string(c.street) + " / " + c.locality);
        EXPECT_EQ(p.get(c.street, c.locality).has_value(), !c.want.empty());
        EXPECT_EQ(ids(p.get(c.street, c.locality)), c.want);
    }
    EXPECT_EQ(p.key_count(), 2u);
}

TEST(DeBlankPostcodeDisplay, NoBlankStreetNoProjection) {
    Opened o = open_bytes(write_or_die(german({
        street("Hauptstraße", 0, "10115"),
        street("Hauptstraße", 0, "1234"),  // same pair, but it has a postcode text
    })));
    ASSERT_TRUE(o.idx);
    EXPECT_TRUE(o.idx->de_blank_postcode_display().empty());
}

// ---------------------------------------------------------------------------
// Both builders on hand-laid tables (what open would refuse included)

// Sections laid out by hand: every street has one house record (five bytes)
// after an optional dictionary.
struct Tables {
    std::string streets_meta, communes_meta, houses, names = std::string(1, '\0');
    uint8_t version = 7;

    uint32_t text(const std::string& s) {
        const auto off = static_cast<uint32_t>(names.size());
        names.push_back(static_cast<char>(s.size()));
        names += s;
        return off;
    }
    void commune(const std::string& name) {
        communes_meta.append(8, '\0');
        put(communes_meta, text(name));
        put(communes_meta, 1);
    }
    // postcode_ref as given; a dictionary of `dict` entries when non-empty.
    void street(uint32_t name_off, uint32_t commune, uint32_t postcode_num, uint32_t postcode_ref,
                std::vector<uint32_t> dict = {}, uint32_t house_count = 1) {
        const uint64_t at = houses.size();
        if (!dict.empty()) {
            houses.push_back(static_cast<char>(dict.size()));
            for (uint32_t d : dict) put(houses, d);
        }
        houses.append(5, '\x01');
        put(streets_meta, 0), put(streets_meta, 0), put(streets_meta, commune), put(streets_meta, postcode_num);
        put(streets_meta, name_off);
        streets_meta.append(reinterpret_cast<const char*>(&at), 8);
        put(streets_meta, house_count), put(streets_meta, postcode_ref);
    }
    static void put(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
    DeRosterSource source() const {
        return {ByteView(streets_meta), ByteView(communes_meta), ByteView(houses), ByteView(names), version};
    }
};

TEST(DePostcodeRosterBuilder, AnUnreadableDictionaryFailsWithTheStreetsNumber) {
    struct Case {
        const char* what;
        void (*damage)(Tables&);  // to street 2, whose block starts at byte 10
        const char* message;      // empty: builds
    };
    auto build = [](Tables& t) {
        const uint32_t name = t.text("Am Markt"), pc1 = t.text("10115"), pc2 = t.text("10117");
        t.commune("Berlin");
        t.street(name, 0, 10115, t.text("10115"));
        t.street(name, 0, 0, 0);
        t.street(name, 0, 10115, StreetRecord::kDictionaryMarker, {pc1, pc2}, 2);
        t.street(name, 0, 0, 0);
    };
    const Case cases[] = {
        {"intact", [](Tables&) {}, ""},
        {"more entries than houses", [](Tables& t) { std::memcpy(&t.streets_meta[2 * 36 + 28], "\x01\0\0\0", 4); },
         "DE street 2 has an unreadable mixed-postcode dictionary"},
        {"no entries", [](Tables& t) { t.houses[10] = '\0'; }, "DE street 2 has an unreadable mixed-postcode dictionary"},
        {"a two-byte count past the house count", [](Tables& t) { t.houses[10] = '\x82'; },
         "DE street 2 has an unreadable mixed-postcode dictionary"},
        {"entries past the block end",
         [](Tables& t) {
             // The next street's block now starts inside the entries.
             const uint64_t cut = 10 + 1 + 4;
             std::memcpy(&t.streets_meta[3 * 36 + 20], &cut, 8);
         },
         "DE street 2 has an unreadable mixed-postcode dictionary"},
        {"block past the section",
         [](Tables& t) {
             t.streets_meta.resize(3 * 36);  // street 2 last: its block ends at the section end
             const uint64_t past = t.houses.size() + 1;
             std::memcpy(&t.streets_meta[2 * 36 + 20], &past, 8);
         },
         "DE street 2 has an unreadable mixed-postcode dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tables t;
        build(t);
        c.damage(t);
        auto roster = Index::build_de_postcode_streets(t.source());
        if (*c.message == '\0') {
            ASSERT_TRUE(roster) << roster.error().message;
            EXPECT_EQ(*roster, (Roster{{10115, 0}, {10115, 2}, {10117, 2}}));
        } else {
            ASSERT_FALSE(roster);
            EXPECT_EQ(roster.error().message, c.message);
        }
        // Before version 7 the marker is no dictionary, damaged or not.
        t.version = 6;
        auto v6 = Index::build_de_postcode_streets(t.source());
        ASSERT_TRUE(v6) << v6.error().message;
        EXPECT_EQ(*v6, (Roster{{10115, 0}}));
    }
}

TEST(DeBlankPostcodeDisplayBuilder, ARunStopsAt8193Streets) {
    for (uint32_t streets : {8193u, 8194u, 8200u}) {
        SCOPED_TRACE(streets);
        Tables t;
        t.commune("Berlin");
        const uint32_t name = t.text("Hauptstraße");
        t.street(name, 0, 0, t.text("10115"));  // the rostered one, first
        for (uint32_t i = 1; i < streets; ++i) t.street(name, 0, 0, 0);
        auto roster = Index::build_de_postcode_streets(t.source());
        ASSERT_TRUE(roster);
        auto p = Index::build_de_blank_postcode_display_streets(t.source(), *roster);
        ASSERT_TRUE(p) << p.error().message;
        const std::vector<uint32_t> run = ids(p->get("hauptstrasse", "berlin"));
        ASSERT_EQ(run.size(), 8193u);
        EXPECT_EQ(run.front(), 0u);
        EXPECT_EQ(run.back(), 8192u);  // the first streets, in order
    }
}

TEST(DeBlankPostcodeDisplayBuilder, AStreetLaterInTheTableStillOpensTheRun) {
    // The rostered street comes after the blank ones; a commune past the
    // table reads as a nameless locality and pairs with nothing else.
    Tables t;
    t.commune("Potsdam");
    const uint32_t name = t.text("Gartenweg");
    t.street(name, 0, 0, 0);
    t.street(name, 7, 0, 0);
    t.street(name, 0, 0, 0);
    t.street(name, 0, 14467, 0);
    auto roster = Index::build_de_postcode_streets(t.source());
    ASSERT_TRUE(roster);
    EXPECT_EQ(*roster, (Roster{{14467, 3}}));
    auto p = Index::build_de_blank_postcode_display_streets(t.source(), *roster);
    ASSERT_TRUE(p);
    EXPECT_EQ(ids(p->get("gartenweg", "potsdam")), (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_FALSE(p->get("gartenweg", ""));
    EXPECT_EQ(p->key_count(), 1u);
}

}  // namespace
}  // namespace tarnwik
