#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/cascade/cascade.hpp"
#include "query/country/dispatch.hpp"
#include "query/search_sheet.hpp"

namespace tarnwik {
namespace {

using namespace query;
using testing::commune;
using testing::house;
using testing::SearchSheet;
using testing::street;

// Milano and Alessandria; Via Roma 1 in Milano, Via XX Settembre 3 in
// Alessandria.
build::SheetSpec italian_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "it"}, {"layer", "addresses"}};
    s.communes = {commune("015146", "Milano", 900, 45.46, 9.19), commune("006003", "Alessandria", 500, 44.91, 8.61)};
    s.streets = {
        street("Via Roma", 0, "20121", {house(1, 45.4642, 9.1900, "20121")}),
        street("Via XX Settembre", 1, "15121", {house(3, 44.9130, 8.6150, "15121")}),
    };
    return s;
}

TEST(ItFlow, ProvinceCodesAfterACommune) {
    SearchSheet x(italian_spec());
    ASSERT_TRUE(x.ok());
    const struct {
        const char* query;
        const char* want;
    } cases[] = {
        {"via roma 1 20121 milano MI", "via roma 1 20121 milano  "},
        {"Via Roma 1, 20121 Milano (MI), Italia", "Via Roma 1, 20121 Milano   Italia"},
        {"Via XX Settembre 3, Alessandria AL", "Via XX Settembre 3, Alessandria  "},
        {"via roma 1 MI", "via roma 1 MI"},          // no commune before the code
        {"via roma 1 20121 milano mi", "via roma 1 20121 milano mi"},  // lower case: not a code
        {"MI Milano", "MI Milano"},                  // nothing before it
        {"Milano MIL", "Milano MIL"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(it_without_province_codes(*x, c.query), c.want) << c.query;

    // The code would otherwise be read against the address: the house is
    // found with it as without it.
    for (const char* q : {"Via XX Settembre 3, 15121 Alessandria (AL)", "Via Roma 1, 20121 Milano MI"}) {
        const std::vector<Hit> hits = index_query(*x, q, 1);
        ASSERT_EQ(hits.size(), 1u) << q;
        EXPECT_EQ(hits[0].precision, "house") << q;
    }
}

}  // namespace
}  // namespace tarnwik
