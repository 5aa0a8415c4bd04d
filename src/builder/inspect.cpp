/*
 * Summarises an opened index as one JSON object. The section list comes from reading the table of
 * contents straight from the file header, not from the by-id section table. Counts come from the
 * index's accessors, and the rules section is decoded record by record as far as its bytes allow.
 * ordered_json keeps members in the order they are added, so the output layout follows the order
 * of assignments in inspect_json. inspect_sheet only opens the path and hands the index to
 * inspect_json.
 */
#include "builder/inspect.hpp"

#include <nlohmann/json.hpp>

#include "builder/rules_file.hpp"
#include "index/container.hpp"
#include "rules/rules.hpp"
#include "util/bytes.hpp"

namespace tarnwik::build {

std::string_view section_name(int id) {
    // Indexed by id. The bound check uses section::kMaxId, so the array needs an entry for every
    // id up to it, and ids with an empty entry appear as a null name in the summary.
    static constexpr std::string_view names[] = {
        "",              "communes_fst",   "communes_meta", "commune_postings", "streets_fst",
        "streets_meta",  "houses",         "names",         "house_suffixes",   "reverse_grid",
        "SEC_PARSER",    "SEC_RANK",       "words_fst",     "word_postings",    "commune_coords",
        "SEC_RULES",     "",               "meta",
    };
    if (id < 0 || id > section::kMaxId) return "";
    return names[id];
}

namespace {

// The rules section's records by kind name, in section order: words as
// strings, pairs as [key, value]. Records past a cut-short one are not shown
// (the engine then ignores the whole section: "rules_used" says so).
nlohmann::ordered_json rules_json(const Index& index) {
    using nlohmann::ordered_json;
    ordered_json out = ordered_json::object();
    const SectionSlot& slot = index.sections()[section::rules];
    if (!slot.present) return out;
    const auto bytes = index.file().try_sub(slot.offset, slot.length);
    if (!bytes) return out;
    // The layout read here is a u32 record count, then per record a u8 kind, a u16 key length, the
    // key bytes, a u16 value length and the value bytes. So a record with a 3-byte key and no
    // value takes 8 bytes.
    const auto n = bytes->try_u32(0);
    uint64_t at = 4;
    for (uint32_t i = 0; n && i < *n; ++i) {
        const auto kind = bytes->try_u8(at);
        const auto key_len = bytes->try_u16(at + 1);
        // The fits check covers the key and the two bytes of the value length after it, which is
        // why the value length can be read below without a try_ call.
        if (!kind || !key_len || !bytes->fits(at + 3, *key_len + 2u)) break;
        const auto key = bytes->sub(at + 3, *key_len).as_chars();
        const auto value_len = bytes->u16(at + 3 + *key_len);
        if (!bytes->fits(at + 5 + *key_len, value_len)) break;
        const auto value = bytes->sub(at + 5 + *key_len, value_len).as_chars();
        at += 5u + *key_len + value_len;
        std::string name(rule_kind_name(*kind));
        // Kinds without a name are still shown, grouped under "kind N" (for example "kind 9"), so
        // no record is dropped for an unknown kind.
        if (name.empty()) name = "kind " + std::to_string(*kind);
        ordered_json& list = out[name];
        // A record with an empty value is listed as a bare word; any other is listed as a [key,
        // value] pair.
        if (value.empty())
            list.push_back(std::string(key));
        else
            list.push_back(ordered_json::array({std::string(key), std::string(value)}));
    }
    return out;
}

}  // namespace

std::string inspect_json(const Index& index) {
    using nlohmann::ordered_json;
    ordered_json out = ordered_json::object();
    out["path"] = index.path();
    out["format_version"] = index.version();

    // The table of contents in file order (the section table is by id).
    ordered_json sections = ordered_json::array();
    ByteView file = index.file();
    // Byte 5 holds the entry count. Entries start at byte 6 and are 17 bytes each: a u8 id, a u64
    // offset and a u64 length.
    uint8_t n = file.u8(5);
    for (uint8_t i = 0; i < n; ++i) {
        uint64_t at = 6 + 17u * i;
        int id = file.u8(at);
        ordered_json s = ordered_json::object();
        s["id"] = id;
        std::string_view name = section_name(id);
        s["name"] = name.empty() ? ordered_json(nullptr) : ordered_json(std::string(name));
        s["offset"] = file.u64(at + 1);
        s["length"] = file.u64(at + 9);
        sections.push_back(std::move(s));
    }
    out["sections"] = std::move(sections);

    out["communes"] = index.commune_count();
    out["streets"] = index.street_count();
    uint64_t houses = 0;
    for (size_t i = 0; i < index.street_count(); ++i) houses += index.street(static_cast<uint32_t>(i)).house_count;
    out["houses"] = houses;
    out["house_suffixes"] = index.suffixes().size() - 1;
    out["word_keys"] = index.words_fst().key_count();

    ordered_json meta = ordered_json::array();
    for (const auto& [k, v] : index.meta()) meta.push_back(ordered_json::array({k, v}));
    out["meta"] = std::move(meta);

    // Whether the engine reads the section (a cut-short one is ignored whole).
    out["rules_used"] = &index.rules() != &rules::fallback();
    out["rules"] = rules_json(index);

    if (const auto& c = index.center()) {
        out["center"] = ordered_json{{"lat", c->lat}, {"lon", c->lon}};
    } else {
        out["center"] = nullptr;
    }
    // The output is indented by two spaces, and bytes that are not valid UTF-8 are replaced
    // instead of making dump throw.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> inspect_sheet(std::string_view path) {
    auto index = Index::open(path);
    // The open error is passed on unchanged.
    if (!index) return std::unexpected(index.error());
    return inspect_json(**index);
}

}  // namespace tarnwik::build
