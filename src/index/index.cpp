/*
 * Reads fixed-size records out of the mapped sections by multiplying an id by the record size. The
 * sizes are 36 bytes per street, 16 per commune, 8 per commune position and 12 per grid cell.
 * Strings are resolved through the length-prefixed name pool, which yields an empty view on any
 * bad offset or invalid UTF-8. A few derived values, the street FST's top levels and the alias
 * gate, are built once under call_once and then read without locking.
 */
#include <charconv>

#include "index/index.hpp"
#include "index/mapping.hpp"
#include "norm/norm.hpp"
#include "util/text.hpp"

namespace tarnwik {

Index::~Index() = default;

// Each pool entry is one length byte followed by that many bytes, so no string exceeds 255 bytes.
// For example, 03 'a' 'b' 'c' reads as "abc".
std::string_view pool_string(ByteView names, uint64_t offset) {
    auto len = names.try_u8(offset);
    if (!len) return {};
    auto bytes = names.try_sub(offset + 1, *len);
    if (!bytes) return {};
    std::string_view s = bytes->as_chars();
    return text::valid_utf8(s) ? s : std::string_view{};
}

std::string_view Index::name(uint64_t offset) const { return pool_string(names_, offset); }

const fst::TopLevels* Index::streets_top() const {
    // A damaged FST leaves the optional empty, which callers see as null.
    std::call_once(streets_top_once_, [this] { streets_top_ = fst::TopLevels::of(streets_fst_); });
    return streets_top_ ? &*streets_top_ : nullptr;
}

bool Index::alias_gate() const {
    std::call_once(alias_gate_once_, [this] {
        const Rules& r = rules();
        // The test looks only at the expansion side of each pair, after normalising it and folding
        // homoglyphs. A single hit sets the flag for good.
        for (const rules::PairList* list : {&r.city_aliases, &r.abbreviations})
            for (const auto& pair : *list) {
                const std::string v = norm::fold_homoglyphs(norm::normalize(pair.second));
                if (v.find_first_of("0123456789") != std::string::npos || v.find("paris") != std::string::npos ||
                    v.find("lyon") != std::string::npos || v.find("marseille") != std::string::npos)
                    alias_gate_ = true;
            }
    });
    return alias_gate_;
}

StreetRecord Index::street(uint32_t id) const {
    const ByteView r = streets_meta_.sub(uint64_t{id} * 36, 36);
    // The fields sit at byte offsets 0, 4, 8, 12, 16, 20 (the 8-byte houses_off), 28 and 32.
    return StreetRecord{r.i32(0),  r.i32(4),  r.u32(8),  r.u32(12),
                        r.u32(16), r.u64(20), r.u32(28), r.u32(32)};
}

CommuneRecord Index::commune(uint32_t id) const {
    const ByteView r = communes_meta_.sub(uint64_t{id} * 16, 16);
    // The 8-byte code field is cut at its first NUL, so "75056" padded with three NULs reads as
    // "75056".
    std::string_view code = r.sub(0, 8).as_chars();
    code = code.substr(0, code.find('\0'));
    if (!text::valid_utf8(code)) code = {};
    return CommuneRecord{code, r.u32(8), r.u32(12)};
}

std::string_view Index::commune_name(uint32_t id) const {
    if (id >= commune_count()) return {};
    return name(communes_meta_.u32(uint64_t{id} * 16 + 8));
}

std::pair<int32_t, int32_t> Index::commune_coords_e7(uint32_t id) const {
    auto lat = commune_coords_.try_i32(uint64_t{id} * 8);
    auto lon = commune_coords_.try_i32(uint64_t{id} * 8 + 4);
    if (!lat || !lon) return {0, 0};
    return {*lat, *lon};
}

std::string Index::house_number(uint32_t number, uint32_t suffix_id) const {
    std::string out = std::to_string(number);
    // A suffix id past the table adds nothing to the number.
    if (suffix_id < suffixes_.size()) out += suffixes_[suffix_id];
    return out;
}

std::optional<std::string_view> Index::meta_value(std::string_view key) const {
    // The scan is linear and the first pair with the key wins.
    for (const auto& [k, v] : meta_)
        if (k == key) return std::string_view(v);
    return std::nullopt;
}

GridCell Index::grid_cell(size_t i) const {
    const ByteView c = grid_cells_.sub(uint64_t{i} * 12, 12);
    return GridCell{c.u32(0), c.u32(4), c.u32(8)};
}

}  // namespace tarnwik
