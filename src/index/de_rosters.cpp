// The German postcode roster and blank-postcode display projection.
//
// Both are built at every open of a German sheet, over every street, so they
// avoid work per street wherever they can: the roster is a counting sort over
// the five-digit postcode space, and the projection only computes the strict
// names of streets whose locality some postcode-less street shares.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "de/de.hpp"
#include "index/index.hpp"

namespace tarnwik {

namespace {

constexpr uint64_t kStreetRecord = 36;
constexpr uint64_t kCommuneRecord = 16;
constexpr uint64_t kU32Ids = uint64_t{1} << 32;
// Five-digit postcodes are below this.
constexpr uint32_t kPostcodeSpace = 100000;

struct StreetFields {
    uint32_t commune_id, postcode_num, name_off;
    uint64_t houses_off;
    uint32_t house_count, postcode_ref;
};

// Callers pass i below the record count, so the reads cannot fail.
StreetFields read_street(ByteView meta, uint64_t i) {
    const ByteView r = meta.sub(i * kStreetRecord, kStreetRecord);
    return StreetFields{r.u32(8), r.u32(12), r.u32(16), r.u64(20), r.u32(28), r.u32(32)};
}

std::optional<uint32_t> five_digits(std::string_view s) {
    if (s.size() != 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// The dictionary entries (u32 pool offsets) at the start of street i's block,
// or nothing when the block or the dictionary cannot be read.
std::optional<ByteView> house_dictionary(const DeRosterSource& src, uint64_t i, uint64_t street_count,
                                         const StreetFields& r) {
    uint64_t end = src.houses.size();
    if (i + 1 < street_count) end = src.streets_meta.u64((i + 1) * kStreetRecord + 20);
    if (r.houses_off > end || end > src.houses.size()) return std::nullopt;
    const ByteView block = src.houses.sub(r.houses_off, end - r.houses_off);
    size_t pos = 0;
    auto n = strict_varint(block, pos);
    if (!n || *n == 0 || *n > r.house_count) return std::nullopt;  // house_count < 2^32 bounds N too
    return block.try_sub(pos, *n * 4);
}

struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ViewMap = std::unordered_map<std::string, V, ViewHash, std::equal_to<>>;

}  // namespace

Result<std::vector<DePostcodeStreet>> Index::build_de_postcode_streets(const DeRosterSource& src) {
    const uint64_t n = src.streets_meta.size() / kStreetRecord;
    if (n > kU32Ids) return fail("DE postcode roster exceeds u32 street ids");

    // Pairs come out in street order, so a stable counting sort by postcode
    // leaves them sorted by (postcode, street).
    std::vector<DePostcodeStreet> pairs;
    pairs.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const StreetFields r = read_street(src.streets_meta, i);
        const auto id = static_cast<uint32_t>(i);
        if (r.postcode_ref == 0) {
            if (r.postcode_num >= 1 && r.postcode_num < kPostcodeSpace) pairs.push_back({r.postcode_num, id});
        } else if (r.postcode_ref == StreetRecord::kDictionaryMarker) {
            // Before version 7 the marker only means "no street postcode".
            if (src.version < 7) continue;
            auto dict = house_dictionary(src, i, n, r);
            if (!dict) return fail("DE street " + std::to_string(i) + " has an unreadable mixed-postcode dictionary");
            for (uint64_t k = 0; k < dict->size(); k += 4)
                if (auto pc = five_digits(pool_string(src.names, dict->u32(k)))) pairs.push_back({*pc, id});
        } else if (auto pc = five_digits(pool_string(src.names, r.postcode_ref))) {
            pairs.push_back({*pc, id});
        }
    }

    std::vector<uint32_t> starts(kPostcodeSpace + 1, 0);
    for (const DePostcodeStreet& p : pairs) ++starts[p.postcode + 1];
    for (uint32_t pc = 1; pc <= kPostcodeSpace; ++pc) starts[pc] += starts[pc - 1];
    std::vector<DePostcodeStreet> sorted(pairs.size());
    for (const DePostcodeStreet& p : pairs) sorted[starts[p.postcode]++] = p;
    // Equal pairs can only come from one street, so they end up adjacent.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
}

class DeProjectionBuilder {
public:
    explicit DeProjectionBuilder(const DeRosterSource& src)
        : src_(src),
          street_count_(src.streets_meta.size() / kStreetRecord),
          commune_count_(src.communes_meta.size() / kCommuneRecord) {}

    Result<DeBlankPostcodeDisplayProjection> build(std::span<const DePostcodeStreet> roster) {
        DeBlankPostcodeDisplayProjection out;
        if (src_.version < 7) return out;
        if (street_count_ > kU32Ids) return fail("DE blank-postcode roster exceeds u32 street ids");

        // The pairs of postcode-less streets: only they can get a run.
        for (uint64_t i = 0; i < street_count_; ++i) {
            const StreetFields r = read_street(src_.streets_meta, i);
            if (r.postcode_num != 0 || r.postcode_ref != 0) continue;
            const uint32_t loc = locality(r.commune_id);
            const uint64_t h = street_key(loc, r.name_off);
            slots_.push_back(Slot{h, loc, key_, false, 0});
            locality_wanted_[loc] = 1;
        }
        if (slots_.empty() || roster.empty()) return out;
        index_slots();

        std::vector<bool> rostered(street_count_, false);
        for (const DePostcodeStreet& p : roster)
            if (p.street < street_count_) rostered[p.street] = true;

        // Every street under one of those pairs, in ascending order; a pair
        // gets its run once a street of the roster is among them.
        std::vector<std::pair<uint32_t, uint32_t>> members;  // (street, slot)
        for (uint64_t j = 0; j < street_count_; ++j) {
            const StreetFields r = read_street(src_.streets_meta, j);
            const uint32_t loc = locality(r.commune_id);
            if (!locality_wanted_[loc]) continue;
            const uint64_t h = street_key(loc, r.name_off);
            const auto slot = find(h, loc);
            if (!slot) continue;
            members.emplace_back(static_cast<uint32_t>(j), *slot);
            if (rostered[j]) slots_[*slot].has_run = true;
        }

        std::vector<uint32_t> runs;  // slots with a run, in key order
        uint64_t total = 0;
        for (auto [street, slot] : members)
            if (slots_[slot].has_run && slots_[slot].count < DeBlankPostcodeDisplayProjection::kRunCap)
                ++slots_[slot].count;
        for (uint32_t s = 0; s < slots_.size(); ++s) {
            if (!slots_[s].has_run) continue;
            runs.push_back(s);
            total += slots_[s].count;
        }
        if (total > UINT32_MAX) return fail("DE blank-postcode projection size overflow");

        std::sort(runs.begin(), runs.end(), [this](uint32_t a, uint32_t b) {
            return std::pair{std::string_view(slots_[a].key), locality_keys_[slots_[a].loc]} <
                   std::pair{std::string_view(slots_[b].key), locality_keys_[slots_[b].loc]};
        });
        std::vector<uint32_t> next(slots_.size(), 0);  // where each run's next id goes
        out.entries_.reserve(runs.size());
        uint32_t start = 0;
        for (uint32_t s : runs) {
            const std::string_view street = slots_[s].key, loc = locality_keys_[slots_[s].loc];
            DeBlankPostcodeDisplayProjection::Entry e;
            e.key_off = out.keys_.size();
            e.street_len = static_cast<uint32_t>(street.size());
            e.locality_len = static_cast<uint32_t>(loc.size());
            e.start = start;
            e.len = slots_[s].count;
            out.keys_ += street;
            out.keys_ += loc;
            out.entries_.push_back(e);
            next[s] = start;
            start += e.len;
        }
        out.ids_.resize(total);
        // The counts above already stop at the cap; the first ids fill it.
        for (auto [street, slot] : members) {
            Slot& sl = slots_[slot];
            if (!sl.has_run || sl.count == 0) continue;
            out.ids_[next[slot]++] = street;
            --sl.count;
        }
        return out;
    }

private:
    // One (street key, locality) pair of a postcode-less street.
    struct Slot {
        uint64_t hash;
        uint32_t loc;
        std::string key;
        bool has_run;
        uint32_t count;
    };

    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }

    // The street's key into key_, and its hash together with the locality.
    // The hash only sorts out streets quickly; every hit is confirmed on the
    // texts, so equal hashes of different pairs cost time, not answers.
    uint64_t street_key(uint32_t loc, uint32_t name_off) {
        de::de_product_normalize_street_into(pool_string(src_.names, name_off), key_);
        uint64_t h = mix(uint64_t{loc} << 32 | (key_.size() & 0xFFFFFFFFu));
        size_t i = 0;
        for (; i + 8 <= key_.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, key_.data() + i, 8);
            h = mix(h ^ w);
        }
        uint64_t w = 0;
        std::memcpy(&w, key_.data() + i, key_.size() - i);
        return mix(h ^ w);
    }

    // Drops repeated pairs and files the rest in a probe table with a bit
    // filter in front: most streets share no pair and stop at the filter.
    void index_slots() {
        std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
            return std::tie(a.hash, a.loc, a.key) < std::tie(b.hash, b.loc, b.key);
        });
        slots_.erase(std::unique(slots_.begin(), slots_.end(),
                                 [](const Slot& a, const Slot& b) { return a.loc == b.loc && a.key == b.key; }),
                     slots_.end());
        uint64_t bits = 64;
        while (bits < 16 * slots_.size() && bits < (uint64_t{1} << 32)) bits *= 2;
        filter_.assign(bits / 64, 0);
        filter_mask_ = bits - 1;
        uint64_t cells = 16;
        while (cells < 2 * slots_.size()) cells *= 2;
        cells_.assign(cells, 0);
        cell_mask_ = cells - 1;
        for (uint32_t s = 0; s < slots_.size(); ++s) {
            const uint64_t h = slots_[s].hash;
            for (uint64_t b : {h & filter_mask_, (h >> 32) & filter_mask_}) filter_[b / 64] |= uint64_t{1} << (b % 64);
            uint64_t p = h & cell_mask_;
            while (cells_[p] != 0) p = (p + 1) & cell_mask_;
            cells_[p] = s + 1;
        }
    }

    // The slot of (key_, loc) with hash h.
    std::optional<uint32_t> find(uint64_t h, uint32_t loc) const {
        for (uint64_t b : {h & filter_mask_, (h >> 32) & filter_mask_})
            if (!(filter_[b / 64] >> (b % 64) & 1)) return std::nullopt;
        for (uint64_t p = h & cell_mask_; cells_[p] != 0; p = (p + 1) & cell_mask_) {
            const Slot& s = slots_[cells_[p] - 1];
            if (s.hash == h && s.loc == loc && s.key == key_) return cells_[p] - 1;
        }
        return std::nullopt;
    }

    // The number of the commune's locality key; communes whose names have
    // the same key share it. A commune past the table has the empty name.
    uint32_t locality(uint32_t commune) {
        constexpr uint32_t kUnset = UINT32_MAX;
        if (commune_locality_.empty()) commune_locality_.assign(commune_count_ + 1, kUnset);
        const uint64_t c = commune < commune_count_ ? commune : commune_count_;
        if (commune_locality_[c] != kUnset) return commune_locality_[c];
        std::string_view name;
        if (c < commune_count_) name = pool_string(src_.names, src_.communes_meta.u32(c * kCommuneRecord + 8));
        std::string key = de::de_product_normalize_text(name);
        auto [it, fresh] = locality_id_.try_emplace(std::move(key), static_cast<uint32_t>(locality_keys_.size()));
        if (fresh) {
            locality_keys_.push_back(it->first);
            locality_wanted_.push_back(0);
        }
        return commune_locality_[c] = it->second;
    }

    const DeRosterSource& src_;
    uint64_t street_count_, commune_count_;
    std::string key_;
    std::vector<uint32_t> commune_locality_;
    ViewMap<uint32_t> locality_id_;
    std::vector<std::string_view> locality_keys_;  // by locality number; keys of locality_id_
    std::vector<char> locality_wanted_;            // by locality number: a postcode-less street has it
    std::vector<Slot> slots_;
    std::vector<uint64_t> filter_;
    uint64_t filter_mask_ = 0;
    std::vector<uint32_t> cells_;  // slot + 1, 0: empty
    uint64_t cell_mask_ = 0;
};

Result<DeBlankPostcodeDisplayProjection> Index::build_de_blank_postcode_display_streets(
    const DeRosterSource& src, std::span<const DePostcodeStreet> roster) {
    return DeProjectionBuilder(src).build(roster);
}

}  // namespace tarnwik
