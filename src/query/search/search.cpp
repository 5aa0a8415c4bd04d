#include <cstdio>
#include "query/search/search.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "index/container.hpp"
#include "index/fst/map.hpp"
#include "query/search/candidates.hpp"
#include "query/search/communes.hpp"
#include "query/search/fuzzy_keys.hpp"
#include "query/search/hypotheses.hpp"
#include "query/keys.hpp"
#include "query/search/rank.hpp"
#include "rules/rules.hpp"
#include "util/text.hpp"

namespace tarnwik::query {
namespace {

constexpr char kSeparator = '\x1F';
// Barren walks remembered per query and kind; a query of many words walks
// many more parts, and each check reads the whole list.
constexpr size_t kMaxBarrenWalks = 64;

bool ascii_digits(std::string_view s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_letters(std::string_view s, size_t n) { return s.size() == n && std::all_of(s.begin(), s.end(), ascii_letter); }

uint32_t digits_value(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
}

using text::scalars;

template <class Words>
std::string join(const Words& words, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        out += words[i];
    }
    return out;
}

// Levenshtein distance at most 1.
bool within_one_edit(std::u32string_view a, std::u32string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    if (i == a.size()) return true;
    if (a.size() == b.size()) return a.substr(i + 1) == b.substr(i + 1);
    return a.substr(i) == b.substr(i + 1);
}

bool pure_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

StreetRecord record_of(const Index& index, uint32_t id) {
    return id < index.street_count() ? index.street(id) : StreetRecord{};
}

std::optional<uint32_t> street_id_of(uint64_t value) {
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The communes a locality part names, as commune collection reads them: by
// name, else by prefix.
struct Locality {
    std::vector<uint32_t> ids;
    bool exact = false;
    bool resolved() const { return !ids.empty(); }
};

Locality resolve_locality(const Index& index, std::string_view text) {
    LocalityIds found = locality_ids(index, text);
    return Locality{std::move(found.ids), found.by_name};
}

std::optional<MatchFlags::Slot> commune_slot(const Locality& l) {
    if (!l.resolved()) return std::nullopt;
    return l.exact ? MatchFlags::commune_exact : MatchFlags::commune_prefix;
}

void set_commune_flags(MatchFlags& f, const Locality& l) {
    if (const auto slot = commune_slot(l)) f.set(*slot);
}

// The match quality of a candidate set whose best street has these
// features: what a phase, or a split of it, can reach at most.
int features_quality(MatchFlags::Slot street, std::optional<MatchFlags::Slot> commune, bool postcode) {
    MatchFlags f;
    f.set(street);
    if (commune) f.set(*commune);
    f.set(MatchFlags::pc_exact, postcode);
    return match_quality(f);
}

bool has_russian_letter(std::u32string_view s) {
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return (c >= 0x0430 && c <= 0x044F) || c == 0x0451; });
}

// A postings list of `words_fst`: street ids in ascending order. Nothing
// when the entry is unreadable or its count is outside 1..kMaxPostingList.
std::optional<std::vector<uint32_t>> postings_at(const Index& index, uint64_t offset) {
    const ByteView wp = index.word_postings();
    if (offset >= wp.size()) return std::nullopt;
    size_t pos = static_cast<size_t>(offset);
    const auto count = strict_varint(wp, pos);
    if (!count || *count < 1 || *count > kMaxPostingList) return std::nullopt;
    std::vector<uint32_t> ids;
    ids.reserve(static_cast<size_t>(*count));
    uint64_t id = 0;
    for (uint64_t i = 0; i < *count && i < kMaxPostingDecode; ++i) {
        const auto delta = strict_varint(wp, pos);
        if (!delta) return std::nullopt;
        id += *delta;
        if (id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        ids.push_back(static_cast<uint32_t>(id));
    }
    return ids;
}

// Which phases a search runs: all of them; the exact phase first, stopping
// there when it finds nothing; or all after the exact phase, which is known to
// find nothing.
enum class Phases { all, exact_first, after_exact };

class Search {
public:
    Search(const Index& index, std::string_view text, size_t k, bool no_fuzzy, const SearchShared& shared)
        : index_(index), text_(text), k_(k), no_fuzzy_(no_fuzzy), shared_(shared) {}
    // named_ may point at own_named_.
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Nothing when `phases` is exact_first and the exact phase found nothing,
    // or when `best_only_with_postcode` is given and no reading can find a
    // house with the requested number on an exact street in a commune named
    // exactly (with a postcode in the text when it holds).
    std::optional<std::vector<ScoredHit>> run(const RetainedLocality* retained,
                                              std::optional<std::string_view> street_key, bool& abort,
                                              Phases phases, std::optional<bool> best_only_with_postcode = {}) {
        tokens_ = query_tokens(text_);
        postcode_ = find_postcode_tokens(tokens_, letter_postcodes(index_));
        ExactOutcome* outcome = exact_outcome();
        // A probe asks again of texts an earlier one passed over; what it was
        // told then needs no readings.
        if (best_only_with_postcode && ((*best_only_with_postcode && !postcode_.given) ||
                                        (outcome && outcome->named_found && !*outcome->named_found))) {
            skipped_ = true;
            return std::nullopt;
        }
        hyps_ = build_hypotheses(index_, tokens_, postcode_.marks);
        if (best_only_with_postcode && !may_find_best(*best_only_with_postcode, outcome)) {
            skipped_ = true;
            return std::nullopt;
        }

        if (phases != Phases::after_exact && !exact_phase_of_text(outcome)) {
            abort = true;
            return std::vector<ScoredHit>{};
        }
        if (best_.empty()) {
            if (no_fuzzy_) return std::vector<ScoredHit>{};
            if (phases == Phases::exact_first) return std::nullopt;
            fuzzy_phase();
        }
        if (best_.empty()) {
            if (std::getenv("TARNWIK_NO_SUBSET")) return std::vector<ScoredHit>{};
            subset_phase();
        }
        if (best_.empty() || !best_hyp_) return std::vector<ScoredHit>{};

        filter_by_postcode();
        std::vector<Candidate> kept = ordered_candidates(preferred_street());
        std::vector<ScoredHit> hits = make_hits(kept);
        return finish_hits(index_, std::move(hits),
                           FinishQuery{text_, postcode_.given, postcode_.value, k_, retained, street_key});
    }

    // Whether run stopped before any phase (see best_only_with_postcode).
    bool skipped() const { return skipped_; }

private:
    // Exact streets come only from the exact phase, and an exact commune only
    // from a run of last street words that names one (as candidate
    // collection splits them); a house only where the reading has a number.
    // So the readings with a number are looked up in the communes their
    // last words name, and only there.
    // The candidates found this way are kept for the exact phase, of this
    // search and of the query's later searches of the text.
    bool may_find_best(bool with_postcode, ExactOutcome* outcome) {
        if (with_postcode && !postcode_.given) return false;
        if (outcome && outcome->named_found) {
            named_ = &outcome->named;
            return *outcome->named_found;
        }
        const bool found = named_found();
        if (outcome) {
            outcome->named_found = found;
            outcome->named = std::move(own_named_);
            named_ = &outcome->named;
        }
        return found;
    }
    bool named_found() {
        own_named_.resize(hyps_.size());
        for (size_t i = 0; i < hyps_.size(); ++i) {
            const Hyp& h = hyps_[i];
            if (!h.number_ok) continue;
            const std::vector<std::string_view> words = street_words(h);
            if (words.size() < 2) continue;
            Candidates c = collect_candidates(index_, words, postcode_.given, postcode_.value, h.number_ok, h.number,
                                              h.suffix_id, h.from_labeller, no_fuzzy_, shared_.extra_numbers,
                                              shared_.lookup_budget, shared_.seen_variants, memo_, Splits::named);
            const bool found = c.abort || !c.streets.empty();
            own_named_[i] = std::move(c.streets);
            if (found) return true;
        }
        return false;
    }

    // The outcome of the exact phase shared by the query's searches of this
    // text; nothing outside a memo scope or in the strict mode.
    ExactOutcome* exact_outcome() {
        if (no_fuzzy_ || !shared_.extra_numbers.empty()) return nullptr;
        PreparedMemo* memo = prepared_memo_for(index_);
        if (!memo) return nullptr;
        auto it = memo->exact_outcomes.find(text_);
        if (it == memo->exact_outcomes.end())
            it = memo->exact_outcomes.emplace(std::string(text_), ExactOutcome{}).first;
        return &it->second;
    }

    bool german() const { return index_.country() == "de"; }
    bool v7() const { return index_.version() >= 7; }

    std::vector<std::string_view> street_words(const Hyp& h) const {
        std::vector<std::string_view> words;
        for (uint32_t p : h.street_tokens)
            if (p < tokens_.size()) words.push_back(tokens_[p]);
        return words;
    }

    // A phase offers each candidate set it finds; a strictly better one
    // becomes the best, and its hypothesis the one the hits are built with.
    void offer(CandidateMap set, const Hyp& h) {
        if (!choice_.offer(candidate_set_quality(set))) return;
        best_ = std::move(set);
        best_hyp_ = &h;
    }

    // The typo-tolerant phases mark their streets fuzzy, never exact, so no
    // set of theirs is better than a fuzzy street in a commune named exactly
    // (and in the query's postcode, where it names one). Once the best set is
    // that good, later sets, which win only by being strictly better, cannot
    // change the choice, and the rest of the phase would be walked in vain.
    bool typo_choice_settled() const {
        return choice_.done() ||
               choice_reaches(features_quality(MatchFlags::street_fuzzy, MatchFlags::commune_exact, postcode_.given));
    }
    bool choice_reaches(int quality) const { return choice_.best() && *choice_.best() >= quality; }

    // The exact phase, or where another search of the text ran it, what it
    // found. False when candidate collection asked to abandon the query.
    bool exact_phase_of_text(ExactOutcome* outcome) {
        if (outcome && outcome->phase) {
            const ExactOutcome::Phase& p = *outcome->phase;
            best_ = p.best;
            best_hyp_ = p.best_hyp ? &hyps_[*p.best_hyp] : nullptr;
            choice_ = HypothesisChoice::at(p.quality);
            return !p.abort;
        }
        if (outcome && outcome->named_found) named_ = &outcome->named;
        const bool complete = exact_phase();
        if (outcome) {
            std::optional<size_t> hyp;
            if (best_hyp_) hyp = static_cast<size_t>(best_hyp_ - hyps_.data());
            outcome->phase = ExactOutcome::Phase{!complete, best_, hyp, choice_.best()};
        }
        return complete;
    }

    // False when candidate collection asked to abandon the query.
    bool exact_phase() {
        for (size_t i = 0; i < hyps_.size(); ++i) {
            const Hyp& h = hyps_[i];
            const std::vector<std::string_view> words = street_words(h);
            if (words.empty()) continue;
            // The named splits may have been looked up already (outside the
            // strict mode, where splits are independent).
            const bool named = !no_fuzzy_ && i < named_->size() && (*named_)[i];
            Candidates c = collect_candidates(index_, words, postcode_.given, postcode_.value, h.number_ok, h.number,
                                              h.suffix_id, h.from_labeller, no_fuzzy_, shared_.extra_numbers,
                                              shared_.lookup_budget, shared_.seen_variants, memo_,
                                              named ? Splits::unnamed : Splits::all);
            if (named)
                for (const auto& [id, f] : *(*named_)[i]) c.streets[id] |= f;
            if (c.abort) return false;
            offer(std::move(c.streets), h);
            if (choice_.done() || exact_choice_settled()) break;
        }
        return true;
    }

    // No exact-phase set is better than an exact street in a commune named
    // exactly and in the query's postcode; without a postcode in the text
    // (outside the strict mode, which marks every street it keeps as in
    // it) no set has the postcode feature. Later sets win only by being
    // strictly better.
    bool exact_choice_settled() const {
        return choice_reaches(
            features_quality(MatchFlags::street_exact, MatchFlags::commune_exact, postcode_.given || no_fuzzy_));
    }

    // A street found by a typo-tolerant lookup, unless a postcode rules it
    // out (only when no commune says where to look).
    bool add_fuzzy(CandidateMap& set, uint32_t id, const Locality& l, bool from_labeller) const {
        const uint32_t pn = record_of(index_, id).postcode_num;
        if (postcode_.given && !l.resolved() && pn != 0 && pn / 1000 != postcode_.value / 1000) return false;
        MatchFlags f;
        f.set(MatchFlags::street_fuzzy);
        set_commune_flags(f, l);
        if (postcode_.given && pn != 0) {
            f.set(MatchFlags::pc_exact, pn == postcode_.value);
            f.set(MatchFlags::pc_dept, pn / 1000 == postcode_.value / 1000);
        }
        f.set(MatchFlags::ml, from_labeller);
        set[id] |= f;
        return true;
    }

    // The memo key of an automaton stream of `street` at `distance`; nothing
    // outside a memo scope. The streets a stream takes depend on the text,
    // on the communes named and, where none is, on the postcode's
    // département (add_fuzzy turns streets of others away); the flags it
    // sets are worked out again on every use. (Single-edit lookups cost
    // about what remembering them would.)
    std::optional<std::string> automaton_memo_key(std::string_view street, uint32_t distance, const Locality& l,
                                                  const std::vector<std::string_view>& codes) const {
        if (!prepared_memo_for(index_)) return std::nullopt;
        std::string key = std::to_string(distance);
        key += '\0';
        key += street;
        key += '\0';
        if (l.resolved()) {
            for (std::string_view c : codes) (key += c) += '\x1F';
        } else if (postcode_.given) {
            key += "pc" + std::to_string(postcode_.value / 1000);
        }
        return key;
    }
    // Takes the streets of a remembered stream again; false when there is
    // none.
    bool replay_stream(CandidateMap& set, const std::optional<std::string>& key, const Locality& l,
                      bool from_labeller) const {
        if (!key) return false;
        const PreparedMemo* memo = prepared_memo();
        auto it = memo->automaton_streets.find(*key);
        if (it == memo->automaton_streets.end()) return false;
        for (uint32_t id : it->second) add_fuzzy(set, id, l, from_labeller);
        return true;
    }
    void remember_stream(const std::optional<std::string>& key, std::vector<uint32_t> taken) const {
        if (key) prepared_memo()->automaton_streets.emplace(*key, std::move(taken));
    }

    // Every street whose key is one edit from the street part: a deleted
    // or (with a named commune and an alphabet) substituted character, an
    // inserted letter, two adjacent characters swapped. Inside the named
    // communes each spelling is one key per commune; without, the first
    // kMaxVariantStreamKeys keys of each spelling, in key order.
    //
    // As with the automaton walks, a walk that takes no key speaks for the
    // street parts that share enough first characters with it (see
    // SingleEditKeys::reach), and for itself when a later hypothesis or
    // reading walks the same part again.
    void single_edits(CandidateMap& set, std::string_view street, EditAlphabet alphabet, const Locality& l,
                      const std::vector<std::string_view>& codes, bool from_labeller) {
        std::vector<BarrenWalk>& barren = barren_walks(true);
        const auto strength = static_cast<uint32_t>(alphabet);
        if (known_barren(barren, street, [&](uint32_t s) { return s == strength; })) return;
        const SingleEditKeys edits(street, alphabet, l.resolved() ? &codes : nullptr);
        auto stream = index_.streets_fst().stream(edits);
        std::string spelling;
        size_t keys_of_spelling = 0;
        bool took_key = false;
        while (stream.next()) {
            took_key = true;
            const std::string_view key = stream.key();
            if (!l.resolved()) {
                const size_t sep = key.find(kSeparator);
                const std::string_view part = key.substr(0, sep);
                if (part != spelling) {
                    spelling.assign(part);
                    keys_of_spelling = 0;
                }
                if (++keys_of_spelling > kMaxVariantStreamKeys) {
                    // The rest of this spelling's keys would be passed over too.
                    if (sep != std::string_view::npos) stream.skip_extensions(sep + 1);
                    continue;
                }
            }
            if (auto id = street_id_of(stream.value())) add_fuzzy(set, *id, l, from_labeller);
        }
        if (took_key || stream.corrupt()) return;
        // The bytes of characters 0 to reach + 1; one more than the part
        // holds when it is shorter, so that it speaks for itself alone.
        size_t shared = 0;
        for (size_t c = 0; c < stream.automaton().reach() + 2; ++c) {
            if (shared == street.size()) {
                shared = street.size() + 1;
                break;
            }
            text::next_scalar(street, shared);
        }
        note_barren(barren, street, strength, shared);
    }

    // Streets whose key starts with a text within `distance` of the street
    // part; a key counts only when one of its street words is within one
    // edit of a query street word, and, with a named commune, when it lies
    // in one of its communes. The automaton is the one the Levenshtein
    // module builds; where that would give up (too many states) nothing is
    // found, and whether it would is asked only once a key matched.
    //
    // A walk that takes no key proves the same of others. It walks every key
    // prefix within `distance` of some prefix of the street part, and a key
    // is taken once a prefix of it is within `distance` of the whole part. A
    // key taken by the walk of another part at no greater distance that
    // shares the first c characters with this one has a prefix within that
    // distance of those c characters (where its alignment passes them), which
    // this walk read. So when this walk reached no prefix of c characters or
    // more, the other takes no key either. The parts of one hypothesis (each
    // with fewer locality words) and of its neighbours share their first
    // words, and a walk usually dies within them.
    void automaton_stream(CandidateMap& set, std::string_view street, uint32_t distance, const Locality& l,
                          const std::vector<std::string_view>& codes, bool from_labeller) {
        const std::optional<std::string> memo_key = automaton_memo_key(street, distance, l, codes);
        if (replay_stream(set, memo_key, l, from_labeller)) return;
        std::vector<BarrenWalk>& barren = barren_walks(false);
        if (known_barren(barren, street, [&](uint32_t d) { return d >= distance; })) {
            remember_stream(memo_key, {});
            return;
        }
        std::vector<uint32_t> taken;
        const LevenshteinDfa automaton(street, distance);
        std::vector<std::u32string> query_words;
        for (std::string_view w : tarnwik::text::words(street)) query_words.push_back(scalars(w));
        std::u32string key_word;
        auto near_query_word = [&](std::string_view key_street) {
            std::string repaired;
            if (!text::valid_utf8(key_street)) {
                repaired = text::lossy_utf8(key_street);
                key_street = repaired;
            }
            for (size_t start = 0; start < key_street.size();) {
                size_t end = key_street.find(' ', start);
                if (end == std::string_view::npos) end = key_street.size();
                key_word.clear();
                for (size_t i = start; i < end;) key_word.push_back(text::next_scalar(key_street, i));
                for (const std::u32string& q : query_words)
                    if (!key_word.empty() && within_one_edit(key_word, q)) return true;
                start = end + 1;
            }
            return false;
        };
        auto stream = streets_stream(fst::StartsWith(automaton));
        std::string near_street;  // the last street part near a query word
        bool checked = false;
        bool took_key = false;
        size_t inserted = 0;
        while (inserted < kMaxAutomatonCandidates && stream.next()) {
            took_key = true;
            if (!checked) {
                if (!levenshtein_fits(street, distance)) {
                    remember_stream(memo_key, {});
                    return;
                }
                checked = true;
            }
            const std::string_view key = stream.key();
            const size_t sep = key.find(kSeparator);
            const std::string_view key_street = key.substr(0, sep);
            if (!query_words.empty() && key_street != near_street) {
                if (!near_query_word(key_street)) {
                    // Every key of this street part is turned away alike.
                    if (sep != std::string_view::npos) stream.skip_extensions(sep + 1);
                    continue;
                }
                near_street.assign(key_street);
            }
            if (l.resolved()) {
                if (sep == std::string_view::npos) continue;
                const std::string_view code = key.substr(sep + 1);
                if (std::find(codes.begin(), codes.end(), code) == codes.end()) continue;
            }
            if (auto id = street_id_of(stream.value()))
                if (add_fuzzy(set, *id, l, from_labeller)) {
                    ++inserted;
                    taken.push_back(*id);
                }
        }
        // Characters 0 to reach; the part is ASCII, its characters bytes.
        if (!took_key && !stream.corrupt())
            note_barren(barren, street, distance, stream.automaton().inner().reach() + 1);
        remember_stream(memo_key, std::move(taken));
    }

    // A walk of every street key the automaton accepts (one that takes most
    // bytes near the root).
    template <class A>
    fst::Stream<A> streets_stream(A automaton) const {
        if (const fst::TopLevels* top = index_.streets_top())
            return index_.streets_fst().stream(*top, std::move(automaton));
        return index_.streets_fst().stream(std::move(automaton));
    }

    // The barren automaton or single-edit walks of the query while a memo
    // scope is open, else of this search.
    std::vector<BarrenWalk>& barren_walks(bool single_edits) {
        PreparedMemo* memo = prepared_memo_for(index_);
        if (single_edits) return memo ? memo->barren_edit_walks : barren_edit_walks_;
        return memo ? memo->barren_walks : barren_walks_;
    }
    // Whether a walk of `street` would take no key because a barren walk of
    // a strength `covers` accepts spoke for it: the same part, or one that
    // shares enough first bytes with it.
    template <class Covers>
    static bool known_barren(const std::vector<BarrenWalk>& barren, std::string_view street, Covers covers) {
        return std::any_of(barren.begin(), barren.end(), [&](const BarrenWalk& w) {
            if (!covers(w.strength)) return false;
            const auto [a, b] = std::mismatch(w.street.begin(), w.street.end(), street.begin(), street.end());
            return (a == w.street.end() && b == street.end()) || static_cast<size_t>(a - w.street.begin()) >= w.shared;
        });
    }
    // A walk cut short by damaged node data proves nothing (the callers
    // leave those out). The list is bounded for queries of many words.
    static void note_barren(std::vector<BarrenWalk>& barren, std::string_view street, uint32_t strength,
                            size_t shared) {
        if (barren.size() < kMaxBarrenWalks) barren.push_back({std::string(street), strength, shared});
    }

    void fuzzy_hypothesis(const Hyp& h) {
        const std::vector<std::string_view> words = street_words(h);
        const size_t n = words.size();
        if (n == 0) return;
        // The street parts are prefixes of the words joined, the locality
        // parts suffixes, and their lengths in characters follow from the
        // words' own: a long query is joined and measured once. A damaged
        // word makes the part read (and measured) repaired.
        const JoinedWords joined(words);
        bool valid = true;
        std::vector<size_t> chars_before(n + 1, 0);  // characters of the first i words and their spaces
        for (size_t i = 0; i < n; ++i) {
            valid = valid && text::valid_utf8(words[i]);
            chars_before[i + 1] = chars_before[i] + (i > 0 ? 1 : 0) + text::count_scalars(words[i]);
        }
        const size_t last = std::min(n - 1, kMaxFuzzyLocalityWords);
        auto street_chars_of = [&](size_t s) {
            return valid ? chars_before[n - s] : scalars(joined.first(n - s)).size();
        };
        static const Locality kNone;
        auto locality_of = [&](size_t s) -> const Locality& {
            return s > 0 ? locality(std::string(joined.from(n - s))) : kNone;
        };
        // Whether a split from the s-th on may offer a set better than the
        // best one: a split's set has at most a fuzzy street with the
        // commune features its locality part gives, in the query's postcode
        // (see add_fuzzy). Where none may, the rest of the hypothesis could
        // change nothing (its walks are the costly part).
        std::vector<int> bound(last + 1, -1);
        auto bound_of = [&](size_t s) {
            if (bound[s] < 0)
                bound[s] = features_quality(MatchFlags::street_fuzzy, commune_slot(locality_of(s)), postcode_.given);
            return bound[s];
        };
        auto may_improve_from = [&](size_t from) {
            if (!choice_.best()) return true;
            for (size_t s = from; s <= last; ++s) {
                if (street_chars_of(s) < kMinFuzzyStreetChars) continue;
                if (bound_of(s) > *choice_.best()) return true;
            }
            return false;
        };
        for (size_t s = 0; s <= last; ++s) {
            const std::string_view street = joined.first(n - s);
            const size_t street_chars = street_chars_of(s);
            if (street_chars < kMinFuzzyStreetChars) continue;
            if (!may_improve_from(s)) break;
            // What the words read whole as a street find does not end the
            // hypothesis (a find with a locality part does): where their set
            // cannot be better than the best, its walks would change nothing.
            if (std::getenv("TW_TRACE")) fprintf(stderr, "split0? s=%zu best=%d bound0=%d [%.*s]\n", s, choice_.best() ? *choice_.best() : -1, s == 0 && choice_.best() ? bound_of(0) : -9, (int)street.size(), street.data());
            if (s == 0 && choice_.best() && bound_of(0) <= *choice_.best()) continue;
            const uint32_t distance = street_chars < kTwoEditStreetChars ? 1 : 2;

            const Locality& l = locality_of(s);
            std::vector<std::string_view> codes;
            for (uint32_t id : l.ids) codes.push_back(id < index_.commune_count() ? index_.commune(id).code : "");

            EditAlphabet alphabet = EditAlphabet::none;
            if (l.resolved() && street_chars < kMaxAlphabetEditChars)
                alphabet = has_russian_letter(scalars(street)) ? EditAlphabet::russian : EditAlphabet::latin;
            CandidateMap set;
            // Keys are UTF-8; a damaged query is read with its bad bytes replaced.
            if (valid) {
                single_edits(set, street, alphabet, l, codes, h.from_labeller);
            } else {
                single_edits(set, text::lossy_utf8(street), alphabet, l, codes, h.from_labeller);
            }
            if (set.empty() && pure_ascii(street)) automaton_stream(set, street, distance, l, codes, h.from_labeller);

            const bool found = !set.empty();
            offer(std::move(set), h);
            if ((s > 0 && found) || typo_choice_settled()) break;
        }
    }

    void fuzzy_phase() {
        for (size_t i = 0; i < hyps_.size() && i < kFuzzyHypotheses && !typo_choice_settled(); ++i)
            fuzzy_hypothesis(hyps_[i]);
    }

    // The shortest usable postings list among a street word's spellings.
    std::optional<std::vector<uint32_t>> word_postings(std::string_view word) const {
        std::optional<std::vector<uint32_t>> best;
        for (const std::string& spelling : street_word_spellings(word)) {
            const auto v = index_.words_fst().get(word_key(spelling));
            if (!v) continue;
            auto ids = postings_at(index_, *v);
            if (ids && (!best || ids->size() < best->size())) best = std::move(ids);
        }
        return best;
    }

    void subset_hypothesis(const Hyp& h) {
        const std::vector<std::string_view> words = street_words(h);
        const size_t n = words.size();
        if (n < 2) return;
        for (size_t s = 1; s <= std::min(n - 1, kMaxFuzzyLocalityWords); ++s) {
            const Locality& l = locality(join(words, n - s, n));
            if (!l.resolved()) continue;
            const std::unordered_set<uint32_t> communes(l.ids.begin(), l.ids.end());

            std::vector<std::vector<uint32_t>> lists;
            for (size_t i = 0; i < n - s; ++i)
                if (auto ids = word_postings(words[i])) lists.push_back(std::move(*ids));
            if (lists.empty()) continue;
            std::stable_sort(lists.begin(), lists.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
            std::vector<uint32_t> common = std::move(lists[0]);
            for (size_t i = 1; i < lists.size() && !common.empty(); ++i) {
                std::vector<uint32_t> next;
                std::set_intersection(common.begin(), common.end(), lists[i].begin(), lists[i].end(),
                                      std::back_inserter(next));
                common = std::move(next);
            }
            std::erase_if(common, [&](uint32_t id) { return !communes.contains(record_of(index_, id).commune_id); });
            if (lists.size() == 1 && common.size() >= kMaxSingleWordStreets) continue;
            std::sort(common.begin(), common.end());
            if (common.size() > kMaxSubsetStreets) common.resize(kMaxSubsetStreets);

            CandidateMap set;
            for (uint32_t id : common) {
                MatchFlags f;
                f.set(MatchFlags::street_fuzzy);
                set_commune_flags(f, l);
                const uint32_t pn = record_of(index_, id).postcode_num;
                if (postcode_.given && pn != 0) {
                    f.set(MatchFlags::pc_exact, pn == postcode_.value);
                    f.set(MatchFlags::pc_dept, pn / 1000 == postcode_.value / 1000);
                }
                set[id] |= f;
            }
            offer(std::move(set), h);
            if (typo_choice_settled()) break;
        }
    }

    void subset_phase() {
        for (size_t i = 0, used = 0; i < hyps_.size() && used < kFuzzyHypotheses && !typo_choice_settled(); ++i) {
            if (street_words(hyps_[i]).size() < 2) continue;
            ++used;
            subset_hypothesis(hyps_[i]);
        }
    }

    // Streets outside the query postcode's thousand go, except, in the
    // German strict mode, an exact street that holds the named house inside
    // the postcode (a house filed under a postcode its street does not
    // carry).
    void filter_by_postcode() {
        if (!postcode_.given) return;
        const bool strict_exception = german() && v7() && no_fuzzy_ && best_hyp_->number_ok;
        std::erase_if(best_, [&](const auto& entry) {
            const auto& [id, f] = entry;
            const StreetRecord r = record_of(index_, id);
            if (r.postcode_num == 0 || r.postcode_num / 1000 == postcode_.value / 1000) return false;
            if (strict_exception && f[MatchFlags::street_exact] &&
                index_.exact_house_postcode_set_candidate_cached(memo_, id, r, best_hyp_->number, best_hyp_->suffix_id,
                                                                 shared_.extra_numbers, postcode_.value))
                return false;
            return true;
        });
    }

    // German strict mode: the one exact street that has the requested house
    // inside the query postcode is kept whatever its rank.
    std::optional<uint32_t> preferred_street() {
        if (!(german() && v7() && postcode_.given && best_hyp_->number_ok && no_fuzzy_)) return std::nullopt;
        std::optional<uint32_t> found;
        size_t passed = 0;
        for (const auto& [id, f] : best_) {
            if (!f[MatchFlags::street_exact]) continue;
            if (!index_.exact_house_postcode_candidate_cached(memo_, id, record_of(index_, id), best_hyp_->number,
                                                              best_hyp_->suffix_id, postcode_.value))
                continue;
            ++passed;
            found = id;
        }
        return passed == 1 ? found : std::nullopt;
    }

    std::vector<Candidate> ordered_candidates(std::optional<uint32_t> preferred) {
        std::vector<Candidate> all(best_.begin(), best_.end());
        order_candidates(index_, all);
        const size_t keep = kHitsPerResult * std::max<size_t>(k_, 10);
        if (all.size() <= keep) return all;
        std::vector<Candidate> kept(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep));
        if (preferred) {
            const auto it = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                                         [&](const Candidate& c) { return c.first == *preferred; });
            if (it != all.end()) kept.push_back(*it);
        }
        return kept;
    }

    std::vector<ScoredHit> make_hits(std::vector<Candidate>& kept) const {
        std::vector<std::u32string> query_words;
        for (std::string_view w : tarnwik::text::words(text_)) query_words.push_back(scalars(w));
        std::vector<ScoredHit> hits;
        hits.reserve(kept.size());
        const Hyp& h = *best_hyp_;
        for (auto& [id, flags] : kept)
            hits.push_back(make_hit(index_, id, flags, h.number_ok, h.number, h.suffix_id, postcode_.given,
                                    postcode_.value, query_words));
        return hits;
    }

    // The readings of a query share their trailing words, so the fuzzy and
    // subset phases ask for the same localities many times; the sheet and
    // the rules do not change during a search.
    const Locality& locality(std::string text) {
        auto it = localities_.find(text);
        if (it == localities_.end()) {
            Locality l = resolve_locality(index_, text);
            it = localities_.emplace(std::move(text), std::move(l)).first;
        }
        return it->second;
    }

    const Index& index_;
    std::string_view text_;
    size_t k_;
    bool no_fuzzy_;
    const SearchShared& shared_;

    std::vector<std::string_view> tokens_;
    PostcodeTokens postcode_;
    std::vector<Hyp> hyps_;
    PostcodeMemo memo_;
    std::unordered_map<std::string, Locality> localities_;
    std::vector<BarrenWalk> barren_walks_;
    std::vector<BarrenWalk> barren_edit_walks_;

    bool skipped_ = false;
    // Per reading, the candidates of its splits whose last words name
    // communes exactly, where may_find_best looked them up: this search's
    // own, or those the query's memo keeps for the text.
    std::vector<std::optional<CandidateMap>> own_named_;
    const std::vector<std::optional<CandidateMap>>* named_ = &own_named_;
    HypothesisChoice choice_;
    CandidateMap best_;
    const Hyp* best_hyp_ = nullptr;
};

}  // namespace

std::vector<std::string_view> query_tokens(std::string_view text) {
    std::vector<std::string_view> tokens = tarnwik::text::words(text);
    if (tokens.size() <= kMaxQueryTokens) return tokens;
    std::vector<std::string_view> distinct;
    std::unordered_set<std::string_view> seen;
    for (std::string_view t : tokens)
        if (seen.insert(t).second) distinct.push_back(t);
    if (distinct.size() > kMaxQueryTokens) distinct.resize(kMaxQueryTokens);
    return distinct;
}

bool letter_postcodes(const Index& index) {
    const std::optional<std::string_view> country = index.country();
    return !(country == "de" || country == "es" || country == "fr" || country == "it");
}

PostcodeTokens find_postcode_tokens(std::span<const std::string_view> tokens, bool letter_postcodes) {
    PostcodeTokens p;
    p.marks.assign(tokens.size(), false);
    auto mark = [&](size_t i, uint32_t value) {
        p.marks[i] = true;
        p.given = true;
        p.value = value;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view t = tokens[i];
        if (ascii_digits(t, 5) || ascii_digits(t, 6)) {
            mark(i, digits_value(t));
        } else if (!letter_postcodes) {
            continue;
        } else if (ascii_digits(t, 4) && i + 1 < tokens.size() && ascii_letters(tokens[i + 1], 2)) {
            mark(i, digits_value(t));
            p.marks[++i] = true;
        } else if (t.size() == 6 && ascii_digits(t.substr(0, 4), 4) && ascii_letters(t.substr(4), 2)) {
            mark(i, digits_value(t.substr(0, 4)));
        }
    }
    return p;
}

std::vector<ScoredHit> query_feats_prepared_internal(const Index& index, std::string_view text, size_t k,
                                                     const RetainedLocality* retained, bool no_fuzzy,
                                                     const SearchShared& shared, bool& abort,
                                                     std::optional<std::string_view> street_key) {
    Search search(index, text, k, no_fuzzy, shared);
    return *search.run(retained, street_key, abort, Phases::all);
}

std::vector<HitWithFeatures> query_feats_prepared_context(const Index& index, std::string_view text, size_t k,
                                                          const RetainedLocality* retained,
                                                          std::optional<std::string_view> street_key,
                                                          SearchProbe* probe) {
    if (probe && probe->shallow && probe->unknown > 0) {
        ++probe->unknown;
        return {};
    }
    PreparedMemo* memo = prepared_memo();
    std::optional<PreparedSearchKey> key;
    decltype(memo->searches)::iterator entry;
    Phases phases = probe ? Phases::exact_first : Phases::all;
    if (memo) {
        key = PreparedSearchKey{reinterpret_cast<uintptr_t>(&index), std::string(text), k,
                                street_key ? std::optional<std::string>(*street_key) : std::nullopt, std::nullopt};
        if (retained)
            key->retained = PreparedSearchKey::Retained{retained->locality, retained->dropped, retained->postal_tail};
        entry = memo->searches.find(*key);
        if (entry != memo->searches.end()) {
            if (entry->second) return *entry->second;
            if (probe) {
                ++probe->unknown;
                return {};
            }
            phases = Phases::after_exact;
        }
    }
    // Outside strict mode nothing spends the budget or remembers searched
    // spellings.
    uint64_t budget = 0;
    SeenVariants seen;
    bool abort = false;
    const SearchShared shared{{}, budget, seen};  // the search keeps a reference to it
    Search search(index, text, k, false, shared);
    const std::optional<bool> best_only = probe ? probe->best_only_with_postcode : std::nullopt;
    std::optional<std::vector<ScoredHit>> hits = search.run(retained, street_key, abort, phases, best_only);
    if (search.skipped()) {
        // Not run: nothing to remember.
        ++probe->unknown;
        ++probe->skipped;
        return {};
    }
    std::optional<std::vector<HitWithFeatures>> out;
    if (hits) {
        out.emplace();
        out->reserve(hits->size());
        for (ScoredHit& h : *hits) out->emplace_back(std::move(h.hit), h.features);
    } else {
        ++probe->unknown;
    }
    if (key) memo->searches[std::move(*key)] = out;
    return out ? std::move(*out) : std::vector<HitWithFeatures>{};
}

std::vector<HitWithFeatures> search_prepared(const Index& index, std::string_view text, size_t k) {
    const rules::ScopedCurrent rules(index.rules());
    const std::string key = expand_city_aliases(index, prepared_query_key(text));
    std::vector<HitWithFeatures> hits = query_feats_prepared_context(index, key, std::max<size_t>(k, 10), nullptr,
                                                                     std::nullopt);
    if (hits.size() > k) hits.resize(k);
    return hits;
}

}  // namespace tarnwik::query
