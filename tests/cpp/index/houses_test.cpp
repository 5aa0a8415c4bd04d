/*
 * Tests how a street's house block is read and searched: find_house choosing an exact,
 * same-number, interpolated or nearest house; HouseWalk decoding records and stopping at damage;
 * postcode text and numeric-prefix rules; the memoised exact-house postcode tests; haversine
 * distance; and street bounding boxes read from many threads. Each sheet is described by a spec,
 * written to a temporary file and opened with Index::open. Damage tests instead write the sheet,
 * find the houses and streets_meta sections with parse_sections, patch bytes at absolute offsets
 * and only then open it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "index/container.hpp"
#include "index/index.hpp"
#include "sheet_fixture.hpp"

namespace tarnwik {
namespace {

using testing::patch_u32;
using testing::TempSheet;
using testing::write_or_die;

// Every house differs from this point in latitude only, so expected positions are kLat plus an
// offset and the longitude stays kLon.
constexpr double kLat = 50.0, kLon = 8.0;

// A house at kLat + dlat, kLon.
build::HouseSpec house(uint32_t number, double dlat, std::string suffix = "", std::string postcode = "") {
    // An empty suffix or postcode means the house has none.
    return build::HouseSpec{number, std::move(suffix), kLat + dlat, kLon, std::move(postcode)};
}

// Street i of the result is the i-th inner vector, named "Street i", in commune 0, with no
// postcode text of its own; the extra suffix street is appended after them, so the sheet holds
// streets.size() + 1 streets.
build::SheetSpec spec_of(std::vector<std::vector<build::HouseSpec>> streets, uint8_t version = 7) {
    build::SheetSpec s;
    s.version = version;
    s.communes.push_back({"1", "Testburg", 1, kLat, kLon, {}});
    for (size_t i = 0; i < streets.size(); ++i) {
        build::StreetSpec st{"Street " + std::to_string(i), 0, kLat, kLon, "", std::move(streets[i])};
        s.streets.push_back(std::move(st));
    }
    // Every suffix a test asks for exists, whatever the streets hold:
    // "a" = 1, "b" = 2.
    s.streets.push_back({"Suffixes", 0, kLat, kLon, "", {house(1, 0, "a"), house(1, 0, "b")}});
    return s;
}

// The temporary file is held next to the index so the sheet's path stays in place for as long as
// the test uses it.
struct Opened {
    std::unique_ptr<TempSheet> file;
    std::shared_ptr<const Index> idx;
};

// EXPECT rather than ASSERT: a failed open is reported and an Opened with a null index is
// returned, which callers check with ASSERT_TRUE(o.idx).
Opened open_bytes(const std::string& bytes) {
    Opened o{std::make_unique<TempSheet>(bytes), nullptr};
    auto idx = Index::open(o.file->path());
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().message);
    if (idx) o.idx = *idx;
    return o;
}

Opened open_spec(const build::SheetSpec& spec) { return open_bytes(write_or_die(spec)); }

// Suffix 0 means no suffix; an absent postcode is passed as a false flag with value 0.
std::optional<FoundHouse> find(const Index& x, uint32_t street, uint32_t number, uint32_t suffix = 0,
                               std::optional<uint32_t> postcode = std::nullopt) {
    return x.find_house(street, x.street(street), number, suffix, postcode.has_value(), postcode.value_or(0));
}

// Turns the kind into text so a failed EXPECT_STREQ prints the kind's name; "?" covers a value
// outside the enum.
const char* kind_name(HouseMatchKind k) {
    switch (k) {
        case HouseMatchKind::nearest: return "nearest";
        case HouseMatchKind::same_number: return "same_number";
        case HouseMatchKind::exact: return "exact";
        case HouseMatchKind::interpolated: return "interpolated";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// find_house: exact, same number, interpolation, nearest

struct PlacementCase {
    // Each case gives one street's houses, the number and suffix asked for, and the kind, number,
    // suffix and latitude offset the lookup must return.
    const char* what;
    std::vector<build::HouseSpec> houses;
    uint32_t number, suffix;
    HouseMatchKind kind;
    uint32_t want_number, want_suffix;
    double want_dlat;  // expected latitude - kLat
};

TEST(FindHouse, PlacesTheRequestedHouse) {
    using K = HouseMatchKind;
    // Interpolated latitudes follow lower + t × (upper − lower) with t = (number − lower number) /
    // (upper number − lower number); for example 5 between house 3 at 0.0002 and house 7 at 0.0010
    // gives t = 2/4 and 0.0006. A gap of 12 numbers between the neighbours still interpolates
    // while 13 falls back to the nearer number.
    const std::vector<PlacementCase> cases = {
        {"exact", {house(2, 0.0001), house(4, 0.0002), house(6, 0.0003)}, 4, 0, K::exact, 4, 0, 0.0002},
        {"walk stops at 6, no odd house: halfway between 4 and 6",
         {house(2, 0.0001), house(4, 0.0002), house(6, 0.0004)}, 5, 0, K::interpolated, 5, 0, 0.0003},
        {"continues past 6 to 7, interpolates 3..7",
         {house(1, 0.0000), house(3, 0.0002), house(4, 0.0003), house(6, 0.0005), house(7, 0.0010)}, 5, 0,
         K::interpolated, 5, 0, 0.0006},
        {"odd house between even ones is passed: 2..8 at t = 1/3",
         {house(2, 0.0000), house(5, 0.0001), house(8, 0.0006)}, 4, 0, K::interpolated, 4, 0, 0.0002},
        {"no lower house of the parity: last lower and first higher",
         {house(3, 0.0000), house(5, 0.0003), house(8, 0.0006)}, 6, 0, K::interpolated, 6, 0, 0.0004},
        {"block ends without a higher house of the parity: 2..7 at t = 2/5",
         {house(2, 0.0000), house(7, 0.0005), house(9, 0.0009)}, 4, 0, K::interpolated, 4, 0, 0.0002},
        {"a gap of 12 numbers still interpolates", {house(2, 0.0000), house(14, 0.0012)}, 8, 0, K::interpolated, 8,
         0, 0.0006},
        {"a gap of 13 numbers does not: the nearer number, 2 (6 against 7)",
         {house(2, 0.0000), house(15, 0.0013)}, 8, 0, K::nearest, 2, 0, 0.0000},
        {"a gap of 16 returns the nearer number", {house(2, 0.0000), house(4, 0.0001), house(20, 0.0005)}, 10, 0,
         K::nearest, 4, 0, 0.0001},
        {"houses 1 km apart, tie goes to the lower", {house(8, 0.0), house(12, 0.009)}, 10, 0, K::nearest, 8, 0,
         0.0},
        {"houses 1 km apart, the nearer number wins", {house(8, 0.0), house(11, 0.009)}, 10, 0, K::nearest, 11, 0,
         0.009},
        {"exact suffix", {house(12, 0.0001), house(12, 0.0002, "a")}, 12, 1, K::exact, 12, 1, 0.0002},
        {"other suffix of the same number", {house(12, 0.0001), house(12, 0.0002, "a")}, 12, 2, K::same_number, 12,
         0, 0.0001},
        {"same number beats interpolation", {house(10, 0.0001), house(12, 0.0002, "a"), house(14, 0.0003)}, 12, 0,
         K::same_number, 12, 1, 0.0002},
        {"below every house", {house(10, 0.0001), house(12, 0.0002)}, 3, 0, K::nearest, 10, 0, 0.0001},
        {"above every house", {house(10, 0.0001), house(12, 0.0002)}, 30, 0, K::nearest, 12, 0, 0.0002},
        {"a single house of another number", {house(7, 0.0001)}, 8, 0, K::nearest, 7, 0, 0.0001},
    };
    // Each case opens its own one-street sheet and always asks for street 0.
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o = open_spec(spec_of({c.houses}));
        ASSERT_TRUE(o.idx);
        auto f = find(*o.idx, 0, c.number, c.suffix);
        ASSERT_TRUE(f);
        EXPECT_STREQ(kind_name(f->kind), kind_name(c.kind));
        EXPECT_EQ(f->number, c.want_number);
        EXPECT_EQ(f->suffix_id, c.want_suffix);
        EXPECT_NEAR(f->pos.lat, kLat + c.want_dlat, 1e-9);
        EXPECT_NEAR(f->pos.lon, kLon, 1e-9);
    }
}

// The two sheets differ only in how far house 6 lies from house 4, on either side of the 300 m
// limit.
TEST(FindHouse, InterpolationNeedsNeighboursCloserThan300Metres) {
    // 0.0027 degrees of latitude is about 300.2 m; 0.0026 about 289 m.
    Opened far = open_spec(spec_of({{house(4, 0.0), house(6, 0.0027)}}));
    Opened near = open_spec(spec_of({{house(4, 0.0), house(6, 0.0026)}}));
    auto f = find(*far.idx, 0, 5);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, HouseMatchKind::nearest);
    EXPECT_EQ(f->number, 4u);  // tie of 1 and 1
    auto g = find(*near.idx, 0, 5);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind, HouseMatchKind::interpolated);
    // Halfway between 0 and 0.0026, as 5 is halfway between 4 and 6.
    EXPECT_NEAR(g->pos.lat, kLat + 0.0013, 1e-9);
}

TEST(FindHouse, InterpolatedPostcodeOnlyWhenBothNeighboursShareIt) {
    // Two postcodes on one street give it a dictionary.
    Opened o = open_spec(spec_of({{house(2, 0.0, "", "10115"), house(4, 0.0001, "", "10115"),
                                   house(6, 0.0002, "", "10117")}}));
    const Index& x = *o.idx;
    ASSERT_EQ(x.street(0).postcode_ref, StreetRecord::kDictionaryMarker);
    auto same = find(x, 0, 3);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->kind, HouseMatchKind::interpolated);
    // Houses 2 and 4 are both in 10115, so interpolated house 3 takes that postcode's pool offset.
    EXPECT_EQ(x.name(same->postcode_off), "10115");
    auto mixed = find(x, 0, 5);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->kind, HouseMatchKind::interpolated);
    // House 5 lies between 4 in 10115 and 6 in 10117; mixed neighbours give offset 0, no postcode.
    EXPECT_EQ(mixed->postcode_off, 0u);
}

TEST(FindHouse, PostcodeChoosesAmongExactHouses) {
    // Two records of house 5, in two postcodes (block order as listed).
    Opened o = open_spec(spec_of({{house(5, 0.0001, "", "10115"), house(5, 0.0002, "", "10117"),
                                   house(7, 0.0003, "", "10117")}}));
    const Index& x = *o.idx;
    struct Case {
        std::optional<uint32_t> postcode;
        double dlat;
        const char* postcode_text;
    };
    // Without a postcode, or with one no house 5 has (10119), the first house 5 in block order is
    // returned, still as exact.
    for (const Case& c : {Case{std::nullopt, 0.0001, "10115"}, Case{10117, 0.0002, "10117"},
                          Case{10115, 0.0001, "10115"}, Case{10119, 0.0001, "10115"}}) {
        SCOPED_TRACE(c.postcode.value_or(0));
        auto f = find(x, 0, 5, 0, c.postcode);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, HouseMatchKind::exact);
        EXPECT_NEAR(f->pos.lat, kLat + c.dlat, 1e-9);
        EXPECT_EQ(x.postcode_for_house(x.street(0), f->postcode_off), c.postcode_text);
    }
}

TEST(FindHouse, PostcodeOfAStreetWithoutDictionaryIsItsNumericPostcode) {
    build::SheetSpec s = spec_of({{house(5, 0.0001), house(5, 0.0002, "a")}});
    // The text keeps its leading zero, while postcode_num stores 1067 and postcode_for_house pads
    // it back to five digits.
    s.streets[0].postcode = "01067";
    Opened o = open_spec(s);
    const Index& x = *o.idx;
    EXPECT_EQ(x.street(0).postcode_num, 1067u);
    auto f = find(x, 0, 5, 0, 1067);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, HouseMatchKind::exact);
    // The wrong postcode still places the only exact house.
    auto g = find(x, 0, 5, 1, 1068);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind, HouseMatchKind::exact);
    EXPECT_NEAR(g->pos.lat, kLat + 0.0002, 1e-9);
    EXPECT_EQ(x.postcode_for_house(x.street(0), g->postcode_off), "01067");
}

TEST(FindHouse, NoBlockNoHouse) {
    Opened o = open_spec(spec_of({{house(5, 0.0)}}));
    const Index& x = *o.idx;
    EXPECT_FALSE(x.find_house(99, x.street(0), 5, 0, false, 0));  // id past the table
    // A copy of the street record is altered, so the walk can be probed without touching the
    // sheet's bytes.
    StreetRecord r = x.street(0);
    r.house_count = 0;
    EXPECT_FALSE(x.find_house(0, r, 5, 0, false, 0));
    r = x.street(0);
    r.houses_off = x.street(1).houses_off;  // empty block
    EXPECT_FALSE(x.find_house(0, r, 5, 0, false, 0));
}

// ---------------------------------------------------------------------------
// Damaged blocks

struct SheetBytes {
    // The sheet's bytes together with where its houses and streets_meta sections lie, so tests can
    // patch at absolute file offsets.
    std::string file;
    SectionSlot houses, streets;
};

SheetBytes bytes_of(const build::SheetSpec& spec) {
    SheetBytes b{write_or_die(spec), {}, {}};
    auto t = parse_sections(ByteView(b.file));
    EXPECT_TRUE(t);
    b.houses = (*t)[section::houses];
    b.streets = (*t)[section::streets_meta];
    return b;
}

TEST(FindHouse, ADamagedRecordLosesTheLookupEvenAfterAMatch) {
    // Street 0: houses 2, 4, 6; street 1 follows in the section. Setting the
    // continuation bit on the last byte of street 0's block makes its last
    // varint run into the block end.
    SheetBytes b = bytes_of(spec_of({{house(2, 0.0), house(4, 0.0001), house(6, 0.0002)}, {house(3, 0.0)}}));
    uint64_t next_off;
    // Street records are 36 bytes, with the 8-byte houses offset at byte 20; street 1's offset is
    // where street 0's block ends.
    std::memcpy(&next_off, &b.file[b.streets.offset + 36 + 20], 8);
    // next_off is relative to the houses section, so this is the last byte of street 0's block.
    b.file[b.houses.offset + next_off - 1] |= static_cast<char>(0x80);
    Opened o = open_bytes(b.file);
    const Index& x = *o.idx;
    // Interpolating 5 or finding the nearest to 7 needs the walk to reach the end of the block,
    // which now fails.
    EXPECT_FALSE(find(x, 0, 5));  // houses 4 and 6 were seen, the walk did not finish
    EXPECT_FALSE(find(x, 0, 7));
    auto exact = find(x, 0, 2);  // returned before the damage is reached
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->kind, HouseMatchKind::exact);
    auto other = find(x, 1, 3);  // the next street is untouched
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, HouseMatchKind::exact);
}

TEST(FindHouse, OutOfRangeCoordinatesEndTheWalk) {
    // The street's reference point just below the pole: house 4, 0.0002
    // degrees north of it, lies past 90 degrees.
    build::SheetSpec s = spec_of({{house(2, 0.0), house(4, 0.0003)}});
    s.streets[0].lat = kLat + 0.0001;
    SheetBytes b = bytes_of(s);
    // Latitudes are stored in units of 1e-7 degrees at byte 0 of the street record, so this puts
    // the street's point at 89.9999.
    const int32_t lat = 900000000 - 1000;  // 0.0001 degrees below the pole
    std::memcpy(&b.file[b.streets.offset + 0], &lat, 4);
    Opened o = open_bytes(b.file);
    const Index& x = *o.idx;
    // House 3 would need house 4 as its upper neighbour, but decoding house 4 lands past 90
    // degrees.
    EXPECT_FALSE(find(x, 0, 3));
    auto first = find(x, 0, 2);
    ASSERT_TRUE(first);
    // House 2 was written 0.0001 below the street's point, so it now decodes at 89.9999 − 0.0001.
    EXPECT_NEAR(first->pos.lat, 89.9998, 1e-9);
}

TEST(HouseWalk, DecodesEveryRecordAndStopsAtDamage) {
    SheetBytes b = bytes_of(spec_of({{house(2, 0.0001, "", "10115"), house(2, -0.0001, "a", "10117"),
                                      house(40, 0.0002)}}));
    Opened o = open_bytes(b.file);
    const Index& x = *o.idx;
    // The first two records share number 2 but differ in suffix, postcode and direction from the
    // point, so each decoded field can be checked.
    HouseWalk w = x.walk_houses(0, x.street(0));
    std::vector<HouseRecord> got;
    for (HouseRecord h; w.next(h);) got.push_back(h);
    EXPECT_FALSE(w.failed());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].number, 2u);
    EXPECT_EQ(got[1].number, 2u);
    EXPECT_EQ(got[1].suffix_id, 1u);
    EXPECT_EQ(got[2].number, 40u);
    // 50.0001 degrees in 1e-7 units; the next record is 0.0001 below, 499999000.
    EXPECT_EQ(got[0].lat_e7, 500001000);
    EXPECT_EQ(got[1].lat_e7, 499999000);
    EXPECT_EQ(x.name(got[0].postcode_off), "10115");
    EXPECT_EQ(x.name(got[1].postcode_off), "10117");
    EXPECT_EQ(got[2].postcode_off, 0u);  // slot 0: no postcode

    // A house count larger than the block holds: the walk fails after the
    // records that are there.
    StreetRecord r = x.street(0);
    // One more than the three records the block holds.
    r.house_count = 4;
    HouseWalk w2 = x.walk_houses(0, r);
    size_t n = 0;
    for (HouseRecord h; w2.next(h);) ++n;
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(w2.failed());
}

TEST(HouseWalk, NumberOverflowEndsTheWalk) {
    // The first house sits on the street's point, so its record is the
    // number (5 varint bytes for numbers past 2^28), then three zero bytes;
    // the second record starts with the number delta, here 1.
    SheetBytes b = bytes_of(spec_of({{house(4000000000u, 0.0), house(4000000001u, 0.0001)}}));
    // Offsets below are relative to the block's first byte, which is the first byte of the houses
    // section because street 0 comes first.
    const size_t block = b.houses.offset;
    ASSERT_EQ(static_cast<uint8_t>(b.file[block + 8]), 1u);
    const uint32_t top = 0xFFFFFFFFu - 100;
    std::string first;
    // Encodes top as a varint, seven bits at a time with the low bits first and 0x80 on every byte
    // but the last; a value above 2^28 takes five bytes, the same width as the number it replaces.
    for (uint64_t v = top;; v >>= 7) {
        if (v < 0x80) {
            first.push_back(static_cast<char>(v));
            break;
        }
        first.push_back(static_cast<char>((v & 0x7F) | 0x80));
    }
    ASSERT_EQ(first.size(), 5u);
    // Only the five number bytes are replaced, so the three zero bytes and the second record's
    // delta stay where they were.
    b.file.replace(block, 5, first);
    b.file[block + 8] = 0x7F;  // top + 127 > 2^32 - 1
    Opened o = open_bytes(b.file);
    const Index& x = *o.idx;
    HouseWalk w = x.walk_houses(0, x.street(0));
    HouseRecord h;
    ASSERT_TRUE(w.next(h));
    EXPECT_EQ(h.number, top);
    EXPECT_FALSE(w.next(h));
    EXPECT_TRUE(w.failed());
    // Reaching 0xFFFFFFFF needs the second record, whose number would overflow.
    EXPECT_FALSE(find(x, 0, 0xFFFFFFFFu));
    // A lookup that stops before the damage is unaffected.
    auto below = find(x, 0, 5);
    ASSERT_TRUE(below);
    // House 5 lies below every house, so the first record, number top, is the one returned.
    EXPECT_EQ(below->number, top);
}

TEST(HouseWalk, VersionSixHasNoDictionaryEvenWithTheMarker) {
    build::SheetSpec s = spec_of({{house(5, 0.0001, "", "10115"), house(7, 0.0002, "", "10117")}}, 6);
    SheetBytes b = bytes_of(s);
    // Byte 32 of street 0's record is its postcode_ref; on version 6 the marker there does not
    // make the block start with a dictionary.
    patch_u32(b.file, b.streets.offset + 32, StreetRecord::kDictionaryMarker);
    Opened o = open_bytes(b.file);
    const Index& x = *o.idx;
    const StreetRecord r = x.street(0);
    auto f = find(x, 0, 7);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, HouseMatchKind::exact);
    // With no dictionary read, the house carries no postcode offset and the marker gives no street
    // text either.
    EXPECT_EQ(x.postcode_for_house(r, f->postcode_off), "");
    PostcodeMemo memo;
    EXPECT_FALSE(x.exact_house_postcode_candidate_cached(memo, 0, r, 7, 0, 10117));
}

// ---------------------------------------------------------------------------
// Postcodes

TEST(Postcodes, PostcodeForHouse) {
    Opened o = open_spec(spec_of({{house(5, 0.0, "", "10115"), house(7, 0.0001, "", "10117")}}));
    const Index& x = *o.idx;
    const StreetRecord dict_street = x.street(0);
    HouseWalk w = x.walk_houses(0, dict_street);
    HouseRecord h;
    ASSERT_TRUE(w.next(h));
    // Street 0 has a dictionary, so its first house's offset points at the 10115 text in the pool.
    const uint32_t off_10115 = h.postcode_off;

    // A hand-made record shows the order of the rules: a readable text ref wins, otherwise the
    // number is padded to at least five digits, and zero gives an empty string; under the marker
    // only the house's own offset counts.
    StreetRecord r{};
    r.postcode_ref = 0;
    r.postcode_num = 1067;
    EXPECT_EQ(x.postcode_for_house(r, off_10115), "01067");  // the house's own offset is ignored
    r.postcode_num = 1234567;
    EXPECT_EQ(x.postcode_for_house(r, 0), "1234567");
    r.postcode_num = 0;
    EXPECT_EQ(x.postcode_for_house(r, 0), "");
    r.postcode_ref = off_10115;
    r.postcode_num = 99;
    EXPECT_EQ(x.postcode_for_house(r, 0), "10115");  // the text wins over the number
    r.postcode_ref = 1u << 30;                       // unreadable: fall back to the number
    EXPECT_EQ(x.postcode_for_house(r, 0), "00099");
    r.postcode_ref = StreetRecord::kDictionaryMarker;
    EXPECT_EQ(x.postcode_for_house(r, off_10115), "10115");
    EXPECT_EQ(x.postcode_for_house(r, 0), "");
    EXPECT_EQ(x.postcode_for_house(r, 1u << 30), "");
}

TEST(Postcodes, NumericPrefix) {
    struct Case {
        const char* text;
        std::optional<uint32_t> want;
    };
    // Leading decimal digits are read as a uint32 and anything after them is ignored; no leading
    // digit, a sign, or a value past 4294967295 gives no number.
    for (const Case& c : {Case{"75001 PARIS", 75001}, Case{"A123", std::nullopt}, Case{"99999999999", std::nullopt},
                          Case{"4294967295", 4294967295u}, Case{"4294967296", std::nullopt}, Case{"", std::nullopt},
                          Case{"01067", 1067}, Case{"0", 0}, Case{"12a", 12}, Case{"+123", std::nullopt}}) {
        EXPECT_EQ(postcode_numeric_prefix(c.text), c.want) << c.text;
    }
}

TEST(Postcodes, ExactHouseCandidateTest) {
    // Street 0 has a dictionary, with houses 7 and 9 in 10117 and house 5 in 10115; street 1 has
    // no postcode at all.
    Opened o = open_spec(spec_of({
        {house(5, 0.0, "", "10115"), house(7, 0.0001, "", "10117"), house(9, 0.0002, "", "10117")},
        {house(3, 0.0)},
    }));
    const Index& x = *o.idx;
    // A second sheet whose one street has the postcode text 01067 and so no dictionary.
    build::SheetSpec plain = spec_of({{house(3, 0.0)}});
    plain.streets[0].postcode = "01067";
    Opened p = open_spec(plain);

    PostcodeMemo memo;
    const StreetRecord r = x.street(0);
    EXPECT_TRUE(x.exact_house_postcode_candidate_cached(memo, 0, r, 7, 0, 10117));
    EXPECT_FALSE(x.exact_house_postcode_candidate_cached(memo, 0, r, 5, 0, 10117));  // house 5 is in 10115
    EXPECT_FALSE(x.exact_house_postcode_candidate_cached(memo, 0, r, 8, 0, 10117));  // interpolated, not exact
    EXPECT_FALSE(x.exact_house_postcode_candidate_cached(memo, 0, r, 7, 0, 10119));  // not in the dictionary
    EXPECT_FALSE(x.exact_house_postcode_candidate_cached(memo, 1, x.street(1), 3, 0, 0));  // no postcode at all
    // A street with a postcode of its own (or none) is told apart without
    // the memo; those with a dictionary are remembered.
    EXPECT_EQ(memo.size(), 4u);
    EXPECT_FALSE(memo.contains(PostcodeMemoKey{1, 3, 0, 0}));
    EXPECT_EQ(memo.at(PostcodeMemoKey{0, 7, 0, 10117}), true);
    EXPECT_EQ(memo.at(PostcodeMemoKey{0, 5, 0, 10117}), false);

    // A stored answer is returned as it is.
    memo[PostcodeMemoKey{0, 5, 0, 10117}] = true;
    EXPECT_TRUE(x.exact_house_postcode_candidate_cached(memo, 0, r, 5, 0, 10117));

    PostcodeMemo m2;
    // The house asked for and every number in the list must each be an exact house in the
    // postcode: 7 and 9 are both in 10117, but 5 is not.
    EXPECT_TRUE(x.exact_house_postcode_set_candidate_cached(m2, 0, r, 7, 0, std::vector<uint32_t>{9}, 10117));
    EXPECT_FALSE(x.exact_house_postcode_set_candidate_cached(m2, 0, r, 7, 0, std::vector<uint32_t>{5, 9}, 10117));
    // Stops at the first false: 9 after 5 is not asked.
    PostcodeMemo m3;
    EXPECT_FALSE(x.exact_house_postcode_set_candidate_cached(m3, 0, r, 7, 0, std::vector<uint32_t>{5, 9}, 10117));
    EXPECT_FALSE(m3.contains(PostcodeMemoKey{0, 9, 0, 10117}));

    // Without a dictionary: the street's numeric postcode, leading zero and all.
    PostcodeMemo m4;
    const Index& y = *p.idx;
    EXPECT_TRUE(y.exact_house_postcode_candidate_cached(m4, 0, y.street(0), 3, 0, 1067));
    EXPECT_FALSE(y.exact_house_postcode_candidate_cached(m4, 0, y.street(0), 3, 0, 1068));
    // There is no house 4, so the lookup only finds a nearest house, which does not count.
    EXPECT_FALSE(y.exact_house_postcode_candidate_cached(m4, 0, y.street(0), 4, 0, 1067));  // nearest only
}

TEST(DistKm, Haversine) {
    EXPECT_EQ(Index::dist_km(50.1, 8.2, 50.1, 8.2), 0.0);
    // One degree along the equator or a meridian is about 111.19 km, which follows from the 6371
    // km radius implied by the 12742 km diameter below.
    EXPECT_NEAR(Index::dist_km(0, 0, 0, 1), 111.19, 0.005);
    EXPECT_NEAR(Index::dist_km(0, 0, 1, 0), 111.19, 0.005);
    // 12742 × π / 2 is about 20015 km, half of the circumference.
    EXPECT_NEAR(Index::dist_km(0, 0, 0, 180), 12742 * M_PI / 2, 1e-6);  // half the circumference
    EXPECT_DOUBLE_EQ(Index::dist_km(52.5, 13.4, 48.1, 11.6), Index::dist_km(48.1, 11.6, 52.5, 13.4));
}

TEST(StreetBoxes, EachStreetsHousesWorkedOutOnceWhateverTheThreads) {
    std::vector<std::vector<build::HouseSpec>> streets;
    // Street i's houses sit near kLat + 0.001 × i, with house 5 always 0.0001 below and house 3 up
    // to 0.0012 above depending on i % 7, so every street gets its own box.
    for (int i = 0; i < 200; ++i)
        streets.push_back({house(1, 0.001 * i), house(3, 0.001 * i + 0.0002 * (i % 7)), house(5, 0.001 * i - 0.0001)});
    Opened o = open_spec(spec_of(streets));
    const Index& x = *o.idx;
    // Boxes are kept in 1e-7 degree integers; rounding the expected degrees the same way lets them
    // be compared exactly.
    const auto e7 = [](double deg) { return static_cast<int32_t>(std::lround(deg * 1e7)); };

    // Eight threads ask for every box at once, each in its own order.
    const StreetBoxes& boxes = x.street_boxes();
    // The count includes the extra suffix street, 201 in all; only the first 200 are checked
    // below.
    ASSERT_EQ(boxes.size(), x.street_count());
    std::vector<std::vector<StreetBox>> seen(8, std::vector<StreetBox>(boxes.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < boxes.size(); ++k) {
                // Each thread starts 37 ids further along, and odd threads walk the ids backwards,
                // so the same boxes are asked for at once in different orders.
                const size_t at = (k + t * 37) % boxes.size();
                const uint32_t id = static_cast<uint32_t>(t % 2 ? boxes.size() - 1 - at : at);
                seen[t][id] = x.street_boxes().get(id);
            }
        });
    for (std::thread& t : threads) t.join();

    for (uint32_t id = 0; id < 200; ++id) {
        const StreetBox b = boxes.get(id);
        // When i % 7 is 0, house 3 shares house 1's latitude, and the formula for the maximum
        // gives kLat + 0.001 × i, as it should.
        EXPECT_EQ(b.min_lat, e7(kLat + 0.001 * id - 0.0001)) << id;
        EXPECT_EQ(b.max_lat, e7(kLat + 0.001 * id + 0.0002 * (id % 7))) << id;
        EXPECT_EQ(b.min_lon, e7(kLon));
        EXPECT_EQ(b.max_lon, e7(kLon));
        // Every thread must have seen the same box as a single-threaded read.
        for (const auto& got : seen) {
            EXPECT_EQ(got[id].min_lat, b.min_lat);
            EXPECT_EQ(got[id].max_lat, b.max_lat);
        }
    }
}

}  // namespace
}  // namespace tarnwik
