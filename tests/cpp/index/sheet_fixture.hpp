// Small sheets for the opening tests: an exact description, written to a
// temporary file, opened by the engine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "builder/sheet.hpp"
#include "index/container.hpp"
#include "index/index.hpp"
#include "util/text.hpp"

namespace tarnwik::testing {

inline build::SheetSpec small_spec() {
    build::SheetSpec s;
    s.meta = {{"country", "it"}, {"layer", "addresses"}};
    s.communes.push_back({"A1", "Valmora", 40, 44.9, 8.6, {}});
    s.communes.push_back({"B2", "Borgo Lieto", 10, 44.95, 8.7, {}});
    build::StreetSpec roma{"Via Roma", 0, std::nullopt, std::nullopt, "15030", {}};
    for (uint32_t n : {1u, 2u, 3u, 5u}) roma.houses.push_back({n, "", 44.9 + n * 1e-5, 8.6, ""});
    build::StreetSpec vigne{"Via delle Vigne", 1, std::nullopt, std::nullopt, "", {}};
    vigne.houses.push_back({4, "a", 44.95, 8.7, "15031"});
    vigne.houses.push_back({4, "", 44.9501, 8.7, "15032"});
    s.streets = {roma, vigne};
    return s;
}

class TempSheet {
public:
    explicit TempSheet(const std::string& bytes) {
        char tmpl[] = "/tmp/tarnwik-test-XXXXXX";
        int fd = ::mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) {
            size_t off = 0;
            while (off < bytes.size()) {
                ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
            ::close(fd);
        }
    }
    ~TempSheet() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::string quoted() const { return text::debug_quote(path_); }

private:
    std::string path_;
};

inline std::string write_or_die(const build::SheetSpec& spec) {
    auto bytes = build::write_sheet(spec);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
    return bytes ? *bytes : std::string();
}

// The open error of `bytes`, with the temp path replaced by "{}" so that
// expected messages can be written literally.
inline std::string open_error(const std::string& bytes) {
    TempSheet t(bytes);
    auto idx = Index::open(t.path());
    if (idx) return "<opened>";
    std::string m = idx.error().message;
    const std::string q = t.quoted();
    if (auto at = m.find(q); at != std::string::npos) m.replace(at, q.size(), "{}");
    return m;
}

inline std::string open_error(const build::SheetSpec& spec) { return open_error(write_or_die(spec)); }

// Little-endian field patching inside a section of a written sheet.
inline void patch_u32(std::string& s, size_t off, uint32_t v) { std::memcpy(&s[off], &v, 4); }
inline void patch_u64(std::string& s, size_t off, uint64_t v) { std::memcpy(&s[off], &v, 8); }

// The sections of a written sheet, by id.
inline std::string section_bytes(const std::string& file, uint8_t id) {
    auto t = parse_sections(ByteView(file));
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    if (!t) return {};
    return file.substr((*t)[id].offset, (*t)[id].length);
}

// `spec` with its string pool led by `lead` instead of the empty string the
// writer puts at offset 0, so that offset 0 holds a real text: every pool
// offset of the sheet moves up, "no postcode" (a zero postcode_ref) stays 0.
// The result carries the moved sections as overrides.
inline build::SheetSpec with_pool_lead(build::SheetSpec spec, const std::string& lead) {
    const std::string file = write_or_die(spec);
    std::string names = section_bytes(file, section::names), communes = section_bytes(file, section::communes_meta),
                streets = section_bytes(file, section::streets_meta), houses = section_bytes(file, section::houses);
    EXPECT_FALSE(lead.empty());
    EXPECT_TRUE(!names.empty() && names[0] == '\0');
    const uint32_t shift = static_cast<uint32_t>(lead.size());  // 1 + size bytes where 1 was
    auto move = [&](std::string& s, size_t off) {
        uint32_t v;
        std::memcpy(&v, &s[off], 4);
        EXPECT_NE(v, 0u) << "a name at offset 0 would turn into the lead";
        patch_u32(s, off, v + shift);
    };
    for (size_t c = 0; c + 16 <= communes.size(); c += 16) move(communes, c + 8);
    for (size_t r = 0; r + 36 <= streets.size(); r += 36) {
        move(streets, r + 16);
        uint32_t ref;
        std::memcpy(&ref, &streets[r + 32], 4);
        if (ref == StreetRecord::kDictionaryMarker && spec.version >= 7) {
            uint64_t at;
            std::memcpy(&at, &streets[r + 20], 8);
            const auto n = static_cast<uint8_t>(houses[at]);
            EXPECT_LT(n, 0x80) << "one-byte dictionary counts only";
            for (uint8_t k = 0; k < n; ++k) move(houses, at + 1 + 4 * k);
        } else if (ref != 0 && ref != StreetRecord::kDictionaryMarker) {
            move(streets, r + 32);
        }
    }
    names = std::string(1, static_cast<char>(lead.size())) + lead + names.substr(1);
    spec.section_overrides[section::names] = names;
    spec.section_overrides[section::communes_meta] = communes;
    spec.section_overrides[section::streets_meta] = streets;
    spec.section_overrides[section::houses] = houses;
    return spec;
}

}  // namespace tarnwik::testing
