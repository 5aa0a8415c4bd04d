// PREPARED_MEMO: the readings one query is tried under (the German variants
// and the driver's retries of each, the Spanish connector retries) reduce to
// many prepared searches, some of them the same. For the duration of one such
// query the thread remembers what each prepared search it ran found, and
// answers a repeat from memory.
//
// A search may also have been run only as far as its exact phase (a probe,
// see SearchProbe): the memo then knows that the exact phase found nothing,
// and a later full search of the same text starts at the typo-tolerant
// phases.
//
// The flows open a PreparedMemoScope around their readings; the prepared
// search consults the memo only while one is open on its thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/index.hpp"
#include "query/hit_features.hpp"
#include "query/search/candidates.hpp"
#include "query/search/place.hpp"

namespace tarnwik::query {

// One prepared search: which sheet (by address), the prepared text, k, the
// street key the caller expects and the retained locality that steers its
// finishing.
struct PreparedSearchKey {
    struct Retained {
        std::string locality;
        std::string dropped;
        bool postal_tail = false;
        bool operator==(const Retained&) const = default;
    };
    uintptr_t index = 0;
    std::string text;
    size_t k = 0;
    std::optional<std::string> street_key;
    std::optional<Retained> retained;
    bool operator==(const PreparedSearchKey&) const = default;
};
struct PreparedSearchKeyHash {
    size_t operator()(const PreparedSearchKey& k) const noexcept;
};
// The communes a locality text names, as the search reads it: by name, else
// by prefix.
struct LocalityIds {
    std::vector<uint32_t> ids;
    bool by_name = false;
};

// The texts a street part is looked up under in communes, as keys without
// the commune code (see candidate collection).
struct CommuneTexts {
    struct Key {
        std::string text;  // the street text and 0x1F
        bool german = false;  // a German spelling of a street type made it
        std::vector<std::string_view> spelled;  // its str/straße/strasse words, into `text`
        // Whether some street key starts with it, once asked.
        enum Leads : uint8_t { unknown, yes, no };
        mutable Leads leads = unknown;
        std::string_view street() const { return std::string_view(text).substr(0, text.size() - 1); }
    };
    std::vector<Key> keys;
};

// The street texts a street part is looked up under, and which of them are
// German spellings (see street_text_variants).
struct StreetTexts {
    std::vector<std::string> texts;
    std::unordered_set<std::string> german;
    std::optional<CommuneTexts> commune;  // built on first use
};

// The exact phase of a search depends only on its text (outside the strict
// mode). What it found, with the hypothesis it found it with (by position)
// and how good that was, and whether it asked to abandon the query; and,
// once asked, whether a reading with a number names streets in a commune
// its last words name, with the streets so named (by hypothesis position;
// nothing for those not looked up).
struct ExactOutcome {
    struct Phase {
        bool abort = false;
        CandidateMap best;
        std::optional<size_t> best_hyp;
        std::optional<int> quality;
    };
    std::optional<Phase> phase;
    std::optional<bool> named_found;
    std::vector<std::optional<CandidateMap>> named;
};

// A walk of the street keys that took no key (see the search): its street
// part, the strength of the walk (an automaton's edit distance, a
// single-edit walk's alphabet) and how many first bytes another street part
// must share with it for the walk to speak for that one too.
struct BarrenWalk {
    std::string street;
    uint32_t strength = 0;
    size_t shared = 0;
};

struct PreparedMemo {
    // The hits of the whole search, or nothing when only its exact phase has
    // run, and found nothing.
    std::unordered_map<PreparedSearchKey, std::optional<std::vector<HitWithFeatures>>, PreparedSearchKeyHash>
        searches;
    // Every search of a query resolves the same trailing words as localities
    // and spells the same street parts; the sheet and its rules do not change
    // within a query. Both belong to the sheet at `index`.
    uintptr_t index = 0;
    // By locality text: the communes it names, and, where those are none and
    // they were asked for, the communes it is a prefix of.
    struct Localities {
        std::vector<uint32_t> by_name;
        std::optional<std::vector<uint32_t>> by_prefix;
        // The place the text names, also transliterated, once asked (the
        // finishing and the qualifier step of every search ask it).
        std::optional<std::optional<ResolvedPlace>> place;
    };
    // Looked up by string_view, without a key string per lookup.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Localities, TextHash, std::equal_to<>> localities;
    std::unordered_map<std::string, StreetTexts, TextHash, std::equal_to<>> street_texts;
    // The streets an automaton stream took, in the order it took them, by
    // the stream's own key (see the search): the retries of one query stream
    // the same street parts again, and a query that finds nothing streams
    // every part of it.
    std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>> automaton_streets;
    // What a search's exact phase made of a text, by text (see the search):
    // the readings and retries of one query search the same text again with
    // another retained locality, street hint or number of hits, which only
    // the later steps read.
    std::unordered_map<std::string, ExactOutcome, TextHash, std::equal_to<>> exact_outcomes;
    // Per commune-name article (see the commune lookups), whether some
    // commune name starts with it.
    std::optional<std::array<bool, 4>> article_leads;
    // Per article, the walk of the commune map down it, once made.
    std::array<std::optional<fst::Map::KeyWalk>, 4> article_walks;
    // Automaton and single-edit walks that took no key.
    std::vector<BarrenWalk> barren_walks;
    std::vector<BarrenWalk> barren_edit_walks;
    // The labeller's label of a token in its context (see the hypotheses).
    std::unordered_map<std::string, uint8_t, TextHash, std::equal_to<>> token_labels;
};

// The calling thread's memo; null while no scope is open on the thread.
PreparedMemo* prepared_memo();

// The calling thread's memo with its locality and street-text tables made
// those of `index` (emptied when they belonged to another sheet); null while
// no scope is open.
PreparedMemo* prepared_memo_for(const Index& index);

// Opens the memo on the thread unless an outer scope already has; the
// outermost scope drops it, with every list in it, when it closes. Must be
// closed on the thread that opened it (it is a stack object).
class PreparedMemoScope {
public:
    PreparedMemoScope();
    ~PreparedMemoScope();
    PreparedMemoScope(const PreparedMemoScope&) = delete;
    PreparedMemoScope& operator=(const PreparedMemoScope&) = delete;

    // Whether this scope opened the memo (false inside an outer scope).
    bool installed() const { return installed_; }

private:
    bool installed_ = false;
    std::unique_ptr<PreparedMemo> previous_;
};

}  // namespace tarnwik::query
