// House blocks, house placement and postcodes of houses.
//
// House blocks are decoded on demand, one street at a time; nothing is
// precomputed. Open only checked the block bounds and the dictionary, so the
// records themselves are decoded defensively here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "index/index.hpp"

namespace tarnwik {

namespace {

// A whole text read as an unsigned 32-bit decimal number: an optional "+",
// then one or more digits and nothing else.
std::optional<uint32_t> parse_u32_whole(std::string_view s) {
    // A leading "+" is dropped here because std::from_chars does not accept one for integers. A
    // "-" is still refused, and a value past 32 bits fails with out_of_range.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Reads only the leading run of digits and ignores the rest, so "75001 Paris" gives 75001 and
// "0123" gives 123. The overflow test runs after every digit, so v never exceeds ten times
// UINT32_MAX and the 64-bit sum cannot wrap.
std::optional<uint32_t> postcode_numeric_prefix(std::string_view text) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    return static_cast<uint32_t>(v);
}

HouseWalk Index::walk_houses(uint32_t street_id, const StreetRecord& r) const {
    HouseWalk w;
    if (street_id >= street_count()) return w;
    // A street's block ends where the next street's houses_off begins; that field sits at byte 20
    // of the next 36-byte record. The last street runs to the end of houses_. A record that cannot
    // be read gives 0, which the next test rejects.
    const uint64_t end = uint64_t{street_id} + 1 < street_count()
                             ? streets_meta_.try_u64((uint64_t{street_id} + 1) * 36 + 20).value_or(0)
                             : houses_.size();
    // An empty block, one running backwards or one running past houses_ yields the default walk.
    if (r.houses_off >= end || end > houses_.size()) return w;
    const ByteView block = houses_.sub(r.houses_off, end - r.houses_off);
    size_t pos = 0;
    ByteView dict;
    // Only version 7 and later sheets carry a dictionary. It is a varint count n, between 1 and
    // house_count, followed by n 4-byte pool offsets. The houses begin right after it.
    if (version_ >= 7 && r.postcode_ref == StreetRecord::kDictionaryMarker) {
        uint64_t n;
        if (!detail::house_varint(block.data(), block.size(), pos, n) || n == 0 || n > r.house_count) return w;
        auto entries = block.try_sub(pos, n * 4);
        if (!entries) return w;
        dict = *entries;
        pos += n * 4;
    }
    w.block_ = block;
    w.dict_ = dict;
    w.pos_ = pos;
    w.remaining_ = r.house_count;
    w.ref_lat_ = r.lat_e7;
    w.ref_lon_ = r.lon_e7;
    return w;
}

std::optional<FoundHouse> Index::find_house(uint32_t street_id, const StreetRecord& r, uint32_t want,
                                            uint32_t want_suffix, bool postcode_given,
                                            uint32_t postcode_value) const {
    // Houses are taken in block order. The first house that matches number, suffix and postcode is
    // returned at once. Every other case is settled only after the walk, from the candidates
    // collected below.
    HouseWalk walk = walk_houses(street_id, r);
    const bool has_dict = r.postcode_ref == StreetRecord::kDictionaryMarker;
    // With a dictionary, each house's own postcode text must parse whole to the value. Without
    // one, the street's numeric postcode decides for all its houses, and 0 never matches.
    auto consistent = [&](const HouseRecord& h) {
        if (has_dict) return parse_u32_whole(house_postcode_text(h.postcode_off)) == postcode_value;
        return r.postcode_num != 0 && r.postcode_num == postcode_value;
    };
    auto pos = [](const HouseRecord& h) { return LatLon{h.lat_e7 / 1e7, h.lon_e7 / 1e7}; };

    std::optional<HouseRecord> first_exact, first_same, last_lower, last_lower_parity, first_higher,
        higher_parity;
    const uint32_t parity = want & 1;
    HouseRecord h;
    // The breaks treat the walk as rising in number. Once a higher house of the wanted parity is
    // seen, nothing later is examined.
    while (walk.next(h)) {
        if (h.number == want) {
            if (h.suffix_id == want_suffix) {
                if (!postcode_given || consistent(h))
                    return FoundHouse{pos(h), want, want_suffix, HouseMatchKind::exact, h.postcode_off};
                // An exact house whose postcode disagrees is kept. After the walk it still
                // outranks every other candidate and is reported as exact.
                if (!first_exact) first_exact = h;
            }
            if (!first_same) first_same = h;
        } else if (h.number < want) {
            last_lower = h;
            if ((h.number & 1) == parity) last_lower_parity = h;
        } else {
            if (!first_higher) first_higher = h;
            if ((h.number & 1) == parity) {
                higher_parity = h;
                break;
            }
            // An odd house between two even ones (or the reverse) does not
            // end the search while the same side can still be bracketed.
            if (!(last_lower_parity && !first_same)) break;
        }
    }
    // A block that fails part-way yields nothing, even when candidates were already found.
    if (walk.failed()) return std::nullopt;

    if (first_exact)
        return FoundHouse{pos(*first_exact), want, want_suffix, HouseMatchKind::exact, first_exact->postcode_off};
    if (first_same)
        return FoundHouse{pos(*first_same), want, first_same->suffix_id, HouseMatchKind::same_number,
                          first_same->postcode_off};
    auto nearest = [&](const HouseRecord& n) {
        return FoundHouse{pos(n), n.number, n.suffix_id, HouseMatchKind::nearest, n.postcode_off};
    };
    // Interpolation prefers the same-side neighbours when both exist. For example, want 8 with
    // houses 6, 7, 9, 10: the odd 9 does not stop the walk, so the bracket is 6..10 and t = 2/4 =
    // 0.5, the midpoint.
    if (last_lower && first_higher) {
        const bool bracket_parity = higher_parity && last_lower_parity;
        const HouseRecord& lo = bracket_parity ? *last_lower_parity : *last_lower;
        const HouseRecord& hi = bracket_parity ? *higher_parity : *first_higher;
        const LatLon a = pos(lo), b = pos(hi);
        // Interpolation needs a gap under 13 numbers and ends under 0.3 km apart. Otherwise the
        // nearest number wins.
        if (hi.number - lo.number < 13 && lo.number < hi.number &&
            dist_km(a.lat, a.lon, b.lat, b.lon) < 0.3) {
            const double t = static_cast<double>(want - lo.number) / static_cast<double>(hi.number - lo.number);
            return FoundHouse{LatLon{a.lat + t * (b.lat - a.lat), a.lon + t * (b.lon - a.lon)}, want, want_suffix,
                              HouseMatchKind::interpolated, lo.postcode_off == hi.postcode_off ? lo.postcode_off : 0};
        }
        // A tie goes to the lower house. Want 10 between 8 and 12 gives 2 <= 2, so 8 is chosen.
        // This choice ignores parity.
        return want - last_lower->number <= first_higher->number - want ? nearest(*last_lower)
                                                                        : nearest(*first_higher);
    }
    if (last_lower) return nearest(*last_lower);
    if (first_higher) return nearest(*first_higher);
    return std::nullopt;
}

std::string_view Index::house_postcode_text(uint32_t postcode_off) const {
    // Offset 0 is "no postcode" for a house, whatever the pool holds there.
    return postcode_off != 0 ? name(postcode_off) : std::string_view();
}

std::string Index::postcode_for_house(const StreetRecord& r, uint32_t postcode_off) const {
    // Dictionary streets use the house's own postcode. Otherwise the street's pool text is tried,
    // then its number zero-padded to five digits (1000 becomes "01000"), and an empty string is
    // the last resort.
    if (r.postcode_ref == StreetRecord::kDictionaryMarker) return std::string(house_postcode_text(postcode_off));
    if (r.postcode_ref != 0)
        if (std::string_view pc = name(r.postcode_ref); !pc.empty()) return std::string(pc);
    if (r.postcode_num != 0) return fmt::format("{:05}", r.postcode_num);
    return {};
}

bool Index::exact_house_postcode_candidate_cached(PostcodeMemo& memo, uint32_t street_id,
                                                  const StreetRecord& r, uint32_t number,
                                                  uint32_t suffix_id, uint32_t postcode_value) const {
    // A street with a postcode of its own holds houses of that postcode
    // only: telling another postcode apart costs less than remembering it
    // (a common street name is asked of in every town that has one).
    if (r.postcode_ref != StreetRecord::kDictionaryMarker && !(r.postcode_num != 0 && r.postcode_num == postcode_value))
        return false;
    const PostcodeMemoKey key{street_id, number, suffix_id, postcode_value};
    // The early rejection above is never memoised. Only keys that reach this point are, false
    // answers included.
    if (auto it = memo.find(key); it != memo.end()) return it->second;

    bool answer = false;
    if (r.postcode_ref == StreetRecord::kDictionaryMarker) {
        // A version-6 sheet has no dictionary: the walk reads none, N = 0.
        const ByteView dict = walk_houses(street_id, r).dictionary();
        // An entry at offset 0 is no house's postcode: a house pointing at
        // it reads as having none.
        for (uint64_t k = 0; k + 4 <= dict.size() && !answer; k += 4)
            answer = parse_u32_whole(house_postcode_text(dict.u32(k))) == postcode_value;
    } else {
        answer = r.postcode_num != 0 && r.postcode_num == postcode_value;
    }
    if (answer) {
        // find_house can return an exact house whose postcode disagrees. The numeric-prefix test
        // here rejects it.
        auto found = find_house(street_id, r, number, suffix_id, true, postcode_value);
        answer = found && found->kind == HouseMatchKind::exact &&
                 postcode_numeric_prefix(postcode_for_house(r, found->postcode_off)) == postcode_value;
    }
    memo.emplace(key, answer);
    return answer;
}

bool Index::exact_house_postcode_set_candidate_cached(PostcodeMemo& memo, uint32_t street_id,
                                                      const StreetRecord& r, uint32_t number,
                                                      uint32_t suffix_id,
                                                      std::span<const uint32_t> more_numbers,
                                                      uint32_t postcode_value) const {
    // The test stops at the first number that fails. Each number is memoised on its own, so sets
    // that overlap reuse earlier answers.
    if (!exact_house_postcode_candidate_cached(memo, street_id, r, number, suffix_id, postcode_value))
        return false;
    for (uint32_t n : more_numbers)
        if (!exact_house_postcode_candidate_cached(memo, street_id, r, n, suffix_id, postcode_value))
            return false;
    return true;
}

const StreetBoxes& Index::street_boxes() const {
    // The first caller builds the table under call_once and concurrent callers wait for it. The
    // boxes themselves are still filled one street at a time.
    std::call_once(street_boxes_once_, [this] { street_boxes_ = std::make_unique<StreetBoxes>(*this); });
    return *street_boxes_;
}

// state_ is value-initialised to zero, which is kUnknown. boxes_ is raw memory that no constructor
// runs on.
StreetBoxes::StreetBoxes(const Index& index)
    : index_(index),
      size_(index.street_count()),
      state_(new std::atomic<uint8_t>[size_]()),
      boxes_(static_cast<StreetBox*>(::operator new[](size_ * sizeof(StreetBox)))) {}

StreetBox StreetBoxes::work_out(uint32_t id) const {
    StreetBox b;
    HouseWalk walk = index_.walk_houses(id, index_.street(id));
    // The first decoded house sets all four bounds, and later houses widen them. A block that
    // fails stops the loop, keeping the houses read so far.
    for (HouseRecord h; walk.next(h);) {
        if (b.empty()) {
            b = StreetBox{h.lat_e7, h.lon_e7, h.lat_e7, h.lon_e7};
            continue;
        }
        b.min_lat = std::min(b.min_lat, h.lat_e7), b.max_lat = std::max(b.max_lat, h.lat_e7);
        b.min_lon = std::min(b.min_lon, h.lon_e7), b.max_lon = std::max(b.max_lon, h.lon_e7);
    }
    uint8_t unknown = kUnknown;
    // Only the thread that moves the state from unknown to writing stores the box. Any other
    // thread returns its own copy without touching the shared entry.
    if (state_[id].compare_exchange_strong(unknown, kWriting, std::memory_order_acquire)) {
        boxes_[id] = b;
        // This release store pairs with the acquire load in get, so a reader that sees kReady also
        // sees the stored box.
        state_[id].store(kReady, std::memory_order_release);
    }
    return b;
}

double Index::dist_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = M_PI / 180.0;
    const double p1 = lat1 * kRad, p2 = lat2 * kRad;
    const double dp = std::sin((p2 - p1) / 2), dl = std::sin((lon2 - lon1) * kRad / 2);
    const double a = dp * dp + std::cos(p1) * std::cos(p2) * dl * dl;
    // 12742 is twice the 6371 km mean radius. One degree of latitude comes out at about 111.2 km.
    return 12742.0 * std::asin(std::sqrt(a));
}

}  // namespace tarnwik
