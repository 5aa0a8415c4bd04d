/*
 * Keeps one memo per thread, which the outermost PreparedMemoScope installs and later removes.
 * prepared_memo_for ties the memo's per-sheet tables to the address of one Index and empties them
 * whenever another sheet asks. The key hash folds every field of PreparedSearchKey into one value.
 */
#include "query/search/prepared_memo.hpp"

#include <functional>
#include <utility>

namespace tarnwik::query {
namespace {

thread_local std::unique_ptr<PreparedMemo> PREPARED_MEMO;

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)); }

}  // namespace

size_t PreparedSearchKeyHash::operator()(const PreparedSearchKey& k) const noexcept {
    const std::hash<std::string> text;
    size_t h = std::hash<uintptr_t>{}(k.index);
    h = mix(h, text(k.text));
    h = mix(h, std::hash<size_t>{}(k.k));
    // Without a street key, a fixed value is mixed in, so the field still moves the hash.
    h = mix(h, k.street_key ? text(*k.street_key) : 0x5bd1e995u);
    if (k.retained) h = mix(mix(mix(h, text(k.retained->locality)), text(k.retained->dropped)), k.retained->postal_tail);
    return h;
}

PreparedMemo* prepared_memo() { return PREPARED_MEMO.get(); }

PreparedMemo* prepared_memo_for(const Index& index) {
    PreparedMemo* memo = PREPARED_MEMO.get();
    if (!memo) return nullptr;
    const auto address = reinterpret_cast<uintptr_t>(&index);
    // `searches` is not cleared here, because each of its keys already carries the sheet address.
    if (memo->index != address) {
        memo->localities.clear();
        memo->street_texts.clear();
        memo->automaton_streets.clear();
        memo->exact_outcomes.clear();
        memo->barren_walks.clear();
        memo->article_leads.reset();
        memo->article_walks = {};
        memo->barren_edit_walks.clear();
        memo->token_labels.clear();
        memo->index = address;
    }
    return memo;
}

PreparedMemoScope::PreparedMemoScope() {
    // An inner scope leaves the outer memo in place, and its destructor does nothing.
    if (PREPARED_MEMO) return;
    previous_ = std::exchange(PREPARED_MEMO, std::make_unique<PreparedMemo>());
    installed_ = true;
}

PreparedMemoScope::~PreparedMemoScope() {
    if (installed_) PREPARED_MEMO = std::move(previous_);
}

}  // namespace tarnwik::query
