/*
 * Tests the rank side of the query layer: reading the optional rank model section when a sheet
 * opens, ordering street candidates, ordering scored hits, and the stable sort beneath them. Each
 * sheet test builds a SheetSpec, writes it to a temporary file with write_or_die and opens it
 * through open_spec. The returned Opened keeps that file and the index together. Hit-order tests
 * go through order(), which turns compact H rows into ScoredHit values plus a parallel distance
 * vector, calls order_hits, and reads back the street tags and distances. That way both the order
 * and the pairing of each distance with its hit can be checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/models.hpp"
#include "index/container.hpp"
#include "index/index.hpp"
#include "index/sheet_fixture.hpp"
#include "query/search/rank.hpp"

namespace tarnwik {
namespace {

using query::compare_hits;
using query::HitOrderQuery;
using query::order_candidates;
using query::order_hits;
using query::ScoredHit;
using testing::open_error;
using testing::TempSheet;
using testing::write_or_die;
using S = MatchFlags::Slot;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Compared verbatim with the result of open_error, so every malformed case below must produce
// exactly this text, character for character.
const std::string kRankMessage = "{}: SEC_RANK is present but malformed — corrupt/tampered sheet";

// Members are destroyed in reverse order, so the index is released before the TempSheet that holds
// its file.
struct Opened {
    std::unique_ptr<TempSheet> file;
    std::shared_ptr<const Index> idx;
    const Index& operator*() const { return *idx; }
};

Opened open_spec(const build::SheetSpec& s) {
    // idx starts null and stays null when the open fails, which is why tests ASSERT_TRUE(o.idx)
    // before dereferencing it.
    Opened o{std::make_unique<TempSheet>(write_or_die(s)), nullptr};
    auto idx = Index::open(o.file->path());
    // The error message is only read when the open failed; on success an empty string is streamed.
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().message);
    if (idx) o.idx = *idx;
    return o;
}

// ---------------------------------------------------------------------------
// The rank model section

std::string rank_bytes(float bias, std::array<float, 10> weights) {
    // Layout: four magic bytes, one count byte of 10, then the bias and the ten weights as 4-byte
    // floats in host byte order.
    std::string s = "TWRK";
    s.push_back(10);
    auto put = [&](float f) {
        // bit_cast keeps the exact bit pattern, so NaN and infinities reach the section unchanged.
        const uint32_t v = std::bit_cast<uint32_t>(f);
        s.append(reinterpret_cast<const char*>(&v), 4);
    };
    put(bias);
    for (float w : weights) put(w);
    return s;
}

TEST(RankSection, AModelIsReadWhenPresent) {
    build::SheetSpec s = testing::small_spec();
    s.rank = rank_bytes(-1.5f, {0.5f, -0.25f, 3, 4, 5, 6, 7, 8, 9, 1e-3f});
    // 4 magic + 1 count + 11 floats * 4 = 49 bytes.
    ASSERT_EQ(s.rank.size(), 49u);
    Opened o = open_spec(s);
    ASSERT_TRUE(o.idx);
    const RankModel* m = o.idx->rank_model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->bias, -1.5f);
    EXPECT_EQ(m->weights, (std::array<float, 10>{0.5f, -0.25f, 3, 4, 5, 6, 7, 8, 9, 1e-3f}));

    // The builder's encoding is the same layout.
    auto built = build::encode_rank_section({-1.5f, {0.5f, -0.25f, 3, 4, 5, 6, 7, 8, 9, 1e-3f}});
    // The encoder can fail, so its result is checked before being compared byte for byte with the
    // hand-built layout.
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, s.rank);
}

TEST(RankSection, EmptyOrAbsentMeansNoModel) {
    build::SheetSpec absent = testing::small_spec();
    Opened a = open_spec(absent);
    ASSERT_TRUE(a.idx);
    EXPECT_EQ(a.idx->rank_model(), nullptr);

    build::SheetSpec empty = testing::small_spec();
    // Empty override bytes make the section present but zero-length. That open succeeds with no
    // model, unlike a malformed non-empty section.
    empty.section_overrides[section::rank] = "";
    Opened e = open_spec(empty);
    ASSERT_TRUE(e.idx);
    EXPECT_TRUE(e.idx->sections()[section::rank].present);
    EXPECT_EQ(e.idx->rank_model(), nullptr);
}

TEST(RankSection, MalformedSectionsFailTheOpen) {
    // A valid section with a finite bias and all-one weights, so each case below differs from a
    // valid section in exactly one respect.
    const std::string good = rank_bytes(0.5f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    // Overwrites four bytes at off: 5 is the bias right after magic and count, 9 the first weight,
    // and 45 the last weight (5 + 9 * 4).
    auto with_float = [&](size_t off, float f) {
        std::string s = good;
        const uint32_t v = std::bit_cast<uint32_t>(f);
        std::memcpy(&s[off], &v, 4);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string wrong_magic = good;
    // Index 3 is the last magic character.
    wrong_magic[3] = 'X';
    std::string count9 = good;
    // Byte 4 is the weight count; changing it to 9 keeps the length at 49, so only the count check
    // can reject it.
    count9[4] = 9;
    // Each case is refused for a single reason: a length other than 49 (48, 50 or 4), a wrong
    // magic, a count other than 10, or a non-finite bias or weight. Every one must fail the open
    // with the same message.
    const std::vector<Case> cases = {
        {"48 bytes", good.substr(0, 48)},
        {"50 bytes", good + '\0'},
        {"magic only", "TWRK"},
        {"wrong magic", wrong_magic},
        {"count 9", count9},
        {"NaN bias", with_float(5, kNaN)},
        {"infinite bias", with_float(5, -kInf)},
        {"infinite first weight", with_float(9, kInf)},
        {"NaN last weight", with_float(45, kNaN)},
    };
    for (const Case& c : cases) {
        build::SheetSpec s = testing::small_spec();
        s.rank = c.bytes;
        EXPECT_EQ(open_error(s), kRankMessage) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Candidate ordering

MatchFlags flags_of(std::initializer_list<S> slots) {
    MatchFlags f;
    for (S s : slots) f.set(s);
    return f;
}

TEST(CandidateOrder, QualityThenCommuneProminenceThenStreetId) {
    build::SheetSpec s;
    s.meta = {{"country", "fr"}, {"layer", "addresses"}};
    s.communes.push_back({"C0", "Petit", 5, 45.0, 5.0, {}});
    s.communes.push_back({"C1", "Grand", 50, 45.1, 5.0, {}});
    s.communes.push_back({"C2", "Autre", 50, 45.2, 5.0, {}});
    // Street ids 0 to 4 go to communes 0, 1, 2, 1, 0. Streets 1 and 3 sit in C1 (prominence 50),
    // street 2 in C2 (50), and streets 0 and 4 in C0 (5).
    for (uint32_t commune : {0u, 1u, 2u, 1u, 0u})
        s.streets.push_back({"Rue " + std::to_string(s.streets.size()), commune, std::nullopt, std::nullopt, "",
                             {{1, "", 45.0 + 0.1 * commune, 5.0, ""}}});
    Opened o = open_spec(s);
    ASSERT_TRUE(o.idx);

    const MatchFlags six = flags_of({S::street_exact, S::commune_exact});
    const MatchFlags six_ml = flags_of({S::street_exact, S::commune_exact, S::ml});
    // Expected trace: the four candidates with both street_exact and commune_exact come first.
    // Among them, 1 and 3 have prominence 50, then 4 with 5, then 999 with 0, and 1 precedes 3 by
    // id, so the ml flag on 3 does not move it ahead. Then 0 with street_exact alone, and last 2,
    // whose street_fuzzy loses despite its prominent commune.
    std::vector<query::Candidate> c = {
        {4, six},
        {0, flags_of({S::street_exact})},
        {3, six_ml},
        {999, six},  // past the table: prominence 0
        {1, six},
        {2, flags_of({S::street_fuzzy})},
    };
    order_candidates(*o, c);
    std::vector<uint32_t> ids;
    // The structured binding shows a Candidate holds a street id and its flags as a pair.
    for (const auto& [id, f] : c) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 4, 999, 0, 2}));
    EXPECT_EQ(c[1].second, six_ml);  // the flags travel with their street
    EXPECT_EQ(c[4].second, flags_of({S::street_exact}));

    // Street 2 lies in C2 (50) and street 4 in C0 (5). Street 5 is past the five streets and gets
    // 0, as 999 did.
    EXPECT_EQ(query::street_commune_prominence(*o, 2), 50u);
    EXPECT_EQ(query::street_commune_prominence(*o, 4), 5u);
    EXPECT_EQ(query::street_commune_prominence(*o, 5), 0u);
}

// ---------------------------------------------------------------------------
// Hit ordering

struct H {
    // Defaults give score 5, similarity 50, no postcode, house distance 0, 0 km and prominence 0.
    // A case spells out fields in this order only as far as it varies them.
    std::string tag;
    float score = 5;
    int32_t sim = 50;
    std::string postcode;
    uint32_t house_distance = 0;
    double km = 0;
    uint32_t prominence = 0;
};

struct Ordered {
    std::vector<std::string> tags;
    std::vector<double> km;
};

// hits and km are filled in step, so index i of both belongs to one hit; order_hits has to permute
// km along with hits.
Ordered order(const std::vector<H>& in, HitOrderQuery q = {}) {
    std::vector<ScoredHit> hits;
    std::vector<double> km;
    for (const H& h : in) {
        ScoredHit s;
        s.hit.street = h.tag;
        s.hit.score = h.score;
        s.hit.postcode = h.postcode;
        s.best_token_similarity = h.sim;
        s.house_distance = h.house_distance;
        s.commune_prominence = h.prominence;
        hits.push_back(std::move(s));
        km.push_back(h.km);
    }
    // q defaults to an empty query. In the cases, its first field says whether a query postcode is
    // given and the second is that postcode as a number.
    order_hits(hits, km, q);
    Ordered out;
    for (const ScoredHit& s : hits) out.tags.push_back(s.hit.street);
    out.km = km;
    return out;
}

using Tags = std::vector<std::string>;

TEST(HitOrder, CriteriaInTurn) {
    struct Case {
        const char* what;
        std::vector<H> hits;
        HitOrderQuery q;
        Tags want;
    };
    // Cases follow the criteria in turn: score, best token similarity, postcode distance to the
    // query's, house distance with kHouseNotFound last, distance in km, commune prominence, and
    // then input order. Each case ties on every earlier criterion.
    const uint32_t kNotFound = query::kHouseNotFound;
    // Postcode trace: against 75019, "75011" is 8 away and "75018" is 1 away, so b wins despite
    // its house distance of 5. 75021 and 75017 are both 2 away, so house distances 3 and 1 decide.
    // 4000000001 - 4000000000 = 1 shows that values past the int32 range still compare as
    // distances.
    const std::vector<Case> cases = {
        {"higher score first", {{"a", 1.0f}, {"b", 3.0f}, {"c", 2.0f}}, {}, {"b", "c", "a"}},
        {"score beats everything after it",
         {{"a", 1.0f, 100, "", 0, 0, 9}, {"b", 2.0f, 0, "", kNotFound, 500, 0}}, {}, {"b", "a"}},
        {"a NaN score falls through to similarity", {{"a", kNaN, 40}, {"b", 9.0f, 60}}, {}, {"b", "a"}},
        {"a NaN score can come first on similarity", {{"a", 9.0f, 40}, {"b", kNaN, 60}}, {}, {"b", "a"}},
        {"higher similarity first", {{"a", 5, 70}, {"b", 5, 90}}, {}, {"b", "a"}},
        {"postcode nearer to the query's",
         {{"a", 5, 50, "75011", 0}, {"b", 5, 50, "75018", 5}}, {true, 75019}, {"b", "a"}},
        {"without a query postcode the house distance decides",
         {{"a", 5, 50, "75011", 0}, {"b", 5, 50, "75018", 5}}, {false, 75019}, {"a", "b"}},
        {"equal postcode distances fall through",
         {{"a", 5, 50, "75021", 3}, {"b", 5, 50, "75017", 1}}, {true, 75019}, {"b", "a"}},
        {"a postcode with letters does not take part",
         {{"a", 5, 50, "75011", 0}, {"b", 5, 50, "75018a", 5}}, {true, 75019}, {"a", "b"}},
        {"nor does a zero postcode",
         {{"a", 5, 50, "75011", 0}, {"b", 5, 50, "00000", 5}}, {true, 0}, {"a", "b"}},
        {"nor an empty one", {{"a", 5, 50, "", 0}, {"b", 5, 50, "75019", 5}}, {true, 75019}, {"a", "b"}},
        {"a plus sign is allowed",
         {{"a", 5, 50, "75011", 0}, {"b", 5, 50, "+75018", 5}}, {true, 75019}, {"b", "a"}},
        {"differences are unsigned distances",
         {{"a", 5, 50, "10", 0}, {"b", 5, 50, "4000000000", 5}}, {true, 4000000001u}, {"b", "a"}},
        {"smaller house distance; a house not found last",
         {{"a", 5, 50, "", kNotFound}, {"b", 5, 50, "", 7}, {"c", 5, 50, "", 0}}, {}, {"c", "b", "a"}},
        {"nearer to the reference point", {{"a", 5, 50, "", 0, 80.0}, {"b", 5, 50, "", 0, 3.5}}, {}, {"b", "a"}},
        {"more prominent commune",
         {{"a", 5, 50, "", 0, 1.0, 10}, {"b", 5, 50, "", 0, 1.0, 200}}, {}, {"b", "a"}},
        {"full ties keep their order", {{"a"}, {"b"}, {"c"}}, {}, {"a", "b", "c"}},
    };
    // A NaN score ties with any score, so similarity decides: 60 beats 40 whichever hit carries
    // the NaN.
    for (const Case& c : cases) EXPECT_EQ(order(c.hits, c.q).tags, c.want) << c.what;
}

// compare_hits returns a negative value when its first hit should sort first, a positive one when
// the second should, and zero on a full tie.
TEST(HitOrder, CompareIsSymmetricAndZeroOnTies) {
    ScoredHit a, b;
    a.hit.score = b.hit.score = 2.0f;
    EXPECT_EQ(compare_hits(a, 0, b, 0, {}), 0);
    a.hit.score = kNaN;
    // NaN ties on score, and with everything else at defaults the result is 0.
    EXPECT_EQ(compare_hits(a, 0, b, 0, {}), 0);
    // The distances passed alongside break the tie: 1.0 km is nearer than 2.0 km, and swapping the
    // arguments flips the sign.
    EXPECT_LT(compare_hits(a, 1.0, b, 2.0, {}), 0);
    EXPECT_GT(compare_hits(b, 2.0, a, 1.0, {}), 0);
    a.hit.score = -0.0f;
    b.hit.score = 0.0f;
    // With the score tied, b's prominence of 1 against a's 0 makes the result positive, so b sorts
    // first.
    b.commune_prominence = 1;
    EXPECT_GT(compare_hits(a, 0, b, 0, {}), 0);  // -0 and 0 tie on score
}

TEST(HitOrder, DistancesTravelWithTheirHits) {
    // The km values follow the scores, so they must come out as 33, 22, 11 next to b, c, a.
    Ordered o = order({{"a", 1.0f, 50, "", 0, 11.0}, {"b", 3.0f, 50, "", 0, 33.0}, {"c", 2.0f, 50, "", 0, 22.0}});
    EXPECT_EQ(o.tags, (Tags{"b", "c", "a"}));
    EXPECT_EQ(o.km, (std::vector<double>{33.0, 22.0, 11.0}));
}

TEST(HitOrder, LongListsAreStableToo) {
    // 45 hits in three score groups of 15, each group's input order kept.
    std::vector<H> hits;
    // want[0] collects score 2, want[1] score 1 and want[2] score 0, each in input order.
    Tags want[3];
    for (int i = 0; i < 45; ++i) {
        // Equals i % 3, since 7 leaves remainder 1 when divided by 3, so the groups interleave one
        // hit at a time.
        const int group = (i * 7) % 3;
        H h{"h" + std::to_string(i), static_cast<float>(group)};
        hits.push_back(h);
        // Higher scores sort first, so group 2 goes into want[0].
        want[2 - group].push_back(h.tag);
    }
    Tags expected;
    for (const Tags& t : want) expected.insert(expected.end(), t.begin(), t.end());
    EXPECT_EQ(order(hits).tags, expected);
}

TEST(HitOrder, NaNScoresInALongListGiveAPermutation) {
    std::vector<H> hits;
    // Every fifth hit has a NaN score, which ties with both 1 and 3 while those two do not tie. No
    // single order follows from that, so the test checks only that the output is a rearrangement
    // of the input with nothing lost or duplicated.
    for (int i = 0; i < 40; ++i) hits.push_back({"h" + std::to_string(i), i % 5 == 0 ? kNaN : float(i % 7)});
    Tags got = order(hits).tags;
    Tags in;
    for (const H& h : hits) in.push_back(h.tag);
    std::sort(got.begin(), got.end());
    std::sort(in.begin(), in.end());
    EXPECT_EQ(got, in);
}

// ---------------------------------------------------------------------------
// The sort itself

TEST(StableSort, AgreesWithTheStandardStableSortOnEverySize) {
    // A fixed seed makes the random keys the same on every run.
    std::mt19937 rng(7);
    // Sizes 0 to 70 with five rounds each. Keys 0 to 5 make many equal keys, and the index in
    // .second shows whether equal keys kept their input order.
    for (size_t n = 0; n <= 70; ++n) {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::pair<int, size_t>> v;
            for (size_t i = 0; i < n; ++i) v.push_back({static_cast<int>(rng() % 6), i});
            auto want = v;
            auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
            std::stable_sort(want.begin(), want.end(), by_key);
            // Sorts in place with the same less-than; the result must match std::stable_sort
            // exactly, including where equal keys end up.
            query::stable_sort_by(v, by_key);
            ASSERT_EQ(v, want) << "n=" << n;
        }
    }
}

}  // namespace
}  // namespace tarnwik
