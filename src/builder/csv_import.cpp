/*
 * Reads address CSV files into the sheet specification that finish() returns. A buffered CSV
 * reader yields records, the address columns are found by header name, and each row is checked,
 * assigned to a commune and a street, and stored as a house unless it repeats one already seen.
 * Other sources can feed rows through begin_source and add_record, which share the same checking
 * path as CSV rows. An optional postcode table names places for rows without CITY and adds
 * communes for places that have no addresses. Input is refused once finish() has run; finish()
 * merges German town spellings when the country is "de", builds communes, streets and houses, and
 * empties the accumulators.
 */
#include "builder/csv_import.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "builder/fr_arrondissements.hpp"
#include "builder/town_spellings.hpp"
#include "norm/norm.hpp"
#include "util/text.hpp"

namespace tarnwik::build {

// ---------------------------------------------------------------------------
// CsvReader

struct CsvReader::Impl {
    // The stream records are read from; the reader does not own it, so the stream must outlive the
    // reader.
    std::istream& in;
    // A 1 MiB window over the input: pos is the next unread byte and len the number of valid
    // bytes, so the window is used up when pos == len.
    std::vector<char> buf = std::vector<char>(1 << 20);
    size_t pos = 0, len = 0;
    // Set once a read returns no bytes; after that fill() never touches the stream again.
    bool eof = false;
    // Cleared by the first next() call, the only point where a byte-order mark is looked for.
    bool at_start = true;
    // One-based physical line of the next unread byte; CRLF, a lone CR and a lone LF each count as
    // one line end, also inside quoted fields.
    uint64_t line = 1;

    explicit Impl(std::istream& s) : in(s) {}

    // Replaces the window with the next block of the stream and reports whether any byte arrived;
    // a short read is accepted, and only a read of zero bytes marks the end.
    bool fill() {
        if (eof) return false;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        len = static_cast<size_t>(in.gcount());
        pos = 0;
        if (len == 0) {
            eof = true;
            return false;
        }
        return true;
    }
    // The next byte as 0..255, or -1 at the end of input, refilling the window when it is used up;
    // nothing is consumed.
    int peek() {
        if (pos == len && !fill()) return -1;
        return static_cast<unsigned char>(buf[pos]);
    }
    int get() {
        int c = peek();
        if (c >= 0) ++pos;
        return c;
    }
    // After a '\r' has been taken: a following '\n' belongs to the same line end.
    void finish_cr() {
        if (peek() == '\n') ++pos;
        ++line;
    }

    // Drops a leading UTF-8 byte-order mark so it does not become part of the first header name.
    void skip_bom() {
        at_start = false;
        static constexpr unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
        // The buffer holds at least three bytes unless the input is shorter.
        if (peek() < 0) return;
        // An input shorter than three bytes cannot hold the mark, so the comparison is skipped.
        if (len - pos >= 3 && std::equal(bom, bom + 3, reinterpret_cast<unsigned char*>(&buf[pos])))
            pos += 3;
    }

    // Reads one record into rec, reusing its storage, and returns false only when no record is
    // left. Fields are raw bytes with no trimming, and an unclosed quote or text after a closing
    // quote sets bad_quoting instead of failing the read.
    bool next(CsvRecord& rec) {
        if (at_start) skip_bom();
        rec.fields.clear();
        rec.bad_quoting = false;
        // Blank lines are not records.
        for (;;) {
            int c = peek();
            if (c < 0) return false;
            if (c == '\n') { ++pos; ++line; continue; }
            if (c == '\r') { ++pos; finish_cr(); continue; }
            // Any other byte, a space included, starts a record, so a line holding only spaces
            // yields a one-field record.
            break;
        }
        // Taken after the blank lines, so it is the line where the record starts even when quoted
        // line breaks carry it onto later lines.
        rec.line = line;
        std::string field;
        for (;;) {
            field.clear();
            int c = peek();
            // A field is quoted only when its very first byte is a quote; a quote later in a field
            // is kept literally by the unquoted branch.
            if (c == '"') {
                ++pos;
                bool closed = false;
                for (;;) {
                    c = get();
                    if (c < 0) break;
                    if (c == '"') {
                        // A doubled quote inside a quoted field stands for one quote character:
                        // "a""b" reads as a"b.
                        if (peek() == '"') { ++pos; field.push_back('"'); continue; }
                        closed = true;
                        break;
                    }
                    // Line breaks stay in the field; a CR counts as a line end only when no LF
                    // follows, so a CRLF is counted once, at its LF.
                    if (c == '\n') ++line;
                    else if (c == '\r' && peek() != '\n') ++line;
                    field.push_back(static_cast<char>(c));
                }
                // An unclosed quote swallows the rest of the input, so the record ends here with
                // the fields read so far and bad_quoting set.
                if (!closed) {
                    rec.bad_quoting = true;
                    rec.fields.push_back(std::move(field));
                    return true;
                }
                // Anything between the closing quote and the separator is broken quoting; keep it.
                for (;;) {
                    c = peek();
                    if (c < 0 || c == ',' || c == '\n' || c == '\r') break;
                    // For "ab"c,d the first field becomes abc and the whole record is flagged.
                    rec.bad_quoting = true;
                    field.push_back(static_cast<char>(c));
                    ++pos;
                }
            } else {
                for (;;) {
                    // Scan the buffered bytes in one go; this loop carries most of the input.
                    if (pos == len && !fill()) break;
                    // Start of this window's share of the field; a field crossing a window
                    // boundary is appended in pieces over several refills.
                    size_t start = pos;
                    while (pos < len) {
                        char ch = buf[pos];
                        if (ch == ',' || ch == '\n' || ch == '\r') break;
                        ++pos;
                    }
                    field.append(&buf[start], pos - start);
                    // Stopped on a separator inside the window; otherwise the window ran out and
                    // the outer loop refills it.
                    if (pos < len) break;
                }
            }
            // Consumes the byte that ended the field: a comma leads to another field, while a line
            // end or the end of input (-1) ends the record. So "a," gives two fields, the second
            // empty, and a last line without a line end is still returned.
            c = get();
            rec.fields.push_back(field);
            if (c == ',') continue;
            if (c == '\n') ++line;
            else if (c == '\r') finish_cr();
            return true;
        }
    }
};

CsvReader::CsvReader(std::istream& in) : impl_(std::make_unique<Impl>(in)) {}
CsvReader::~CsvReader() = default;
bool CsvReader::next(CsvRecord& rec) { return impl_->next(rec); }
// Only a hard stream error counts as failure; reaching the end of input does not.
bool CsvReader::failed() const { return impl_->in.bad(); }

// ---------------------------------------------------------------------------
// Row checks

std::string_view skip_reason_name(SkipReason r) {
    switch (r) {
        case SkipReason::bad_quoting: return "bad quoting";
        case SkipReason::field_count: return "wrong field count";
        case SkipReason::invalid_utf8: return "invalid UTF-8";
        case SkipReason::field_too_long: return "field too long";
        case SkipReason::bad_coordinates: return "bad coordinates";
        case SkipReason::empty_street: return "empty street";
        case SkipReason::empty_number: return "empty number";
        case SkipReason::number_without_digits: return "number without leading digits";
        case SkipReason::number_too_large: return "number too large";
        case SkipReason::duplicate: return "duplicate";
    }
    // Reached only for a value outside the listed reasons.
    return "?";
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Trims ASCII white space only; every other byte stays, multibyte spaces included.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Splits a house number into its leading decimal value and a text suffix. Errors are an empty text
// after trimming, no leading digit ("A1"), or a value above the uint32 maximum, caught digit by
// digit so the 64-bit accumulator cannot overflow. Leading zeros are accepted: "007" gives 7.
std::expected<HouseNumber, SkipReason> split_house_number(std::string_view raw) {
    std::string_view s = trim(raw);
    if (s.empty()) return std::unexpected(SkipReason::empty_number);
    size_t n = 0;
    uint64_t value = 0;
    while (n < s.size() && is_digit(s[n])) {
        value = value * 10 + static_cast<uint64_t>(s[n] - '0');
        if (value > std::numeric_limits<uint32_t>::max())
            return std::unexpected(SkipReason::number_too_large);
        ++n;
    }
    if (n == 0) return std::unexpected(SkipReason::number_without_digits);
    // The suffix is what a query's house number reads as: the normalised text
    // after the digits, its pieces joined without spaces, because the search
    // glues the suffix tokens that follow a number ("90/H" and "90 h" both
    // read as 90 with suffix "h"; normalising splits "1234A" into "1234 a").
    std::string norm = norm::normalize(s);
    // The suffix starts after the leading digits of the normalised text; the value itself was
    // taken from the raw digits above.
    size_t d = 0;
    while (d < norm.size() && is_digit(norm[d])) ++d;
    std::string suffix;
    for (char c : std::string_view(norm).substr(d))
        if (c != ' ') suffix.push_back(c);
    return HouseNumber{static_cast<uint32_t>(value), std::move(suffix)};
}

// Parses a decimal degree value. std::from_chars rejects a leading '+', so one is removed first.
// The whole trimmed text must be consumed, so "48.1x" fails; NaN and infinities are refused too,
// and range checks are left to callers.
std::optional<double> parse_coordinate(std::string_view field) {
    std::string_view s = trim(field);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Counts every skipped row except duplicates, which the report lists on a line of their own.
uint64_t ImportStats::rows_skipped() const {
    uint64_t n = 0;
    for (size_t i = 0; i < kSkipReasonCount; ++i)
        if (i != static_cast<size_t>(SkipReason::duplicate)) n += by_reason[i];
    return n;
}

// ---------------------------------------------------------------------------
// Import

namespace {

// Fields longer than this after trimming are refused, as are longer number suffixes.
constexpr size_t kMaxTextBytes = 255;  // one length byte in the string pool

// Column lookup by name, ASCII case-insensitive, surrounding white space ignored.
std::vector<int> find_columns(const std::vector<std::string>& header,
                              const std::vector<std::string_view>& wanted,
                              std::vector<std::string_view>& missing) {
    // For each wanted name, the index of the first header field matching it, or -1, with each
    // unmatched name appended to missing. Only the header's letters are upper-cased before
    // comparing, so wanted names must be given in upper case; a header "lat" matches "LAT".
    std::vector<int> idx(wanted.size(), -1);
    for (size_t w = 0; w < wanted.size(); ++w) {
        for (size_t i = 0; i < header.size(); ++i) {
            std::string_view h = trim(header[i]);
            if (h.size() != wanted[w].size()) continue;
            bool eq = true;
            for (size_t k = 0; k < h.size() && eq; ++k) {
                char a = h[k];
                if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
                eq = a == wanted[w][k];
            }
            if (eq) { idx[w] = static_cast<int>(i); break; }
        }
        if (idx[w] < 0) missing.push_back(wanted[w]);
    }
    return idx;
}

// Joins the pieces with sep between them, for error messages.
std::string join(const std::vector<std::string_view>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Where a file's header puts the wanted columns, in the order of the wanted list.
struct Header {
    std::vector<int> col;  // index of each wanted column
    size_t width = 0;      // the header's field count: every record must have as many
};

// The first record of a file. Refused when it is missing or lacks one of the
// wanted columns.
Result<Header> read_header(CsvReader& reader, std::string_view name,
                           const std::vector<std::string_view>& wanted) {
    // Reads the first record as the header. A read error and an empty input are told apart here,
    // since both make next() return false. Extra columns are allowed; later records need only
    // match the header's field count.
    CsvRecord rec;
    if (!reader.next(rec)) {
        if (reader.failed()) return fail(std::string(name) + ": read error");
        return fail(std::string(name) + ": empty file, expected the header " + join(wanted, ","));
    }
    std::vector<std::string_view> missing;
    auto idx = find_columns(rec.fields, wanted, missing);
    if (!missing.empty())
        return fail(std::string(name) + ": header lacks column" + (missing.size() > 1 ? "s " : " ") +
                    join(missing, ", ") + " (expected " + join(wanted, ",") + ")");
    return Header{std::move(idx), rec.fields.size()};
}

// Fixed-point degrees in units of 1e-7, rounded to nearest: 48.8566 becomes 488566000. Within ±180
// degrees the result stays inside int32. Positions closer than half a unit become equal, which
// both duplicate checks rely on.
int32_t to_e7(double deg) { return static_cast<int32_t>(std::llround(deg * 1e7)); }

// Great-circle distance by the haversine formula; 12742 km is twice the mean Earth radius of 6371
// km. Clamping a at 1 keeps asin defined when rounding pushes a past 1.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double r = M_PI / 180;
    double dlat = (lat2 - lat1) * r, dlon = (lon2 - lon1) * r;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * r) * std::cos(lat2 * r) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 12742.0 * std::asin(std::sqrt(std::min(1.0, a)));
}

// Gives each distinct string a dense id in first-seen order, with texts[id] turning the id back
// into the string. The importer interns the empty string first, so id 0 stands for "no suffix" or
// "no postcode".
struct Interner {
    std::vector<std::string> texts;
    std::unordered_map<std::string, uint32_t> ids;
    uint32_t id(std::string_view s) {
        // The map is keyed by std::string, so the lookup builds a temporary copy.
        auto it = ids.find(std::string(s));
        if (it != ids.end()) return it->second;
        uint32_t i = static_cast<uint32_t>(texts.size());
        texts.emplace_back(s);
        ids.emplace(texts.back(), i);
        return i;
    }
};

// What makes two houses the same: street, number, suffix and position rounded to 1e-7 degree. The
// postcode is not part of it, so two rows that differ only in postcode are duplicates.
struct HouseKey {
    uint32_t street, number, suffix;
    int32_t lat_e7, lon_e7;
    bool operator==(const HouseKey&) const = default;
};
// Mixes the five fields in a fixed order; coordinates enter as their 32-bit pattern, so negative
// values mix like any other.
struct HouseKeyHash {
    size_t operator()(const HouseKey& k) const {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        auto mix = [&](uint64_t v) {
            h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        };
        mix(k.street);
        mix(k.number);
        mix(k.suffix);
        mix(static_cast<uint32_t>(k.lat_e7));
        mix(static_cast<uint32_t>(k.lon_e7));
        return static_cast<size_t>(h);
    }
};

// Where a house was first seen, kept so that a later duplicate can name it in the log.
struct Origin {
    int64_t value;
    uint32_t file;
    RecordOrigin::Kind kind;
};

// Running totals for a commune while rows arrive; the sums divided by houses give its position in
// finish(). districts keeps insertion order, while district_set answers whether a name is already
// there.
struct CommuneAcc {
    std::string name;
    double sum_lat = 0, sum_lon = 0;
    uint64_t houses = 0;
    std::vector<std::string> districts;  // distinct, first appearance first
    std::unordered_set<std::string> district_set;
    std::unordered_set<uint32_t> postcodes;  // of its rows (interned; 0 = none)
    std::vector<std::string> spellings;      // other names it was written with
    // Set only by merge_town_spellings, which runs only for German sheets.
    std::optional<std::string> short_name;
    bool ortsteil = false;  // a German Ortsteil, named as its town on purpose
};

// A house before output: suffix and postcode are interner ids, 0 meaning empty.
struct HouseAcc {
    uint32_t number, suffix, postcode;
    double lat, lon;
};

struct StreetAcc {
    uint32_t commune;
    std::string name;
    std::vector<HouseAcc> houses;
};

// One usable row of the postcode table, kept per postcode for the nearest-place lookup.
struct PlaceRow {
    std::string name;
    double lat, lon;
};

// Postcode-table rows of one place, averaged into a position for a commune that has no addresses.
struct PlaceGroup {
    std::string name;
    double sum_lat = 0, sum_lon = 0;
    uint64_t rows = 0;
};

// Positions in kAddressColumns; kCols is their count and sizes the per-row field array.
enum Col { LON, LAT, NUMBER, STREET, UNIT, CITY, DISTRICT, REGION, POSTCODE, ID, kCols };
const std::vector<std::string_view> kAddressColumns = {
    "LON", "LAT", "NUMBER", "STREET", "UNIT", "CITY", "DISTRICT", "REGION", "POSTCODE", "ID"};
// Columns whose text the import uses (and therefore checks), in the order of
// the checks, with the record member that carries each.
struct UsedColumn {
    Col col;
    std::string_view AddressRecord::*field;
};
// UNIT and ID are absent, so their text is neither checked nor used. The order decides which
// column a skip names when several are faulty.
constexpr UsedColumn kUsedColumns[] = {
    {LON, &AddressRecord::lon},       {LAT, &AddressRecord::lat},
    {NUMBER, &AddressRecord::number}, {STREET, &AddressRecord::street},
    {CITY, &AddressRecord::city},     {DISTRICT, &AddressRecord::district},
    {REGION, &AddressRecord::region}, {POSTCODE, &AddressRecord::postcode},
};

// Names a row in log messages: "file:12" for a line, "file:n12" for a node, "file:w12" for a way.
std::string origin_text(const std::string& source, RecordOrigin::Kind kind, int64_t value) {
    std::string out = source;
    out.push_back(':');
    if (kind == RecordOrigin::Kind::node) out.push_back('n');
    else if (kind == RecordOrigin::Kind::way) out.push_back('w');
    out += std::to_string(value);
    return out;
}

// Positions in kPostcodeColumns, in the same order.
enum PCol { P_POSTCODE, P_PLACE, P_STATE, P_PROVINCE, P_COMMUNITY, P_COMMUNITY_CODE, P_LAT, P_LON };
const std::vector<std::string_view> kPostcodeColumns = {
    "POSTCODE", "PLACE", "STATE", "PROVINCE", "COMMUNITY", "COMMUNITY_CODE", "LAT", "LON"};

}  // namespace

// Accumulates rows into communes, streets and houses, all referred to by index, until finish()
// turns them into the sheet; finished bars all input after that.
struct AddressImporter::Impl {
    ImportOptions opt;
    ImportStats stats;
    // Source names, indexed by the file number stored with each row's origin.
    std::vector<std::string> files;
    // How many skips of each reason have been logged, capping log lines at opt.reports_per_reason
    // per reason.
    std::array<size_t, kSkipReasonCount> reported{};

    std::vector<CommuneAcc> communes;
    // Commune key to index. Keys are name and region for ordinary communes, city, region and
    // district for Ortsteile, arrondissement and region for arrondissements, each part separated
    // by \x1f, and \x1e plus the postcode for rows that give no name at all.
    std::unordered_map<std::string, uint32_t> commune_ids;
    // The first commune created under each name, joined by rows that give no region.
    std::unordered_map<std::string, uint32_t> first_of_name;
    std::vector<StreetAcc> streets;
    std::unordered_map<std::string, uint32_t> street_ids;
    Interner suffixes, postcodes;
    // Every house added so far with its first origin; a key already present makes a row a
    // duplicate.
    std::unordered_map<HouseKey, Origin, HouseKeyHash> seen;

    // Postcode-table places by postcode, filled by load_postcodes and consulted as address rows
    // arrive.
    std::unordered_map<std::string, std::vector<PlaceRow>> places_by_postcode;
    std::vector<PlaceGroup> place_groups;
    std::unordered_map<std::string, uint32_t> place_group_ids;

    bool finished = false;

    // Reserves id 0 in both interners for the empty string; finish() and the commune postcode sets
    // rely on it.
    explicit Impl(ImportOptions o) : opt(std::move(o)) {
        suffixes.id("");
        postcodes.id("");
    }

    // Counts a skipped row under its reason and logs it while that reason's quota lasts; nothing
    // is logged without opt.log. Returning the reason lets callers write return skip(...).
    SkipReason skip(SkipReason r, uint32_t file, RecordOrigin at, const std::string& detail) {
        size_t i = static_cast<size_t>(r);
        ++stats.by_reason[i];
        if (opt.log && reported[i] < opt.reports_per_reason) {
            ++reported[i];
            *opt.log << origin_text(files[file], at.kind, at.value) << ": skipped (" << skip_reason_name(r) << ")";
            if (!detail.empty()) *opt.log << ": " << detail;
            *opt.log << "\n";
        }
        return r;
    }

    // The place a CITY-less row with this postcode lies in: the nearest of
    // the table's places for that postcode.
    const std::string* postcode_place(std::string_view postcode, double lat, double lon) const {
        if (postcode.empty()) return nullptr;
        auto it = places_by_postcode.find(std::string(postcode));
        if (it == places_by_postcode.end()) return nullptr;
        const PlaceRow* best = nullptr;
        double best_d = 0;
        for (const PlaceRow& p : it->second) {
            double d = haversine_km(lat, lon, p.lat, p.lon);
            // Only a strictly nearer place replaces the best, so among places at equal distance
            // the first listed wins.
            if (!best || d < best_d) { best = &p; best_d = d; }
        }
        return best ? &best->name : nullptr;
    }

    // True for country "de" in either letter case; OR-ing with 0x20 lower-cases an ASCII letter.
    bool german() const {
        return opt.country.size() == 2 && (opt.country[0] | 0x20) == 'd' && (opt.country[1] | 0x20) == 'e';
    }

    // A German municipality's Ortsteil (a village of it, in DISTRICT) is a
    // commune of its own: its streets repeat the names of streets in the
    // other Ortsteile (every village has its Dorfstraße), and a sheet holds
    // one street of a name per commune. It bears the municipality's name, as
    // postal addresses do ("14476 Potsdam"), and is known also as the
    // Ortsteil and as "City-Ortsteil": "Dorfstraße 4, Satzkorn" and "14476
    // Potsdam-Satzkorn" reach only the village's street, "14476 Potsdam" it
    // and its namesakes in the other villages.
    uint32_t ortsteil_for(std::string_view city, std::string_view district, std::string_view region) {
        // The district is part of the key, so each Ortsteil of a town is a commune of its own, and
        // the same names in another region stay apart. Ortsteile are not entered in first_of_name,
        // so a region-less row with only a city never joins one.
        std::string key(city);
        key.push_back('\x1f');
        key.append(region).push_back('\x1f');
        key.append(district);
        auto [it, inserted] = commune_ids.try_emplace(std::move(key), static_cast<uint32_t>(communes.size()));
        if (inserted) {
            communes.emplace_back();
            CommuneAcc& c = communes.back();
            c.ortsteil = true;
            c.name = std::string(city);
            // For city "Potsdam" and district "Satzkorn" the aliases become "Satzkorn" and
            // "Potsdam-Satzkorn"; the set keeps them unique.
            for (std::string alias : {std::string(district), std::string(city) + "-" + std::string(district)}) {
                auto [d, fresh] = c.district_set.emplace(std::move(alias));
                if (fresh) c.districts.push_back(*d);
            }
        }
        return it->second;
    }

    bool french() const {
        return opt.country.size() == 2 && (opt.country[0] | 0x20) == 'f' && (opt.country[1] | 0x20) == 'r';
    }

    // An arrondissement of Paris, Lyon or Marseille, under the one name
    // queries resolve it to, known also as the city, by its short name and
    // as the source wrote it ("Paris 15").
    uint32_t arrondissement_for(FrArrondissement a, std::string_view city, std::string_view region) {
        // Keyed by the arrondissement's name and region, so every spelling the source uses for it
        // reaches one commune. Each new spelling becomes an alias unless it equals the name, and
        // the commune is registered in first_of_name like an ordinary one.
        std::string key = a.name;
        key.push_back('\x1f');
        key.append(region);
        auto [it, inserted] = commune_ids.try_emplace(std::move(key), static_cast<uint32_t>(communes.size()));
        if (inserted) {
            communes.emplace_back();
            communes.back().name = a.name;
            first_of_name.try_emplace(a.name, it->second);
        }
        CommuneAcc& c = communes[it->second];
        for (std::string alias : {std::move(a.city), std::move(a.short_name), std::string(city)}) {
            if (alias == c.name) continue;
            auto [d, fresh] = c.district_set.emplace(std::move(alias));
            if (fresh) c.districts.push_back(*d);
        }
        return it->second;
    }

    // Chooses the commune of a row, creating it on first use. German rows whose district differs
    // from the city go to an Ortsteil, and French city names that map to an arrondissement go
    // there. Otherwise the name is the first non-empty of CITY, the nearest postcode-table place,
    // DISTRICT and REGION.
    uint32_t commune_for(std::string_view city, std::string_view district, std::string_view region,
                         std::string_view postcode, double lat, double lon) {
        if (german() && !city.empty() && !district.empty() && district != city)
            return ortsteil_for(city, district, region);
        if (french() && !city.empty())
            if (auto a = fr_arrondissement_of(city, postcode)) return arrondissement_for(std::move(*a), city, region);
        std::string key;
        std::string_view name;
        if (!city.empty()) {
            name = city;
        } else if (const std::string* place = postcode_place(postcode, lat, lon)) {
            name = *place;
        } else if (!district.empty()) {
            name = district;
        } else if (!region.empty()) {
            name = region;
        }
        if (!name.empty()) {
            // Without a region to tell same-named places apart, a row joins
            // the first commune of its name.
            if (region.empty())
                if (auto it = first_of_name.find(std::string(name)); it != first_of_name.end()) return it->second;
            key.reserve(name.size() + region.size() + 1);
            key.append(name).push_back('\x1f');
            key.append(region);
        } else {
            // Rows naming no place share one unnamed commune per postcode; the \x1e prefix keeps
            // these keys apart from named ones. Rows with neither a name nor a postcode all land
            // in a single unnamed commune.
            key.push_back('\x1e');
            key.append(postcode);
        }
        auto [it, inserted] = commune_ids.try_emplace(std::move(key), static_cast<uint32_t>(communes.size()));
        if (inserted) {
            communes.emplace_back();
            communes.back().name = std::string(name);
            // Only the first commune of a name is recorded, so later region-less rows of that name
            // join it even when other regions have their own commune of that name.
            if (!name.empty()) first_of_name.try_emplace(std::string(name), it->second);
        }
        return it->second;
    }

    // A street is its commune plus the exact trimmed name, so spelling variants make separate
    // streets.
    uint32_t street_for(uint32_t commune, std::string_view name) {
        std::string key = std::to_string(commune);
        key.push_back('\x1f');
        key.append(name);
        auto [it, inserted] = street_ids.try_emplace(std::move(key), static_cast<uint32_t>(streets.size()));
        if (inserted) streets.push_back(StreetAcc{commune, std::string(name), {}});
        return it->second;
    }

    // Handles one CSV record. Quoting and field count are checked here, then the used columns are
    // copied as views into rec and passed to add_checked. The views point into rec's strings, so
    // they are valid only during this call, before the reader reuses rec.
    void add_row(const CsvRecord& rec, const std::vector<int>& col, size_t header_size, uint32_t file) {
        ++stats.rows_read;
        RecordOrigin at{RecordOrigin::Kind::line, static_cast<int64_t>(rec.line)};
        if (rec.bad_quoting) {
            skip(SkipReason::bad_quoting, file, at, "");
            return;
        }
        // Matching the header width also keeps every index in col in range.
        if (rec.fields.size() != header_size) {
            skip(SkipReason::field_count, file, at,
                 std::to_string(rec.fields.size()) + " fields, the header has " + std::to_string(header_size));
            return;
        }
        AddressRecord r;
        for (const UsedColumn& u : kUsedColumns) r.*u.field = rec.fields[static_cast<size_t>(col[u.col])];
        add_checked(file, r, at);
    }

    // The one path from a record to a house, whatever the source.
    std::optional<SkipReason> add_checked(uint32_t file, const AddressRecord& r, RecordOrigin at) {
        // Trimmed views of the used columns, indexed by Col; the UNIT and ID slots stay empty.
        std::string_view f[kCols];
        for (const UsedColumn& u : kUsedColumns) {
            std::string_view raw = r.*u.field;
            // Each column is checked for UTF-8 and then for length, in kUsedColumns order. The
            // first failure ends the row, so the log names only that column.
            if (!text::valid_utf8(raw))
                return skip(SkipReason::invalid_utf8, file, at, "in " + std::string(kAddressColumns[u.col]));
            f[u.col] = trim(raw);
            if (f[u.col].size() > kMaxTextBytes)
                return skip(SkipReason::field_too_long, file, at,
                            std::string(kAddressColumns[u.col]) + " has " + std::to_string(f[u.col].size()) +
                                " bytes (at most 255)");
        }
        auto lat = parse_coordinate(f[LAT]);
        auto lon = parse_coordinate(f[LON]);
        // The ranges are inclusive: latitude 90 and longitude -180 pass.
        if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180)
            return skip(SkipReason::bad_coordinates, file, at,
                        "LAT " + text::debug_quote(f[LAT]) + ", LON " + text::debug_quote(f[LON]));
        // Checked before the number, so a row lacking both is reported as an empty street.
        if (f[STREET].empty()) return skip(SkipReason::empty_street, file, at, "");
        auto number = split_house_number(f[NUMBER]);
        if (!number) return skip(number.error(), file, at, "NUMBER " + text::debug_quote(f[NUMBER]));
        if (number->suffix.size() > kMaxTextBytes)
            return skip(SkipReason::field_too_long, file, at, "the number's suffix is over 255 bytes");

        // Commune and street are found or created before the duplicate check. A new street cannot
        // yet hold a duplicate, so no street is left without a house.
        uint32_t commune = commune_for(f[CITY], f[DISTRICT], f[REGION], f[POSTCODE], *lat, *lon);
        uint32_t street = street_for(commune, f[STREET]);
        HouseAcc house{number->number, suffixes.id(number->suffix), postcodes.id(f[POSTCODE]), *lat, *lon};
        HouseKey key{street, house.number, house.suffix, to_e7(*lat), to_e7(*lon)};
        // The first row of a house wins; later ones are counted as duplicates and dropped,
        // postcode included.
        auto [it, inserted] = seen.try_emplace(key, Origin{at.value, file, at.kind});
        if (!inserted)
            return skip(SkipReason::duplicate, file, at,
                        "same house as " + origin_text(files[it->second.file], it->second.kind, it->second.value));

        streets[street].houses.push_back(house);
        CommuneAcc& c = communes[commune];
        c.sum_lat += *lat;
        c.sum_lon += *lon;
        ++c.houses;
        // The commune's postcode ids, which merge_town_spellings uses to decide whether two
        // spellings are one town.
        if (house.postcode != 0) c.postcodes.insert(house.postcode);
        // A district equal to the commune's own name is not an alias; others are added once, in
        // order of first appearance.
        if (!f[DISTRICT].empty() && f[DISTRICT] != c.name) {
            auto [d, fresh] = c.district_set.emplace(f[DISTRICT]);
            if (fresh) c.districts.push_back(*d);
        }
        return std::nullopt;
    }

    // Registers a source that is not CSV and returns the number add_record expects; each call adds
    // a new entry, even for a repeated name.
    Result<uint32_t> begin_source(std::string_view name) {
        if (finished) return fail("addresses added after finish()");
        files.emplace_back(name);
        return static_cast<uint32_t>(files.size() - 1);
    }

    // The header is read before the file is registered, so a file refused for its header leaves no
    // entry in files. On a hard read error, the rows read before it stay added and the error is
    // returned.
    Result<void> add_stream(std::istream& in, std::string_view name) {
        if (finished) return fail("addresses added after finish()");
        CsvReader reader(in);
        auto header = read_header(reader, name, kAddressColumns);
        if (!header) return std::unexpected(header.error());
        uint32_t file = static_cast<uint32_t>(files.size());
        files.emplace_back(name);
        CsvRecord rec;
        uint64_t rows = 0;
        while (reader.next(rec)) {
            add_row(rec, header->col, header->width, file);
            ++rows;
            // Progress goes to the log every opt.progress_every rows; zero turns it off.
            if (opt.log && opt.progress_every && rows % opt.progress_every == 0)
                *opt.log << name << ": " << rows << " rows read\n" << std::flush;
        }
        if (reader.failed()) return fail(std::string(name) + ": read error");
        return {};
    }

    // Unusable postcode rows are dropped without being counted anywhere. A row with an empty
    // postcode still counts towards its place's position but cannot be found by postcode.
    void add_postcode_row(const CsvRecord& rec, const std::vector<int>& col, size_t width) {
        if (rec.bad_quoting || rec.fields.size() != width) return;
        auto field = [&](PCol c) { return trim(rec.fields[static_cast<size_t>(col[c])]); };
        std::string_view postcode = field(P_POSTCODE), place = field(P_PLACE);
        auto lat = parse_coordinate(field(P_LAT));
        auto lon = parse_coordinate(field(P_LON));
        if (place.empty() || place.size() > kMaxTextBytes || !text::valid_utf8(place)) return;
        if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return;
        if (!postcode.empty())
            places_by_postcode[std::string(postcode)].push_back(PlaceRow{std::string(place), *lat, *lon});
        // A place group is the place name with STATE, PROVINCE and COMMUNITY_CODE, separated by
        // \x1f; COMMUNITY is not part of it, so the same name in another state forms another
        // group.
        std::string key(place);
        for (PCol c : {P_STATE, P_PROVINCE, P_COMMUNITY_CODE}) {
            key.push_back('\x1f');
            key.append(field(c));
        }
        auto [it, inserted] = place_group_ids.try_emplace(std::move(key), static_cast<uint32_t>(place_groups.size()));
        if (inserted) place_groups.push_back(PlaceGroup{std::string(place)});
        PlaceGroup& g = place_groups[it->second];
        g.sum_lat += *lat;
        g.sum_lon += *lon;
        ++g.rows;
    }

    // Rows already imported are not revisited, since commune_for consults places_by_postcode as
    // each row arrives; only later address rows get names from this table.
    Result<void> load_postcodes(std::istream& in, std::string_view name) {
        if (finished) return fail("postcodes loaded after finish()");
        CsvReader reader(in);
        auto header = read_header(reader, name, kPostcodeColumns);
        if (!header) return std::unexpected(header.error());
        CsvRecord rec;
        while (reader.next(rec)) add_postcode_row(rec, header->col, header->width);
        if (reader.failed()) return fail(std::string(name) + ": read error");
        return {};
    }

    // German sources write one municipality several ways ("Lauf a.d.Pegnitz",
    // "Lauf an der Pegnitz"). Communes whose names are equal once the
    // particles are abbreviated and that share a postcode become one: the
    // spelling with the most houses is its name, the others and the short
    // name ("Lauf") are aliases, and its streets of the same name become one
    // street. Repeated houses that only the spellings kept apart count as
    // duplicates.
    void merge_town_spellings() {
        // Ortsteile and unnamed communes take no part; the rest are grouped by
        // de_town_spelling_key.
        std::unordered_map<std::string, std::vector<uint32_t>> by_key;
        for (uint32_t i = 0; i < communes.size(); ++i)
            if (!communes[i].name.empty() && !communes[i].ortsteil)
                by_key[de_town_spelling_key(communes[i].name)].push_back(i);
        // target[i] is the commune that commune i ends up in; it starts as itself.
        std::vector<uint32_t> target(communes.size());
        for (uint32_t i = 0; i < communes.size(); ++i) target[i] = i;
        bool merged = false;
        for (auto& [key, ids] : by_key) {
            if (ids.size() < 2) continue;
            // Most houses first; the stable sort keeps index order among ties, so the earliest
            // commune wins a tie.
            std::stable_sort(ids.begin(), ids.end(),
                             [&](uint32_t a, uint32_t b) { return communes[a].houses > communes[b].houses; });
            CommuneAcc& into = communes[ids[0]];
            for (size_t j = 1; j < ids.size(); ++j) {
                CommuneAcc& from = communes[ids[j]];
                // Compared with the leading commune's own postcodes, which merging does not
                // extend, so a spelling that shares a postcode only with another merged spelling
                // stays apart.
                const bool shared = std::any_of(from.postcodes.begin(), from.postcodes.end(),
                                                [&](uint32_t p) { return into.postcodes.contains(p); });
                if (!shared) continue;
                target[ids[j]] = ids[0];
                into.sum_lat += from.sum_lat;
                into.sum_lon += from.sum_lon;
                into.houses += from.houses;
                into.spellings.push_back(std::move(from.name));
                for (std::string& d : from.districts)
                    if (into.district_set.insert(d).second) into.districts.push_back(std::move(d));
                merged = true;
            }
        }
        // Every commune gets its short name here, merged or not.
        for (CommuneAcc& c : communes) c.short_name = de_town_short_name(c.name);
        // Without a merge all indices stay valid and the streets need no rework.
        if (!merged) return;

        // Compacts the communes into consecutive indices; new_id is read only through target,
        // which always points at a kept commune.
        std::vector<uint32_t> new_id(communes.size());
        std::vector<CommuneAcc> kept;
        for (uint32_t i = 0; i < communes.size(); ++i) {
            if (target[i] != i) continue;
            new_id[i] = static_cast<uint32_t>(kept.size());
            kept.push_back(std::move(communes[i]));
        }
        communes = std::move(kept);

        std::unordered_map<std::string, uint32_t> street_of;  // new commune and name -> street
        std::vector<StreetAcc> joined;
        // Streets are re-keyed by new commune and name; the first street of a key stays, and later
        // ones hand their houses over to it.
        for (StreetAcc& s : streets) {
            s.commune = new_id[target[s.commune]];
            const auto [it, fresh] = street_of.try_emplace(std::to_string(s.commune) + '\x1f' + s.name, joined.size());
            if (fresh) {
                joined.push_back(std::move(s));
                continue;
            }
            std::vector<HouseAcc>& into = joined[it->second].houses;
            // Houses on joined streets compare by number, suffix and rounded position, as HouseKey
            // does apart from the street.
            const auto place = [](const HouseAcc& h) { return std::tuple(h.number, h.suffix, to_e7(h.lat), to_e7(h.lon)); };
            std::set<std::tuple<uint32_t, uint32_t, int32_t, int32_t>> there;
            for (const HouseAcc& h : into) there.insert(place(h));
            for (const HouseAcc& h : s.houses) {
                if (there.insert(place(h)).second) {
                    into.push_back(h);
                    continue;
                }
                // A repeated house counts as a duplicate and leaves its commune's house count and
                // position sums, so the commune's position still averages only kept houses.
                ++stats.by_reason[static_cast<size_t>(SkipReason::duplicate)];
                CommuneAcc& c = communes[s.commune];
                --c.houses;
                c.sum_lat -= h.lat;
                c.sum_lon -= h.lon;
            }
        }
        streets = std::move(joined);
    }

    // Turns the accumulated data into the sheet and empties the accumulators; afterwards the add
    // and load calls fail, and add_record trips its assert.
    SheetSpec finish() {
        finished = true;
        SheetSpec spec;
        spec.version = opt.format_version;
        spec.fst_version = opt.fst_version;
        // Stored lower-cased, so "DE" and "de" both lead to the German merge below.
        if (!opt.country.empty()) {
            std::string cc = opt.country;
            for (char& ch : cc)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            spec.meta.emplace_back("country", cc);
        }
        spec.meta.emplace_back("layer", opt.layer);

        // Equivalent to the country being "de" in any case, since the country, when set, is the
        // first meta entry.
        if (!spec.meta.empty() && spec.meta.front() == std::pair<std::string, std::string>("country", "de"))
            merge_town_spellings();

        std::unordered_set<std::string> known_names;  // normalised names and aliases
        spec.communes.reserve(communes.size() + place_groups.size());
        for (CommuneAcc& c : communes) {
            CommuneSpec cs;
            // A commune's code is its position in spec.communes as a decimal string;
            // postcode-table communes continue the numbering.
            cs.code = std::to_string(spec.communes.size());
            cs.name = std::move(c.name);
            // House count as prominence, capped at the uint32 maximum.
            cs.prominence = static_cast<uint32_t>(std::min<uint64_t>(c.houses, UINT32_MAX));
            // A commune without houses keeps CommuneSpec's default position.
            if (c.houses) {
                cs.lat = c.sum_lat / static_cast<double>(c.houses);
                cs.lon = c.sum_lon / static_cast<double>(c.houses);
            }
            std::string own = norm::normalize(cs.name);
            std::unordered_set<std::string> alias_keys{own};
            // Merged spellings go before the districts; inserting each at the front reverses their
            // order, so spellings A then B give B, A, then the districts.
            for (std::string& d : c.spellings) c.districts.insert(c.districts.begin(), std::move(d));
            for (std::string& d : c.districts) {
                std::string k = norm::normalize(d);
                // Aliases are deduplicated by normalised form; one that normalises to nothing or
                // to the commune's own name is dropped.
                if (k.empty() || !alias_keys.insert(k).second) continue;
                // Normalised names and aliases are collected so that postcode-table places already
                // covered do not become extra communes; short names are left out.
                known_names.insert(k);
                cs.aliases.push_back(std::move(d));
            }
            // The short name is how people call the place, not a place of its
            // own: a postcode place of that name is still added.
            if (c.short_name && alias_keys.insert(*c.short_name).second) cs.aliases.push_back(*c.short_name);
            if (!own.empty()) known_names.insert(std::move(own));
            spec.communes.push_back(std::move(cs));
        }
        communes.clear();
        commune_ids.clear();
        first_of_name.clear();

        // Each place group whose normalised name matches no commune name or alias becomes a
        // commune with prominence 0 at the mean of its rows. A group is created together with its
        // first row, so rows is never zero.
        for (PlaceGroup& g : place_groups) {
            std::string k = norm::normalize(g.name);
            if (k.empty() || known_names.contains(k)) continue;
            CommuneSpec cs;
            cs.code = std::to_string(spec.communes.size());
            cs.name = std::move(g.name);
            cs.prominence = 0;
            cs.lat = g.sum_lat / static_cast<double>(g.rows);
            cs.lon = g.sum_lon / static_cast<double>(g.rows);
            spec.communes.push_back(std::move(cs));
            ++stats.communes_from_postcodes;
        }
        place_groups.clear();
        places_by_postcode.clear();

        seen.clear();
        street_ids.clear();
        spec.streets.reserve(streets.size());
        size_t houses = 0;
        for (StreetAcc& s : streets) {
            StreetSpec ss;
            ss.name = std::move(s.name);
            ss.commune = s.commune;
            // The street's postcode is the one all its houses share, otherwise id 0, the empty
            // string. front() relies on every street holding a house.
            uint32_t shared = s.houses.front().postcode;
            for (const HouseAcc& h : s.houses)
                if (h.postcode != shared) { shared = 0; break; }
            ss.postcode = postcodes.texts[shared];
            ss.houses.reserve(s.houses.size());
            for (const HouseAcc& h : s.houses)
                ss.houses.push_back(HouseSpec{h.number, suffixes.texts[h.suffix], h.lat, h.lon,
                                              postcodes.texts[h.postcode]});
            houses += ss.houses.size();
            // Frees each street's houses as soon as they are copied, lowering peak memory.
            std::vector<HouseAcc>().swap(s.houses);
            spec.streets.push_back(std::move(ss));
        }
        streets.clear();

        stats.communes = spec.communes.size();
        stats.streets = spec.streets.size();
        stats.houses = houses;
        return spec;
    }
};

AddressImporter::AddressImporter(ImportOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
AddressImporter::~AddressImporter() = default;

// Opened in binary mode so CR bytes reach the reader, which handles CRLF itself.
Result<void> AddressImporter::load_postcodes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path + ": cannot open");
    return impl_->load_postcodes(in, path);
}
Result<void> AddressImporter::load_postcodes(std::istream& in, std::string_view name) {
    return impl_->load_postcodes(in, name);
}
Result<void> AddressImporter::add_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path + ": cannot open");
    return impl_->add_stream(in, path);
}
Result<void> AddressImporter::add_stream(std::istream& in, std::string_view name) {
    return impl_->add_stream(in, name);
}
Result<uint32_t> AddressImporter::begin_source(std::string_view name) { return impl_->begin_source(name); }
std::optional<SkipReason> AddressImporter::add_record(uint32_t source, const AddressRecord& record,
                                                      RecordOrigin origin) {
    assert(source < impl_->files.size() && !impl_->finished);
    // Counted here because add_checked does not count rows, while add_row counts CSV rows itself.
    // A valid source number and an unfinished importer are checked only by the assert.
    ++impl_->stats.rows_read;
    return impl_->add_checked(source, record, origin);
}
SheetSpec AddressImporter::finish() { return impl_->finish(); }
const ImportStats& AddressImporter::stats() const { return impl_->stats; }
const ImportOptions& AddressImporter::options() const { return impl_->opt; }

// Lists a line per skip reason only for reasons that occurred; duplicates get their own line
// instead of being counted among skipped rows.
std::string format_import_report(const ImportStats& s) {
    std::string out;
    out += "rows read: " + std::to_string(s.rows_read) + "\n";
    out += "rows skipped: " + std::to_string(s.rows_skipped()) + "\n";
    for (size_t i = 0; i < kSkipReasonCount; ++i) {
        if (i == static_cast<size_t>(SkipReason::duplicate) || s.by_reason[i] == 0) continue;
        out += "  " + std::string(skip_reason_name(static_cast<SkipReason>(i))) + ": " +
               std::to_string(s.by_reason[i]) + "\n";
    }
    out += "duplicates: " + std::to_string(s.duplicates()) + "\n";
    out += "communes: " + std::to_string(s.communes);
    if (s.communes_from_postcodes)
        out += " (" + std::to_string(s.communes_from_postcodes) + " from the postcode table)";
    out += "\n";
    out += "streets: " + std::to_string(s.streets) + "\n";
    out += "houses: " + std::to_string(s.houses) + "\n";
    return out;
}

}  // namespace tarnwik::build
