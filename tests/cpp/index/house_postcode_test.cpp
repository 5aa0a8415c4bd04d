// A house's postcode offset of 0 means "no postcode", also on a sheet whose
// string pool starts with a postcode text (the pool's first string is an
// ordinary string; only the house field gives 0 its meaning).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "index/index.hpp"
#include "sheet_fixture.hpp"

namespace tarnwik {
namespace {

using testing::TempSheet;
using testing::with_pool_lead;
using testing::write_or_die;

constexpr double kLat = 52.5, kLon = 13.4;

build::HouseSpec house(uint32_t number, double dlat, std::string postcode = "") {
    return build::HouseSpec{number, "", kLat + dlat, kLon, std::move(postcode)};
}

// Street 0 holds house 5 twice, first without a postcode, then in 10115,
// and house 7 in 10117, so that it gets a house-postcode dictionary. Street
// 1 holds house 9 without a postcode next to house 11 in 10115 and 13 in
// 10117.
build::SheetSpec two_streets() {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes.push_back({"11000000", "Berlin", 10, kLat, kLon, {}});
    s.streets.push_back({"Chausseestraße", 0, kLat, kLon, "",
                         {house(5, 0.0001), house(5, 0.0002, "10115"), house(7, 0.0003, "10117")}});
    s.streets.push_back({"Invalidenstraße", 0, kLat, kLon, "",
                         {house(9, 0.0001), house(11, 0.0002, "10115"), house(13, 0.0003, "10117")}});
    return s;
}

struct Opened {
    std::unique_ptr<TempSheet> file;
    std::shared_ptr<const Index> idx;
};

Opened open_spec(const build::SheetSpec& spec) {
    Opened o{std::make_unique<TempSheet>(write_or_die(spec)), nullptr};
    auto idx = Index::open(o.file->path());
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().message);
    if (idx) o.idx = *idx;
    return o;
}

TEST(HousePostcodeOffsetZero, FindHouseDoesNotTakeThePoolsFirstStringForAPostcode) {
    Opened o = open_spec(with_pool_lead(two_streets(), "10115"));
    ASSERT_TRUE(o.idx);
    const Index& x = *o.idx;
    const StreetRecord r = x.street(0);
    // The premise: offset 0 holds 10115, and the first house record (house 5
    // without a postcode) has offset 0.
    ASSERT_EQ(x.name(0), "10115");
    ASSERT_EQ(r.postcode_ref, StreetRecord::kDictionaryMarker);
    HouseRecord first;
    HouseWalk w = x.walk_houses(0, r);
    ASSERT_TRUE(w.next(first));
    ASSERT_EQ(first.number, 5u);
    ASSERT_EQ(first.postcode_off, 0u);

    struct Case {
        std::optional<uint32_t> postcode;
        double dlat;          // which house 5 is placed
        const char* postcode_text;
    };
    for (const Case& c : {
             Case{10115, 0.0002, "10115"},  // the second record: the first has no postcode
             Case{std::nullopt, 0.0001, ""},
             Case{10117, 0.0001, ""},  // no house 5 in 10117: the first exact one
         }) {
        SCOPED_TRACE(c.postcode.value_or(0));
        auto f = x.find_house(0, r, 5, 0, c.postcode.has_value(), c.postcode.value_or(0));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, HouseMatchKind::exact);
        EXPECT_NEAR(f->pos.lat, kLat + c.dlat, 1e-9);
        EXPECT_EQ(x.postcode_for_house(r, f->postcode_off), c.postcode_text);
    }
}

TEST(HousePostcodeOffsetZero, ExactHouseTestAndItsMemo) {
    Opened o = open_spec(with_pool_lead(two_streets(), "10115"));
    ASSERT_TRUE(o.idx);
    const Index& x = *o.idx;
    struct Case {
        uint32_t street, number, postcode;
        bool want;
    };
    PostcodeMemo memo;
    for (const Case& c : {
             Case{0, 5, 10115, true},   // the second house 5 is in 10115
             Case{0, 5, 10117, false},  // neither house 5 is
             Case{1, 9, 10115, false},  // house 9 has no postcode
             Case{1, 11, 10115, true},
         }) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<uint32_t>{c.street, c.number, c.postcode}));
        EXPECT_EQ(x.exact_house_postcode_candidate_cached(memo, c.street, x.street(c.street), c.number, 0, c.postcode),
                  c.want);
        auto stored = memo.find(PostcodeMemoKey{c.street, c.number, 0, c.postcode});
        ASSERT_NE(stored, memo.end());
        EXPECT_EQ(stored->second, c.want);
    }
    PostcodeMemo set_memo;
    EXPECT_FALSE(x.exact_house_postcode_set_candidate_cached(set_memo, 1, x.street(1), 11, 0,
                                                             std::vector<uint32_t>{9}, 10115));
}

TEST(HousePostcodeOffsetZero, ADictionaryEntryAtOffsetZeroIsNoHousesPostcode) {
    // Street 0's dictionary entry for 10115 is made to point at offset 0,
    // which holds the same text: the house in it now reads as having no
    // postcode, while the roster, which reads dictionary entries as pool
    // offsets like any other, still lists the street under 10115.
    build::SheetSpec s = with_pool_lead(two_streets(), "10115");
    std::string& houses = s.section_overrides[section::houses];
    ASSERT_EQ(houses[0], '\x02');  // street 0's block: 2 entries, 10115 first
    testing::patch_u32(houses, 1, 0);
    Opened o = open_spec(s);
    ASSERT_TRUE(o.idx);
    const Index& x = *o.idx;
    const StreetRecord r = x.street(0);

    auto f = x.find_house(0, r, 5, 0, true, 10115);
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->pos.lat, kLat + 0.0001, 1e-9);  // no house 5 in 10115 any more: the first
    EXPECT_EQ(x.postcode_for_house(r, f->postcode_off), "");
    PostcodeMemo memo;
    EXPECT_FALSE(x.exact_house_postcode_candidate_cached(memo, 0, r, 5, 0, 10115));
    EXPECT_TRUE(x.exact_house_postcode_candidate_cached(memo, 0, r, 7, 0, 10117));

    const std::vector<DePostcodeStreet> roster(x.de_postcode_streets().begin(), x.de_postcode_streets().end());
    EXPECT_EQ(roster, (std::vector<DePostcodeStreet>{{10115, 0}, {10115, 1}, {10117, 0}, {10117, 1}}));
}

}  // namespace
}  // namespace tarnwik
