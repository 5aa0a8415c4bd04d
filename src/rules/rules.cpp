/*
 * Builds rule tables from typed records and tracks which tables are in force on each thread.
 * from_section_owned parses a rules section into records, sorts them, and feeds each one through
 * Rules::add on top of a fresh copy of the defaults. add sends each entry by kind to a list, set
 * or map, and keeps the lead indexes up to date. current() returns the thread's installed rules,
 * or the process-wide fallback when none is installed. ScopedCurrent installs a thread pointer and
 * restores the previous one when it is destroyed.
 */
#include "rules/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "util/text.hpp"

namespace tarnwik {
namespace {

// A linear scan, used for the ordered list kinds that may hold duplicates.
bool list_contains(const rules::WordList& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

void Rules::add(int kind, std::string_view key, std::string_view value) {
    using namespace rules;
    const auto word = [&](WordList& l) { l.emplace_back(key); };
    const auto pair = [&](PairList& l) { l.emplace_back(std::string(key), std::string(value)); };
    const auto set = [&](WordSet& s) { s.emplace(key); };
    // A key with no space is its own lead word: find returns npos, so substr keeps the whole key.
    const auto vocabulary = [&](WordSet& s) {
        set(s);
        vocabulary_leads.emplace(key.substr(0, key.find(' ')));
    };
    // insert_or_assign lets a later entry for the same key replace an earlier one; list kinds keep
    // every entry instead.
    const auto map = [&](WordMap& m) { m.insert_or_assign(std::string(key), std::string(value)); };
    switch (kind) {
        case kCommuneAliases: map(commune_aliases); break;
        case kCityAliases: pair(city_aliases); break;
        case kAbbreviations: pair(abbreviations); break;
        case kMajorCities: word(major_cities); break;
        case kStreetTypesRu: word(street_types_ru); break;
        case kAffixes: set(affixes); break;
        case kCityMarkers: vocabulary(city_markers); break;
        case kCitySuffixes: vocabulary(city_suffixes); break;
        case kRegionWords: vocabulary(region_words); break;
        case kCountryNames: vocabulary(country_names); break;
        case kCountryWords: set(country_words); break;
        case kSettlementTypes: set(settlement_types); break;
        case kGardenWords: set(garden_words); break;
        case kArrondissementCities: set(arrondissement_cities); break;
        case kQuarterWords:
            set(quarter_words);
            // An empty key still enters the set but marks no lead byte.
            if (!key.empty()) quarter_word_leads.set(static_cast<uint8_t>(key.front()));
            break;
        case kStreetTypesFrIt: word(street_types_fr_it); break;
        case kStreetTypesOther: set(street_types_other); break;
        case kDeCityAliases: pair(de_city_aliases); break;
        case kDeAbbreviations: pair(de_abbreviations); break;
        case kDeStreetTypes: word(de_street_types); break;
        case kDeCountryWords: set(de_country_words); break;
        case kDeAdminTailWords: set(de_admin_tail_words); break;
        case kOptions: map(options); break;
        case kKind24Pairs: pair(kind24_pairs); break;
        case kKind25Words: set(kind25_words); break;
        case kPlaceLexicon: map(place_lexicon); break;
        default: break;  // unknown kinds come from newer builders; skip them
    }
}

bool Rules::is_street_type(std::string_view word) const {
    return street_types_other.contains(word) || list_contains(street_types_ru, word) ||
           list_contains(street_types_fr_it, word);
}

bool Rules::is_affix(std::string_view word) const {
    return is_street_type(word) || affixes.contains(word);
}

std::optional<std::string_view> Rules::commune_alias(std::string_view name) const {
    const auto it = commune_aliases.find(name);
    if (it == commune_aliases.end()) return std::nullopt;
    return std::string_view(it->second);
}

namespace rules {
namespace {

// Raw pointer to rules owned elsewhere; it is null until a ScopedCurrent installs some on this
// thread.
thread_local const Rules* CURRENT = nullptr;

struct Record {
    uint8_t kind;
    std::string key;
    std::string value;
};

}  // namespace

std::unique_ptr<Rules> from_section_owned(ByteView section) {
    // The section starts with a 4-byte record count; a shorter section yields no count.
    const auto count = section.try_u32(0);
    if (!count || *count == 0) return nullptr;

    std::vector<Record> records;
    // Every record takes at least 5 bytes, which bounds what a forged count
    // can make us reserve.
    records.reserve(std::min<uint64_t>(*count, section.size() / 5));
    uint64_t off = 4;
    // Each record is a kind byte, a 16-bit key length, the key, a 16-bit value length, then the
    // value. For example, key length 3 and value length 2 advance off by 5 + 3 + 2 = 10.
    for (uint32_t r = 0; r < *count; ++r) {
        const auto kind = section.try_u8(off);
        const auto key_len = section.try_u16(off + 1);
        // Any read past the end rejects the whole section, so no partial rules are applied.
        if (!kind || !key_len) return nullptr;
        const auto key = section.try_sub(off + 3, *key_len);
        const auto value_len = section.try_u16(off + 3 + *key_len);
        if (!key || !value_len) return nullptr;
        const auto value = section.try_sub(off + 5 + *key_len, *value_len);
        if (!value) return nullptr;
        records.push_back({*kind, text::lossy_utf8(key->as_chars()), text::lossy_utf8(value->as_chars())});
        off += 5 + uint64_t{*key_len} + *value_len;
    }

    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp-like), a prefix ordering before its extensions.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        // Sorting makes the result independent of section order: for map kinds, the greatest value
        // of a key is added last and wins.
        return std::tie(a.kind, a.key, a.value) < std::tie(b.kind, b.key, b.value);
    });

    // Section entries extend the defaults: lists grow and maps override.
    auto out = std::make_unique<Rules>(defaults());
    for (const Record& rec : records) out->add(rec.kind, rec.key, rec.value);
    return out;
}

const Rules& fallback() {
    // A function-local static is initialised once, even when first reached from several threads at
    // the same time.
    static const Rules FALLBACK = defaults();
    return FALLBACK;
}

const Rules& current() { return CURRENT ? *CURRENT : fallback(); }

// The previous pointer is saved so nested scopes unwind correctly.
ScopedCurrent::ScopedCurrent(const Rules& r) : saved_(CURRENT) { CURRENT = &r; }
ScopedCurrent::~ScopedCurrent() { CURRENT = saved_; }

}  // namespace rules
}  // namespace tarnwik
