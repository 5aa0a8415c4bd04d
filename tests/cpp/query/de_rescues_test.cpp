#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/country/de_flow.hpp"
#include "query/country/de_rescues.hpp"
#include "query/hit_lists.hpp"
#include "query/search_sheet.hpp"
#include "rules/rules.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::SearchSheet;
using testing::street;
using Hits = std::vector<HitWithFeatures>;

// Two villages of one town, each with its own Dorfstraße 5 and postcode; a
// Hauptstraße whose houses change postcode along the street; a street whose
// house 12 exists (not 14) and one with houses 15 and 17.
build::SheetSpec rescue_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "de"}, {"layer", "addresses"}};
    s.communes = {commune("01", "Musterstadt", 900, 52.50, 13.40),
                  commune("02", "Musterstadt-Nord", 100, 52.60, 13.40, {"Nord", "Musterstadt"}),
                  commune("03", "Musterstadt-Süd", 100, 52.40, 13.40, {"Süd", "Musterstadt"})};
    s.streets = {
        street("Dorfstraße", 1, "14476", {house(5, 52.600, 13.400, "14476")}),
        street("Dorfstraße", 2, "14478", {house(5, 52.400, 13.400, "14478")}),
        street("Hauptstraße", 0, "",
               {house(24, 52.500, 13.400, "14467"), house(26, 52.501, 13.401, "14469"),
                house(28, 52.502, 13.402, "14469")}),
        street("Lindenallee", 0, "14467", {house(12, 52.503, 13.403, "14467")}),
        street("Birkenweg", 0, "14467", {house(15, 52.504, 13.404, "14467"), house(17, 52.505, 13.405, "14467")}),
    };
    for (const char* t : {"str", "straße", "strasse", "weg", "allee"}) s.rules.push_back({rules::kDeStreetTypes, t, ""});
    s.street_type_spellings = true;
    return s;
}

class DeRescues : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sheet_ = new SearchSheet(rescue_spec()); }
    static void TearDownTestSuite() {
        delete sheet_;
        sheet_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sheet_->ok()); }
    const Index& x() const { return **sheet_; }

    std::optional<Hits> rescue(std::string_view raw, std::string_view text, uint32_t postcode,
                               std::string_view locality, bool skip = false) const {
        const rules::ScopedCurrent scope(x().rules());
        return de_postcode_house_rescue_parsed(x(), raw, text, postcode, locality, 1, std::nullopt, {}, skip);
    }

    static SearchSheet* sheet_;
};
SearchSheet* DeRescues::sheet_ = nullptr;

std::vector<std::string> flags_of(const Hit& h) { return {h.flags.begin(), h.flags.end()}; }

TEST_F(DeRescues, OneFittingHouseIsTakenOtherwiseNothing) {
    // Two Dorfstraße 5: the postcode keeps one.
    auto hits = rescue("Dorfstr. 5, 14478 Musterstadt", "Dorfstr. 5 14478", 14478, "musterstadt");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].first.commune, "Musterstadt-Süd");
    EXPECT_EQ(flags_of((*hits)[0].first).back(), "de_postcode_house");
    // Typed with capitals and punctuation, the rescue still finds it.
    EXPECT_TRUE(rescue("DORFSTR. 5, 14478 MUSTERSTADT", "DORFSTR. 5 14478", 14478, "musterstadt"));

    // A house on a street whose houses change postcode: only in its own.
    hits = rescue("Hauptstraße 26, 14469 Musterstadt", "Hauptstraße 26 14469", 14469, "musterstadt");
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.housenumber, "26");
    EXPECT_FALSE(rescue("Hauptstraße 26, 14467 Musterstadt", "Hauptstraße 26 14467", 14467, "musterstadt"));

    // The locality must fit the commune, unless the check is skipped.
    EXPECT_FALSE(rescue("Dorfstr. 5, 14478 Nord", "Dorfstr. 5 14478", 14478, "nord"));
    EXPECT_TRUE(rescue("Dorfstr. 5, 14478 Nord", "Dorfstr. 5 14478", 14478, "nord", true));
    // No house there, or no such street.
    EXPECT_FALSE(rescue("Dorfstr. 7, 14478 Musterstadt", "Dorfstr. 7 14478", 14478, "musterstadt"));
    EXPECT_FALSE(rescue("Bahnhofstr. 5, 14478 Musterstadt", "Bahnhofstr. 5 14478", 14478, "musterstadt"));
}

TEST_F(DeRescues, TwoEquallyFittingHousesGiveNothing) {
    build::SheetSpec s = rescue_spec();
    // A second Dorfstraße 5 in 14478, in the other village.
    s.streets[0].houses[0].postcode = "14478";
    s.streets[0].postcode = "14478";
    SearchSheet y(s);
    ASSERT_TRUE(y.ok());
    const rules::ScopedCurrent scope(y->rules());
    EXPECT_FALSE(de_postcode_house_rescue_parsed(*y, "Dorfstr. 5, 14478 Musterstadt", "Dorfstr. 5 14478", 14478,
                                                 "musterstadt", 1, std::nullopt, {}, false));
    // The locality settles it.
    const auto hits = de_postcode_house_rescue_parsed(*y, "Dorfstr. 5, 14478 Musterstadt-Nord", "Dorfstr. 5 14478",
                                                      14478, "musterstadt nord", 1, std::nullopt, {}, false);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.commune, "Musterstadt-Nord");
}

TEST_F(DeRescues, CompactPairLeftNumber) {
    const rules::ScopedCurrent scope(x().rules());
    auto hits = de_compact_house_pair_left_rescue(x(), "Lindenallee 12-14 14467 Musterstadt", 1);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.housenumber, "12");
    const auto f = flags_of((*hits)[0].first);
    EXPECT_NE(std::find(f.begin(), f.end(), "de_house_range"), f.end());
    EXPECT_NE(std::find(f.begin(), f.end(), "de_house_left_endpoint"), f.end());
    // A solidus pair below 10 may be a flat: refused; 15/17 is taken.
    EXPECT_FALSE(de_compact_house_pair_left_rescue(x(), "Birkenweg 5/7 14467 Musterstadt", 1));
    hits = de_compact_house_pair_left_rescue(x(), "Birkenweg 15/17 14467 Musterstadt", 1);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first.housenumber, "15");
    EXPECT_FALSE(de_compact_house_pair_left_rescue(x(), "Lindenallee 14-16 14467 Musterstadt", 1));
    EXPECT_FALSE(de_compact_house_pair_left_rescue(x(), "Lindenallee 12 14467 Musterstadt", 1));
}

TEST_F(DeRescues, OverrideNeedsAContradictingPostcode) {
    auto hit = [](std::string_view precision, std::string postcode, std::initializer_list<MatchFlags::Slot> slots) {
        HitWithFeatures h;
        h.first.precision = precision;
        h.first.postcode = std::move(postcode);
        for (MatchFlags::Slot s : slots) h.second[s] = 1.0f;
        return Hits{h};
    };
    using S = MatchFlags::Slot;
    EXPECT_FALSE(de_strict_postcode_house_override_allowed({}, 14467));
    EXPECT_TRUE(de_strict_postcode_house_override_allowed(hit("house", "14469", {S::street_exact, S::house_rep}), 14467));
    EXPECT_FALSE(de_strict_postcode_house_override_allowed(hit("house", "14467", {S::street_exact, S::house_rep}), 14467));
    EXPECT_FALSE(de_strict_postcode_house_override_allowed(hit("house", "14469", {S::street_exact}), 14467));
    EXPECT_TRUE(de_strict_postcode_house_override_allowed(hit("near", "14467", {}), 14467));
    EXPECT_TRUE(de_strict_postcode_house_override_allowed(hit("interp", "14469", {S::street_exact}), 14467));
    EXPECT_FALSE(de_strict_postcode_house_override_allowed(hit("near", "14469", {}), 14467));
    EXPECT_FALSE(de_strict_postcode_house_override_allowed(hit("street", "14469", {S::street_exact}), 14467));

    // Evidence: a near house on an exact street in the typed postcode, in a
    // commune the locality fits; without a postcode of its own, when the
    // roster of the typed postcode has a street in such a commune.
    Hits near = hit("near", "14467", {S::street_exact});
    near[0].first.commune = "Musterstadt";
    EXPECT_TRUE(de_typed_postcode_near_has_locality_evidence(x(), near, 14467, "musterstadt"));
    EXPECT_FALSE(de_typed_postcode_near_has_locality_evidence(x(), near, 14467, "anderswo"));
    near[0].first.postcode = "";
    EXPECT_TRUE(de_typed_postcode_near_has_locality_evidence(x(), near, 14467, "musterstadt"));
    EXPECT_FALSE(de_typed_postcode_near_has_locality_evidence(x(), near, 99999, "musterstadt"));
    near[0].first.postcode = "14469";
    EXPECT_FALSE(de_typed_postcode_near_has_locality_evidence(x(), near, 14467, "musterstadt"));
    near[0].first.postcode = "14467";
    near[0].first.precision = "house";
    EXPECT_FALSE(de_typed_postcode_near_has_locality_evidence(x(), near, 14467, "musterstadt"));
}

// The rescues in the German flow: the typed postcode finds its house where
// the reading loop found the same number in another postcode or none.
TEST_F(DeRescues, FlowTakesTheHouseOfTheTypedPostcode) {
    const struct {
        const char* query;
        const char* commune;
        const char* number;
        const char* flag;
    } cases[] = {
        // The locality names one village, the postcode the other.
        {"Dorfstraße 5, 14478 Musterstadt-Nord", "Musterstadt-Süd", "5", "de_exact_postcode_override"},
        {"Birkenweg 15/17, 14467 Musterstadt", "Musterstadt", "15", "de_house_left_endpoint"},
    };
    for (const auto& c : cases) {
        const std::vector<Hit> hits = index_query(x(), c.query, 1);
        ASSERT_EQ(hits.size(), 1u) << c.query;
        EXPECT_EQ(hits[0].commune, c.commune) << c.query << ": " << testing::view(hits[0]);
        EXPECT_EQ(hits[0].housenumber, c.number) << c.query;
        const auto f = flags_of(hits[0]);
        EXPECT_NE(std::find(f.begin(), f.end(), c.flag), f.end()) << c.query << ": " << testing::view(hits[0]);
    }
    // Where the reading loop found the house in the typed postcode, or the
    // typed postcode has no such house, nothing changes.
    for (const char* q : {"Hauptstraße 26, 14469 Musterstadt", "Lindenallee 12-14 14467 Musterstadt",
                          "Hauptstraße 26, 14467 Musterstadt"}) {
        const std::vector<Hit> plain = index_query(x(), q, 1);
        ASSERT_EQ(plain.size(), 1u) << q;
        EXPECT_NE(plain[0].housenumber, std::nullopt) << q;
        const auto f = flags_of(plain[0]);
        EXPECT_EQ(std::find(f.begin(), f.end(), "de_postcode_house"), f.end()) << q << ": " << testing::view(plain[0]);
    }
}

}  // namespace
}  // namespace tarnwik
