#pragma once
// What memory_list, memory_hottest, memory_search and memory_context read
// of every memory of the brain, kept in memory beside the id of the brain's last write it
// reflects (hookLastWriteId): a read asks for that id, and the catalogue is
// read again from the brain only when something was written since that the
// memory tools did not account for. The memory tools' own writes re-read
// only the memories they wrote. Holds the Roots (label "Root") only, as
// the listings show them.
//
// Ordered for the reads: by name (a list page walks from its offset), by
// vertex id, by the words of names, types and bodies (MemorySearchIndex),
// by type, and by heat, the time-free form of the hottest score: for a last
// access at or before now, (count + 1) * exp(-0.1 * age in days) orders as
// log(count + 1) + 0.1 * last / 86400 does.
//
// Thread safety: every member takes the catalogue's lock; the entries a
// read is handed stay valid while it holds the Reading it got.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/assistant/memory_search_index.h"
#include "engine/assistant/memory_store.h"

namespace ostrel {

// How many bytes of a body a preview shows.
inline constexpr std::size_t kMemoryPreviewBytes = 240;

struct CatalogueEntry {
  MemoryVertexId id = 0;
  std::string name, type;
  bool typed = false;  // false: the memory has no type
  std::string body;    // the whole body, decoded
  // The preview of the body's first chunk alone (empty when it does not
  // decode), as the neighbours of memory_context show it.
  std::string firstChunkPreview;
  std::int64_t accessCount = 0, lastAccessed = 0;
  // Folded for search (text_folding.h): the body (previews find the words
  // in it), the name's words and those joined by one blank.
  std::string foldedBody;
  std::vector<std::string> nameWords;
  std::string namePhrase;
  double heat = 0;
  std::uint32_t searchSlot = 0;  // in the catalogue's search index
};

// The hits of one search, put in order as far as pages have been asked.
struct Ranking {
  std::vector<RankedHit> hits;
  std::size_t ordered = 0;  // hits[0, ordered) are the first, in order
};

class MemoryCatalogue {
 public:
  // The catalogue locked and current for one read.
  class Reading {
   public:
    const std::map<std::string, CatalogueEntry, std::less<>>& byName() const { return catalogue_->byName_; }
    // The entries in name order, side by side: a page from any offset is
    // found at once.
    const std::vector<const CatalogueEntry*>& inNameOrder() const { return catalogue_->inNameOrder_; }
    // The names of one type, in name order (empty for a type none has);
    // types are compared in NFC.
    const std::set<std::string, std::less<>>& namesOfType(std::string_view type) const;
    // The id of the one memory vertex carrying `name` (what findMemoryId
    // answers) when the catalogue knows it is the only one: a Root it holds
    // whose name no other memory vertex carries.
    std::optional<MemoryVertexId> onlyMemoryNamed(std::string_view name) const;
    // The entry of a Root by its vertex id; null for an id the catalogue
    // does not hold (no Root, or one whose name another Root holds too).
    const CatalogueEntry* byId(MemoryVertexId id) const;
    // Entries by falling heat (ties: older vertex first).
    const std::set<std::tuple<double, MemoryVertexId, std::string>>& byHeat() const { return catalogue_->byHeat_; }
    // Entries whose last access lies after `seconds` (their heat overstates
    // their score until then).
    std::vector<const CatalogueEntry*> accessedAfter(std::int64_t seconds) const;
    // Every entry holding each of the folded `words` (joined by one blank
    // in `phrase`) in its name, type or body, ranked, not yet in order.
    std::vector<RankedHit> find(const std::vector<std::string>& words, std::string_view phrase) const;
    // The search order of two hits, and a hit's entry.
    bool before(const RankedHit& a, const RankedHit& b) const noexcept { return catalogue_->searchIndex_.before(a, b); }
    const CatalogueEntry& entryOf(const RankedHit& hit) const { return catalogue_->searchIndex_.entryOf(hit); }
    // The hits kept for a search (by a key of it: its folded words joined
    // by one blank, and what the ranking depends on besides) since the
    // catalogue last changed; null when none are.
    Ranking* ranking(std::string_view phrase) const;
    // Keeps the hits of a search until the catalogue changes (the last few
    // searches only).
    Ranking& keepRanking(std::string phrase, Ranking ranking);

   private:
    friend class MemoryCatalogue;
    Reading(MemoryCatalogue& catalogue, std::unique_lock<std::mutex> lock)
        : catalogue_(&catalogue), lock_(std::move(lock)) {}
    MemoryCatalogue* catalogue_;
    std::unique_lock<std::mutex> lock_;
  };

  // The catalogue current with the brain, read again when needed.
  Result<Reading> read(const BrainHooks& hooks, std::string_view database);

  // After the memory tools' own write of `writes` runs touching the
  // memories `names`: when nothing else was written since the catalogue was
  // current, only those memories are read again; otherwise the next read
  // reads the whole catalogue.
  void afterWrite(const BrainHooks& hooks, std::string_view database, const std::vector<std::string>& names,
                  std::uint64_t writes = 1);

  // After memory_context's write of one access of the memory `name` (its
  // count one up, its last access at `seconds`), a write of its own: the
  // entry is counted again, nothing is read.
  void afterAccess(const BrainHooks& hooks, std::string_view database, std::string_view name, std::int64_t seconds);

  // What a save of `name` writes to when the catalogue is current with the
  // brain now (without reading it): the id of the one memory vertex
  // carrying the name, or 0 when none does. None when the catalogue is not
  // current or the name is one several vertices carry: the save finds its
  // memory by name.
  std::optional<MemoryVertexId> saveTarget(const BrainHooks& hooks, std::string_view database, std::string_view name);

  // The stored name of the memory a caller means by `name`, when the
  // catalogue is current with the brain now (without reading it): `name`
  // when a Root carries it, else the name of a Root that is canonically
  // equivalent to it (its NFC form, or a Root stored in another form); an
  // empty optional inside when no Root's is. None when the catalogue is
  // not current, or memory vertices other than Roots carry names: the
  // caller asks the brain.
  std::optional<std::optional<std::string>> storedNameOf(const BrainHooks& hooks, std::string_view database,
                                                        std::string_view name);

  // The brain's last write id the catalogue is current with; none when it
  // is to be read whole.
  std::optional<std::uint64_t> currentAt();
  // After a tool call whose every commit was its own and wrote nothing the
  // catalogue holds (CatalogueKeeper): when the catalogue is still current
  // at `from`, it is current at `to`.
  void keptFrom(std::uint64_t from, std::uint64_t to);

  // Set once the brain's name index is registered (or could not be):
  // this server asks no more.
  std::atomic<bool> nameIndexAsked{false};

 private:
  Result<void> rebuild(const BrainHooks& hooks, std::string_view database, std::uint64_t version);
  Result<void> reread(const BrainHooks& hooks, std::string_view database, const std::vector<std::string>& names);
  void insert(CatalogueEntry entry);
  // Puts an entry's counts under its keys again after they changed.
  void recount(CatalogueEntry& entry, std::int64_t count, std::int64_t lastSeconds);
  // The brain's last write id when it is the one after version_ + writes
  // (nothing else was written since the catalogue was current); else the
  // catalogue is to be read whole and none is answered.
  std::optional<std::uint64_t> followingWrite(const BrainHooks& hooks, std::string_view database,
                                              std::uint64_t writes);
  void erase(std::string_view name);

  void changed() { rankings_.clear(); }

  std::mutex lock_;
  std::optional<std::uint64_t> version_;  // none: to be read whole
  std::map<std::string, CatalogueEntry, std::less<>> byName_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> byType_;  // by the type in NFC
  std::unordered_map<MemoryVertexId, const CatalogueEntry*> byId_;
  // byName_'s entries in its order; while the catalogue is read whole it is
  // left empty and made once at the end.
  std::vector<const CatalogueEntry*> inNameOrder_;
  bool readingWhole_ = false;
  // Names more than one memory vertex carried when the catalogue was last
  // read whole (two Roots, or a Root and a memory vertex of another label):
  // their lookups go to the brain. The tools' own writes never make such a
  // name (a save finds the memory it updates by name); only a relabel or
  // a write from elsewhere does, and both make the catalogue read whole.
  std::set<std::string, std::less<>> sharedNames_;
  // The names of Roots not stored in NFC (an older program stored names as
  // they came), by their NFC form: what a name given in another form finds.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> byNfcName_;
  // (-heat, id, name): the hottest first.
  std::set<std::tuple<double, MemoryVertexId, std::string>> byHeat_;
  // (last access, name) of every entry.
  std::set<std::pair<std::int64_t, std::string>> byLastAccess_;
  // The words of every entry, for search.
  MemorySearchIndex searchIndex_;
  // The rankings of the last searches, newest last; cleared by any change,
  // so the entries they point to are there.
  std::vector<std::pair<std::string, Ranking>> rankings_;
};

}  // namespace ostrel
