#include "engine/assistant/memory_search_index.h"

#include <algorithm>
#include <bit>

#include "engine/assistant/memory_catalogue.h"
#include "engine/assistant/text_folding.h"

namespace ostrel {
namespace {

constexpr std::uint8_t kInName = 1, kInType = 2, kInBody = 4;

bool testBit(const std::vector<std::uint64_t>& bits, std::uint32_t at) noexcept {
  return (bits[at / 64] >> (at % 64)) & 1;
}

void setBit(std::vector<std::uint64_t>& bits, std::uint32_t at) noexcept { bits[at / 64] |= std::uint64_t{1} << (at % 64); }

}  // namespace

// The slots holding one query word: anywhere, in the name, and as a whole
// word anywhere and of the name.
struct MemorySearchIndex::Sets {
  std::vector<std::uint64_t> anywhere, inName, wholeAnywhere, wholeInName;
  explicit Sets(std::size_t blocks) : anywhere(blocks), inName(blocks), wholeAnywhere(blocks), wholeInName(blocks) {}
};

void MemorySearchIndex::addPosting(std::uint32_t word, Posting posting) {
  Postings& held = postings_[word];
  if (held.first.slot == kNoSlot) {
    held.first = posting;
    return;
  }
  if (held.rest == kNoRest) {
    held.rest = static_cast<std::uint32_t>(rests_.size());
    rests_.emplace_back();
  }
  Rest& rest = rests_[held.rest];
  rest.more.push_back(posting);
  auto mark = [&](const Posting& marked) {
    const std::size_t block = marked.slot / 64 + 1;
    if (rest.anywhere.size() < block) {
      rest.anywhere.resize(block);
      rest.inName.resize(block);
    }
    setBit(rest.anywhere, marked.slot);
    if (marked.texts & kInName) setBit(rest.inName, marked.slot);
  };
  if (!rest.anywhere.empty()) {
    mark(posting);
  } else if (rest.more.size() + 1 >= kAsBitsFrom) {
    eachPosting(word, mark);
  }
}

MemorySearchIndex::MemorySearchIndex() = default;

const std::string& MemorySearchIndex::nameOf(const Slot& slot) noexcept { return slot.entry->name; }
MemorySearchIndex::~MemorySearchIndex() = default;

std::uint32_t MemorySearchIndex::intern(std::string_view word) {
  if (auto found = wordIds_.find(word); found != wordIds_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(vocabulary_.size());
  vocabulary_.emplace_back(word);
  postings_.emplace_back();
  wordIds_.emplace(std::string(word), id);
  byWord_.push_back(id);
  return id;
}

void MemorySearchIndex::orderWords() const {
  if (orderedCount_ == byWord_.size()) return;
  const auto less = [&](std::uint32_t a, std::uint32_t b) { return vocabulary_[a] < vocabulary_[b]; };
  const auto ordered = byWord_.begin() + static_cast<std::ptrdiff_t>(orderedCount_);
  if (byWord_.size() - orderedCount_ <= 64) {
    // A few new words (a save's): each put in its place, comparing only
    // the words it passes on its way there.
    const std::vector<std::uint32_t> added(ordered, byWord_.end());
    byWord_.resize(orderedCount_);
    for (std::uint32_t id : added) byWord_.insert(std::upper_bound(byWord_.begin(), byWord_.end(), id, less), id);
  } else {
    // Many (the catalogue read whole): sorted, then merged into those in
    // order.
    std::sort(ordered, byWord_.end(), less);
    std::inplace_merge(byWord_.begin(), ordered, byWord_.end(), less);
  }
  orderedCount_ = byWord_.size();
}

void MemorySearchIndex::add(CatalogueEntry& entry) {
  // Each word, and the parts it is also found by, with the texts holding
  // them (the views point into the words).
  std::unordered_map<std::string_view, std::uint8_t> texts;
  auto note = [&](const std::vector<std::string>& words, std::uint8_t where) {
    for (const std::string& word : words) {
      std::uint8_t& held = texts[word];
      if ((held & where) != 0) continue;  // a word met again: its parts are in
      held |= where;
      for (std::string_view part : wordParts(word)) texts[part] |= where;
    }
  };
  note(entry.nameWords, kInName);
  const std::vector<std::string> typeWords = foldedWords(foldCase(entry.type));
  note(typeWords, kInType);
  const std::vector<std::string> bodyWords = foldedWords(entry.foldedBody);
  note(bodyWords, kInBody);

  const auto slot = static_cast<std::uint32_t>(slots_.size());
  Slot& placed = slots_.emplace_back();
  placed.entry = &entry;
  placed.nameWordCount = static_cast<std::uint32_t>(entry.nameWords.size());
  placed.nameBytes = entry.name.size();
  SlotWords& words = slotWords_.emplace_back();
  words.reserve(texts.size());
  for (const auto& [word, where] : texts) words.emplace_back(intern(word), where);
  if (living_.size() * 64 < slots_.size()) living_.push_back(0);
  place(slot);
}

// Posts the words of a living slot and marks it living.
void MemorySearchIndex::place(std::uint32_t slot) {
  for (const auto& [id, where] : slotWords_[slot]) addPosting(id, {slot, where});
  slots_[slot].entry->searchSlot = slot;
  setBit(living_, slot);
}

void MemorySearchIndex::remove(std::uint32_t slot) {
  if (slot >= slots_.size() || slots_[slot].entry == nullptr) return;
  // Its postings stay until the slots are packed; every search reads only
  // living slots.
  slots_[slot] = Slot();
  slotWords_[slot] = SlotWords();
  living_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  ++dead_;
  if (dead_ > 1024 && dead_ > slots_.size() - dead_) pack();
}

// Renumbers the living slots from 0, in their order, and posts them again.
void MemorySearchIndex::pack() {
  std::vector<Slot> living;
  std::vector<SlotWords> livingWords;
  living.reserve(slots_.size() - dead_);
  livingWords.reserve(slots_.size() - dead_);
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot].entry == nullptr) continue;
    living.push_back(slots_[slot]);
    livingWords.push_back(std::move(slotWords_[slot]));
  }
  slots_ = std::move(living);
  slotWords_ = std::move(livingWords);
  dead_ = 0;
  for (Postings& word : postings_) word = Postings();
  rests_.clear();
  living_.assign((slots_.size() + 63) / 64, 0);
  for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) place(slot);
}

void MemorySearchIndex::clear() {
  slots_.clear();
  slotWords_.clear();
  living_.clear();
  dead_ = 0;
  vocabulary_.clear();
  postings_.clear();
  rests_.clear();
  wordIds_.clear();
  byWord_.clear();
  orderedCount_ = 0;
}

void MemorySearchIndex::collect(const std::string& word, Sets& sets) const {
  // ORs `bits` into `into` (a set of a word's may be shorter: slots came
  // after it).
  auto merge = [](std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& bits) {
    for (std::size_t block = 0; block < std::min(into.size(), bits.size()); ++block) into[block] |= bits[block];
  };
  auto post = [&](std::uint32_t id) {
    const Postings& held = postings_[id];
    if (held.rest != kNoRest && !rests_[held.rest].anywhere.empty()) {
      merge(sets.anywhere, rests_[held.rest].anywhere);
      merge(sets.inName, rests_[held.rest].inName);
      return;
    }
    eachPosting(id, [&](const Posting& posting) {
      setBit(sets.anywhere, posting.slot);
      if (posting.texts & kInName) setBit(sets.inName, posting.slot);
    });
  };
  // The words the query word begins, itself among them: one run of the
  // word order.
  orderWords();
  auto from = std::lower_bound(byWord_.begin(), byWord_.end(), word,
                               [&](std::uint32_t id, const std::string& w) { return vocabulary_[id] < w; });
  for (auto it = from; it != byWord_.end() && vocabulary_[*it].starts_with(word); ++it) post(*it);
  if (auto exact = wordIds_.find(word); exact != wordIds_.end()) {
    const Postings& held = postings_[exact->second];
    if (held.rest != kNoRest && !rests_[held.rest].inName.empty()) {
      merge(sets.wholeAnywhere, rests_[held.rest].anywhere);
      merge(sets.wholeInName, rests_[held.rest].inName);
    } else {
      eachPosting(exact->second, [&](const Posting& posting) {
        setBit(sets.wholeAnywhere, posting.slot);
        if (posting.texts & kInName) setBit(sets.wholeInName, posting.slot);
      });
    }
  }
}

std::vector<RankedHit> MemorySearchIndex::find(const std::vector<std::string>& words, std::string_view phrase) const {
  const std::size_t blocks = living_.size();
  std::vector<std::uint64_t> matches = living_, allInName = living_;
  // Each distinct word once; `which` maps every query word to its sets.
  std::vector<const std::string*> distinct;
  std::vector<std::size_t> which;
  for (const std::string& word : words) {
    auto at = std::find_if(distinct.begin(), distinct.end(), [&](const std::string* seen) { return *seen == word; });
    which.push_back(static_cast<std::size_t>(at - distinct.begin()));
    if (at == distinct.end()) distinct.push_back(&word);
  }
  std::vector<Sets> sets;
  sets.reserve(distinct.size());
  for (const std::string* word : distinct) {
    Sets& held = sets.emplace_back(blocks);
    collect(*word, held);
    bool any = false;
    for (std::size_t block = 0; block < blocks; ++block) {
      matches[block] &= held.anywhere[block];
      allInName[block] &= held.inName[block];
      any = any || matches[block] != 0;
    }
    if (!any) return {};
  }

  std::size_t matched = 0;
  for (std::uint64_t bits : matches) matched += static_cast<std::size_t>(std::popcount(bits));
  std::vector<RankedHit> hits;
  hits.reserve(matched);
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::uint64_t bits = matches[block]; bits != 0; bits &= bits - 1) {
      const auto slot = static_cast<std::uint32_t>(block * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const Slot& held = slots_[slot];
      std::uint64_t rank = testBit(allInName, slot) ? 1 : 2;
      std::uint32_t whole = 0;
      std::uint32_t wholeInName = 0;
      for (std::size_t index : which) {
        whole += testBit(sets[index].wholeAnywhere, slot) ? 1 : 0;
        wholeInName += testBit(sets[index].wholeInName, slot) ? 1 : 0;
      }
      whole += wholeInName;
      // The name is the query only when every query word is one of its
      // words and it has no others: only then are the phrases compared.
      if (rank == 1 && wholeInName == words.size() && held.nameWordCount == words.size() &&
          held.entry->namePhrase == phrase) {
        rank = 0;
      }
      constexpr std::uint64_t kWholeMost = (1u << 10) - 1, kBytesMost = (1u << 20) - 1;
      const std::uint64_t wholeField = whole < kWholeMost ? whole : kWholeMost;
      const std::uint64_t bytes =
          wholeField == kWholeMost ? 0 : (held.nameBytes < kBytesMost ? held.nameBytes : kBytesMost);
      // The name's first bytes, as name order compares them.
      std::uint64_t order = 0;
      if (wholeField != kWholeMost && bytes != kBytesMost) {
        const std::string& name = held.entry->name;
        for (std::size_t i = 0; i < 4; ++i) {
          order = (order << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
        }
      }
      RankedHit hit;
      hit.key = (rank << 62) | ((kWholeMost - wholeField) << 52) | (bytes << 32) | order;
      hit.slot = slot;
      hit.wholeWords = whole;
      hits.push_back(hit);
    }
  }
  return hits;
}

}  // namespace ostrel
