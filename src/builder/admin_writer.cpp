/*
 * Turns GeoJSON features into named polygon regions and writes them as the binary admin sidecar.
 * parse_admin_geojson walks a FeatureCollection or a single Feature through read_feature,
 * read_polygon and read_ring. These throw Bad with a path such as
 * "features[3].geometry.coordinates[0][2]", which becomes a failed Result, and share one stats
 * record by reference. encode_admin_sidecar rounds degrees to 1e7-unit integers, derives each
 * region's bounding box and lays out the records. write_admin_sidecar encodes, then publishes
 * through a temporary file, fsync and rename.
 */
#include "builder/admin_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "index/admin.hpp"
#include "util/text.hpp"

namespace tarnwik::build {

namespace {

using json = nlohmann::json;

// Thrown by the readers below and caught only in parse_admin_geojson, so any bad position fails
// the whole import.
struct Bad {
    std::string message;
};

using Ring = std::vector<std::pair<double, double>>;

// Positions are [longitude, latitude], with extra members such as altitude ignored. They are
// stored swapped, as (lat, lon).
Ring read_ring(const json& ring, const std::string& where) {
    if (!ring.is_array()) throw Bad{where + ": expected an array of positions"};
    Ring out;
    out.reserve(ring.size());
    for (size_t i = 0; i < ring.size(); ++i) {
        const json& p = ring[i];
        const std::string at = fmt::format("{}[{}]", where, i);
        if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
            throw Bad{at + ": expected [longitude, latitude]"};
        const double lon = p[0].get<double>(), lat = p[1].get<double>();
        // Bounds are inclusive: a latitude of exactly 90 or a longitude of exactly -180 passes.
        if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180)
            throw Bad{at + ": position out of range"};
        out.emplace_back(lat, lon);
    }
    // GeoJSON closes every ring by repeating its first point; the sidecar
    // joins last and first by itself.
    if (out.size() > 1 && out.front() == out.back()) out.pop_back();
    // At this point a closed triangle of four positions has become three points; the size check
    // leaves a one-point ring alone.
    return out;
}

// Appends to out, so all polygons of a MultiPolygon flatten into one ring list for the region.
// Dropped rings are not reported.
void read_polygon(const json& rings, const std::string& where, std::vector<Ring>& out) {
    if (!rings.is_array()) throw Bad{where + ": expected an array of rings"};
    for (size_t i = 0; i < rings.size(); ++i) {
        Ring r = read_ring(rings[i], fmt::format("{}[{}]", where, i));
        if (r.size() >= 3) out.push_back(std::move(r));  // a ring of fewer points encloses nothing
    }
}

void read_feature(const json& f, const std::string& where, std::string_view name_property,
                  std::vector<AdminRegionSpec>& out, AdminImportStats& st) {
    if (!f.is_object()) throw Bad{where + ": expected a Feature object"};
    // Counted before any check, so on success features equals regions + without_name +
    // not_polygonal.
    ++st.features;
    std::string name;
    // The name is checked before the geometry, so an unnamed feature is passed over even if its
    // coordinates are bad.
    if (auto props = f.find("properties"); props != f.end() && props->is_object())
        if (auto n = props->find(name_property); n != props->end() && n->is_string()) name = n->get<std::string>();
    if (name.empty()) {
        ++st.without_name;
        return;
    }
    auto geom = f.find("geometry");
    if (geom == f.end() || !geom->is_object()) {
        ++st.not_polygonal;
        return;
    }
    // value() throws a json type error when "type" exists but is not a string, and that is
    // reported as malformed GeoJSON. Other types such as Point leave the rings empty.
    const std::string type = geom->value("type", "");
    const std::string gwhere = where + ".geometry.coordinates";
    auto coords = geom->find("coordinates");
    AdminRegionSpec region{std::move(name), {}};
    // A Polygon without coordinates fails here; coordinates that are not an array fail inside
    // read_polygon.
    if (type == "Polygon") {
        if (coords == geom->end()) throw Bad{gwhere + ": missing"};
        read_polygon(*coords, gwhere, region.rings);
    } else if (type == "MultiPolygon") {
        if (coords == geom->end() || !coords->is_array()) throw Bad{gwhere + ": expected an array of polygons"};
        for (size_t i = 0; i < coords->size(); ++i)
            read_polygon((*coords)[i], fmt::format("{}[{}]", gwhere, i), region.rings);
    }
    if (region.rings.empty()) {
        ++st.not_polygonal;
        return;
    }
    out.push_back(std::move(region));
    ++st.regions;
}

// Rounds to the nearest 1e7 unit: 8.6 becomes 86000000. Callers range-check first, so the largest
// magnitude, 1.8e9, fits int32_t.
int32_t e7(double deg) { return static_cast<int32_t>(std::llround(deg * 1e7)); }

// The value's raw bytes are appended in host byte order.
void put_u16(std::string& o, uint16_t v) { o.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& o, uint32_t v) { o.append(reinterpret_cast<const char*>(&v), 4); }
void put_i32(std::string& o, int32_t v) { o.append(reinterpret_cast<const char*>(&v), 4); }

// Cuts at 255 bytes, backing off over continuation bytes (10xxxxxx) so the cut lands before a lead
// byte. For example, 254 ASCII bytes followed by a two-byte character give n = 254, and the
// character is dropped whole.
std::string clip255(std::string_view s) {
    if (s.size() <= 255) return std::string(s);
    size_t n = 255;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

}  // namespace

Result<std::vector<AdminRegionSpec>> parse_admin_geojson(std::string_view text, std::string_view name_property,
                                                         AdminImportStats* stats) {
    // The parse runs without exceptions; a discarded document means the text is not JSON.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail("not valid JSON");
    AdminImportStats st;
    std::vector<AdminRegionSpec> out;
    try {
        // A document that is not an object, or has no "type", falls through to the GeoJSON error.
        const std::string type = doc.is_object() ? doc.value("type", "") : "";
        if (type == "FeatureCollection") {
            auto features = doc.find("features");
            if (features == doc.end() || !features->is_array()) throw Bad{"features: expected an array"};
            for (size_t i = 0; i < features->size(); ++i)
                read_feature((*features)[i], fmt::format("features[{}]", i), name_property, out, st);
        } else if (type == "Feature") {
            read_feature(doc, "feature", name_property, out, st);
        } else {
            throw Bad{"expected a GeoJSON FeatureCollection or Feature"};
        }
    } catch (const Bad& b) {
        return fail(b.message);
    } catch (const json::exception& e) {
        return fail(std::string("malformed GeoJSON: ") + e.what());
    }
    // stats is written only on success.
    if (stats) *stats = st;
    return out;
}

// Layout: the magic, a 32-bit region count, then for each region a one-byte name length, the name,
// min_lat, min_lon, max_lat, max_lon as int32, a 16-bit ring count, and for each ring a 16-bit
// point count followed by int32 lat, lon pairs.
Result<std::string> encode_admin_sidecar(const std::vector<AdminRegionSpec>& regions) {
    if (regions.size() > UINT32_MAX) return fail("too many regions");
    std::string out(kAdminMagic, 4);
    put_u32(out, static_cast<uint32_t>(regions.size()));
    for (const AdminRegionSpec& r : regions) {
        if (r.rings.size() > 0xFFFF)
            return fail(fmt::format("region {} has more than 65535 rings", text::debug_quote(r.name)));
        // Rings go into their own buffer because the bounding box has to be written before them.
        // For example, a single point at 44.9, 8.6 gives min = max = 449000000, 86000000.
        int32_t min_lat = INT32_MAX, min_lon = INT32_MAX, max_lat = INT32_MIN, max_lon = INT32_MIN;
        std::string rings;
        for (const Ring& ring : r.rings) {
            if (ring.size() > 0xFFFF)
                return fail(fmt::format("region {} has a ring of more than 65535 points", text::debug_quote(r.name)));
            put_u16(rings, static_cast<uint16_t>(ring.size()));
            for (auto [lat, lon] : ring) {
                // Positions are checked again because the regions passed in need not come from
                // parse_admin_geojson.
                if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180)
                    return fail(fmt::format("region {} has a position out of range", text::debug_quote(r.name)));
                const int32_t y = e7(lat), x = e7(lon);
                min_lat = std::min(min_lat, y), max_lat = std::max(max_lat, y);
                min_lon = std::min(min_lon, x), max_lon = std::max(max_lon, x);
                put_i32(rings, y);
                put_i32(rings, x);
            }
        }
        if (min_lat > max_lat) min_lat = max_lat = min_lon = max_lon = 0;  // no points at all
        const std::string name = clip255(r.name);
        out.push_back(static_cast<char>(name.size()));
        out += name;
        put_i32(out, min_lat);
        put_i32(out, min_lon);
        put_i32(out, max_lat);
        put_i32(out, max_lon);
        put_u16(out, static_cast<uint16_t>(r.rings.size()));
        out += rings;
    }
    return out;
}

Result<std::string> write_admin_sidecar(const std::string& sheet_path, const std::vector<AdminRegionSpec>& regions) {
    auto bytes = encode_admin_sidecar(regions);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string path = admin_sidecar_path(sheet_path);
    // The temporary file sits in the target's directory, as "dir/.name.tmp-PID", so the final
    // rename stays within one directory.
    const size_t slash = path.rfind('/');
    const std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                            path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-" +
                            std::to_string(::getpid());
    ::unlink(tmp.c_str());
    // A leftover file of the same name was unlinked first, so O_EXCL fails only on a new conflict.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot create " + text::debug_quote(tmp) + ": " + std::strerror(errno));
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes at done; EINTR is retried
    // without counting.
    while (done < bytes->size()) {
        const ssize_t w = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("cannot write " + text::debug_quote(tmp) + ": " + std::strerror(e));
        }
        done += static_cast<size_t>(w);
    }
    // The data is flushed before close and rename. errno is saved because close may overwrite it.
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    if (::close(fd) != 0 || !synced) {
        // Reports fsync's error if fsync failed, otherwise close's.
        const int e = synced ? errno : sync_errno;
        ::unlink(tmp.c_str());
        return fail("cannot write " + text::debug_quote(tmp) + ": " + std::strerror(e));
    }
    // rename replaces any existing sidecar at path in one step; the temporary file is removed on
    // failure.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("cannot rename the admin sidecar to " + text::debug_quote(path) + ": " + std::strerror(e));
    }
    return path;
}

}  // namespace tarnwik::build
