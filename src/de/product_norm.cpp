#include <array>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "de/chars.hpp"
#include "de/de.hpp"
#include "norm/unicode.hpp"

namespace tarnwik::de {

namespace {

// Writes lower-cased characters of the product form into `out`.
class ProductWriter {
public:
    explicit ProductWriter(std::string& out) : out_(out) { out_.clear(); }

    void put(char32_t c) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out_.push_back(static_cast<char>(c));
            return;
        }
        switch (c) {
            case U'ß': out_ += "ss"; return;
            case U'ä': out_ += "ae"; return;
            case U'ö': out_ += "oe"; return;
            case U'ü': out_ += "ue"; return;
            default: break;
        }
        if (!out_.empty() && out_.back() != ' ') out_.push_back(' ');
    }

    void finish() {
        if (!out_.empty() && out_.back() == ' ') out_.pop_back();
    }
    void restart() { out_.clear(); }

private:
    std::string& out_;
};

// ICU takes lengths as int32_t: longer text is composed in pieces cut where
// the next character starts a new composition.
constexpr size_t kPiece = size_t{1} << 16;

void put_nfkc_lowered(std::string_view piece, const icu::Normalizer2& nfkc, ProductWriter& w) {
    UErrorCode status = U_ZERO_ERROR;
    // Invalid bytes come in as U+FFFD, a separator like any other.
    const icu::UnicodeString composed = nfkc.normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size()))), status);
    if (U_FAILURE(status)) return;
    for (int32_t i = 0; i < composed.length();) {
        const UChar32 c = composed.char32At(i);
        i += U16_LENGTH(c);
        for (char32_t l : norm::ucd::lower_full(static_cast<char32_t>(c))) w.put(l);
    }
}

// Text made only of ASCII and U+00C0..U+00FF (nearly every German name) is
// its own NFKC, and lower-casing maps those letters among themselves (ß
// stays ß), so it needs no ICU. False, having written part of it, for any
// other character.
bool put_latin1(std::string_view s, ProductWriter& w) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            w.put(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
            continue;
        }
        if (c != 0xC3 || i + 1 >= s.size()) return false;
        const auto d = static_cast<unsigned char>(s[++i]);
        if (d < 0x80 || d > 0xBF) return false;
        char32_t cp = 0xC0u + (d - 0x80u);
        if (cp <= 0xDE && cp != 0xD7) cp += 0x20;  // À..Þ (not ×) lower-case to à..þ
        w.put(cp);
    }
    return true;
}

void product_text_into(std::string_view text, std::string& out) {
    ProductWriter w(out);
    if (put_latin1(text, w)) {
        w.finish();
        return;
    }
    w.restart();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || nfkc == nullptr) {
        out.clear();
        return;
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        const detail::Scalar c = detail::decode(text, i);
        // A piece that found no boundary in twice its length is cut anyway:
        // past that it is a run of marks, and marks are separators here.
        if (i - start >= kPiece && (nfkc->hasBoundaryBefore(static_cast<UChar32>(c.cp)) || i - start >= 2 * kPiece)) {
            put_nfkc_lowered(text.substr(start, i - start), *nfkc, w);
            start = i;
        }
        i += c.len;
    }
    put_nfkc_lowered(text.substr(start), *nfkc, w);
    w.finish();
}

}  // namespace

std::string de_product_normalize_text(std::string_view text) {
    std::string out;
    product_text_into(text, out);
    return out;
}

void de_product_normalize_street_into(std::string_view text, std::string& out) {
    product_text_into(text, out);
    const size_t sp = out.rfind(' ');
    const size_t last = sp == std::string::npos ? 0 : sp + 1;
    if (out.size() - last > 3 && out.ends_with("str")) out += "asse";
}

std::string de_product_normalize_street(std::string_view text) {
    std::string out;
    de_product_normalize_street_into(text, out);
    return out;
}

std::optional<std::string> de_product_normalize_compound_street(std::string_view text) {
    static constexpr std::array<std::string_view, 8> kTypes = {"chaussee", "strasse", "allee", "gasse",
                                                               "platz",    "ring",    "ufer",  "weg"};
    const std::string s = de_product_normalize_street(text);
    if (s.empty() || s.size() > 96 || s.find(' ') != std::string::npos) return std::nullopt;
    for (std::string_view t : kTypes) {
        if (!s.ends_with(t)) continue;
        const size_t stem = s.size() - t.size();
        if (stem <= 2) continue;
        std::string out = s.substr(0, stem);
        out.push_back(' ');
        out += t;
        return out;
    }
    return std::nullopt;
}

}  // namespace tarnwik::de
