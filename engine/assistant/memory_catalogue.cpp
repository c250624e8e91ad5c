/*
 * Reads the brain's Root memories into one map of entries and keeps several side indexes over it
 * in step, so that reads need no query while the brain's last write id stays as recorded. insert
 * and erase are the two places that add or drop a single entry, and both touch every index.
 * Control comes in through read, which rebuilds when the ids differ, and through afterWrite and
 * afterAccess, which move the recorded id forward after a known write. version_ is set only once
 * the entries match it, and each failure on the way leaves it unset, so the next read starts over.
 */
#include "engine/assistant/memory_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/text_folding.h"
#include "engine/base/log.h"
#include "engine/base/unicode_forms.h"

namespace ostrel {
namespace {

// Shared by rebuild and reread, so readEntries meets the same keys whichever of them asked.
constexpr std::string_view kEntrySteps =
    "elementMap('name', 'type', 'body', 'chunk_count', 'access_count', 'last_accessed')";

// A property may come bare or as a list: of a list the first value counts, and an empty list is
// treated like a missing key.
const Json* single(const Json& map, std::string_view key) {
  const Json* value = jsonMember(map, key);
  if (value != nullptr && value->is_array()) value = value->empty() ? nullptr : &(*value)[0];
  return value;
}

std::optional<std::int64_t> integerOf(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return jsonInteger(*value);
}

// The entries of an elementMap answer, bodies decoded (a body of several
// chunks read whole).
Result<std::vector<CatalogueEntry>> readEntries(const BrainHooks& hooks, std::string_view database,
                                                std::string_view answer) {
  auto root = readJson(answer);
  if (!root) return fail(root.error());
  std::vector<CatalogueEntry> entries;
  if (!root->is_array()) return entries;
  entries.reserve(root->size());
  for (const Json& element : *root) {
    if (!element.is_object()) continue;
    const Json* name = single(element, "name");
    const auto id = integerOf(single(element, "t.id"));
    // An element without a text name or a whole-number id is passed over, since the catalogue keys
    // its entries by both.
    if (name == nullptr || !name->is_string() || !id) continue;
    CatalogueEntry entry;
    entry.id = *id;
    entry.name = name->get_ref<const std::string&>();
    if (const Json* type = single(element, "type"); type != nullptr && type->is_string()) {
      entry.type = type->get_ref<const std::string&>();
      entry.typed = true;
    }
    entry.accessCount = integerOf(single(element, "access_count")).value_or(0);
    entry.lastAccessed = integerOf(single(element, "last_accessed")).value_or(0);
    // Taken from the vertex's own body property even when the body has several chunks, so it can
    // differ from a preview of entry.body.
    const Json* firstChunk = single(element, "body");
    if (firstChunk != nullptr && firstChunk->is_string()) {
      if (auto decoded = decodeBase64Text(firstChunk->get_ref<const std::string&>())) {
        entry.firstChunkPreview = textPreview(*decoded, kMemoryPreviewBytes);
      }
    }
    // A missing chunk_count counts as one chunk. A longer body costs a query of its own, and if
    // that fails the whole answer fails, so no entry is kept with part of its text.
    if (integerOf(single(element, "chunk_count")).value_or(1) > 1) {
      auto body = readMemoryBody(hooks, database, entry.id);
      if (!body) return fail(body.error());
      if (*body) entry.body = std::move(**body);
    } else if (const Json* body = single(element, "body"); body != nullptr && body->is_string()) {
      if (auto decoded = decodeBase64Text(body->get_ref<const std::string&>())) entry.body = std::move(*decoded);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// With 9 accesses and a last access at 864000 seconds this gives log(10) + 0.1 * 10, about 3.3. A
// negative count is taken as 0, which keeps the logarithm defined.
double heatOf(const CatalogueEntry& entry) {
  const double count = entry.accessCount < 0 ? 0.0 : static_cast<double>(entry.accessCount);
  return std::log(count + 1.0) + 0.1 * static_cast<double>(entry.lastAccessed) / 86400.0;
}

// Fills the fields derived from name, body and counts. insert runs it before it builds any key,
// because the key in byHeat_ needs entry.heat.
void fold(CatalogueEntry& entry) {
  entry.foldedBody = foldCase(entry.body);
  entry.nameWords = foldedWords(foldCase(entry.name));
  entry.namePhrase.clear();
  for (const std::string& word : entry.nameWords) entry.namePhrase += (entry.namePhrase.empty() ? "" : " ") + word;
  entry.heat = heatOf(entry);
}

}  // namespace

const std::set<std::string, std::less<>>& MemoryCatalogue::Reading::namesOfType(std::string_view type) const {
  // Static, so the reference handed out for an unknown type outlives the call.
  static const std::set<std::string, std::less<>> kNone;
  auto found = catalogue_->byType_.find(isAsciiText(type) ? std::string(type) : nfcText(type));
  return found == catalogue_->byType_.end() ? kNone : found->second;
}

// No answer covers two cases: no Root has the name, or several vertices share it and the one held
// here may not be the one meant.
std::optional<MemoryVertexId> MemoryCatalogue::Reading::onlyMemoryNamed(std::string_view name) const {
  auto found = catalogue_->byName_.find(name);
  if (found == catalogue_->byName_.end() || catalogue_->sharedNames_.contains(name)) return std::nullopt;
  return found->second.id;
}

const CatalogueEntry* MemoryCatalogue::Reading::byId(MemoryVertexId id) const {
  auto found = catalogue_->byId_.find(id);
  return found == catalogue_->byId_.end() ? nullptr : found->second;
}

// For seconds = 100 the walk starts at the key (101, ""): the empty string sorts before any other,
// so no entry accessed at 101 is missed.
std::vector<const CatalogueEntry*> MemoryCatalogue::Reading::accessedAfter(std::int64_t seconds) const {
  std::vector<const CatalogueEntry*> entries;
  // Nothing can lie after the largest value, and adding 1 to it would overflow.
  if (seconds == std::numeric_limits<std::int64_t>::max()) return entries;
  // From the first access after `seconds`: the entries accessed at it are
  // not walked (they may be all of them).
  for (auto it = catalogue_->byLastAccess_.lower_bound({seconds + 1, std::string()});
       it != catalogue_->byLastAccess_.end(); ++it) {
    if (auto found = catalogue_->byName_.find(it->second); found != catalogue_->byName_.end()) {
      entries.push_back(&found->second);
    }
  }
  return entries;
}

std::vector<RankedHit> MemoryCatalogue::Reading::find(const std::vector<std::string>& words,
                                                      std::string_view phrase) const {
  return catalogue_->searchIndex_.find(words, phrase);
}

// The pointer leads into rankings_, so it holds only until the next keepRanking or the next change
// of the catalogue.
Ranking* MemoryCatalogue::Reading::ranking(std::string_view phrase) const {
  for (auto& [kept, ranking] : catalogue_->rankings_) {
    if (kept == phrase) return &ranking;
  }
  return nullptr;
}

// Meant for a phrase ranking() had no answer for: a second item under the same phrase would sit
// behind the first, which ranking() finds. With eight kept, the oldest goes first. The reference
// returned lasts until the next call or change.
Ranking& MemoryCatalogue::Reading::keepRanking(std::string phrase, Ranking ranking) {
  constexpr std::size_t kKept = 8;
  auto& rankings = catalogue_->rankings_;
  if (rankings.size() >= kKept) rankings.erase(rankings.begin());
  rankings.emplace_back(std::move(phrase), std::move(ranking));
  return rankings.back().second;
}

// The lock moves into the Reading and is held until that is destroyed. A thread that still holds a
// Reading must not call another member that locks, such as afterWrite or currentAt, as the mutex
// is not recursive.
Result<MemoryCatalogue::Reading> MemoryCatalogue::read(const BrainHooks& hooks, std::string_view database) {
  std::unique_lock lock(lock_);
  if (hooks.context == nullptr) return fail(Error::InvalidArgument);
  auto version = hooks.hooks->lastWriteId(*hooks.context, database);
  if (!version) return fail(version.error());
  if (!*version) {
    // No brain yet: nothing is remembered.
    changed();
    byName_.clear();
    byNfcName_.clear();
    byType_.clear();
    byHeat_.clear();
    byLastAccess_.clear();
    searchIndex_.clear();
    byId_.clear();
    inNameOrder_.clear();
    sharedNames_.clear();
    version_.reset();
  } else if (version_ != **version) {
    // The id passed on was asked for before the query, so a write that lands during the rebuild
    // makes the next read see another id and read again.
    if (auto built = rebuild(hooks, database, **version); !built) return fail(built.error());
  }
  return Reading(*this, std::move(lock));
}

void MemoryCatalogue::afterWrite(const BrainHooks& hooks, std::string_view database,
                                 const std::vector<std::string>& names, std::uint64_t writes) {
  std::lock_guard lock(lock_);
  auto version = followingWrite(hooks, database, writes);
  if (!version) return;
  // reread changes entries only after its last step that can fail. After a failure the old entries
  // are therefore whole but out of date, and dropping version_ keeps them from being served.
  if (auto reread = this->reread(hooks, database, names); !reread) {
    logWarning("mcp", "the memory catalogue could not read back what was written: {}", errorLogText(reread.error()));
    version_.reset();
    return;
  }
  version_ = *version;
}

Result<void> MemoryCatalogue::rebuild(const BrainHooks& hooks, std::string_view database, std::uint64_t version) {
  // Dropped first and set again on the last line, so an error return in between leaves the
  // catalogue marked as to be read whole.
  version_.reset();
  changed();
  byName_.clear();
  byNfcName_.clear();
  byType_.clear();
  byHeat_.clear();
  byLastAccess_.clear();
  searchIndex_.clear();
  byId_.clear();
  inNameOrder_.clear();
  sharedNames_.clear();
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V().hasLabel('Root').{}", kEntrySteps));
  if (!answer) return fail(answer.error());
  if (isErrorAnswer(*answer)) return fail(Error::GraphError);
  auto entries = readEntries(hooks, database, *answer);
  if (!entries) return fail(entries.error());
  // Set after the queries that can fail and cleared right behind the loop, so no error return
  // leaves it on. Meanwhile insert and erase leave inNameOrder_ alone, which saves shifting the
  // vector for each entry.
  readingWhole_ = true;
  for (CatalogueEntry& entry : *entries) {
    // Must be asked before insert, which replaces an entry of the same name. If Roots 3 and 7 are
    // both called "A" and come in that order, "A" is noted as shared and only 7 stays held.
    if (byName_.contains(entry.name)) sharedNames_.insert(entry.name);
    insert(std::move(entry));
  }
  readingWhole_ = false;
  searchIndex_.orderWords();
  // Pointers to the map's values are safe to keep: std::map never moves a node while other names
  // come and go.
  inNameOrder_.reserve(byName_.size());
  for (const auto& item : byName_) inNameOrder_.push_back(&item.second);
  // Memory vertices that are not Roots (a relabelled memory).
  auto others = runMemoryQuery(hooks, database, "g.V().has('access_count').not(hasLabel('Root')).values('name')");
  if (!others) return fail(others.error());
  if (isErrorAnswer(*others)) return fail(Error::GraphError);
  auto names = readJson(*others);
  if (!names) return fail(names.error());
  if (names->is_array()) {
    for (const Json& name : *names) {
      // A name carried only by a vertex that is no Root goes in too, so saveTarget gives no answer
      // for it instead of 0, which would mean that nobody has it.
      if (name.is_string()) sharedNames_.insert(name.get<std::string>());
    }
  }
  version_ = version;
  return {};
}

Result<void> MemoryCatalogue::reread(const BrainHooks& hooks, std::string_view database,
                                     const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // Each name looked up in the brain's name index (a lookup of each, where
  // within() would walk every vertex).
  std::string script;
  if (names.size() == 1) {
    script = fmt::format("g.V().has('name', {}).hasLabel('Root').{}", nameLiteral(names[0]), kEntrySteps);
  } else {
    std::string lookups;
    for (const std::string& name : names) {
      if (!lookups.empty()) lookups += ", ";
      lookups += fmt::format("V().has('name', {})", nameLiteral(name));
    }
    // inject(0) supplies the single traverser from which union starts each lookup, and dedup drops
    // a vertex reached twice when a name is listed twice.
    script = fmt::format("g.inject(0).union({}).hasLabel('Root').dedup().{}", lookups, kEntrySteps);
  }
  auto answer = runMemoryQuery(hooks, database, script);
  if (!answer) return fail(answer.error());
  if (isErrorAnswer(*answer)) return fail(Error::GraphError);
  auto entries = readEntries(hooks, database, *answer);
  if (!entries) return fail(entries.error());
  // All names go first and only those found come back, so a memory that was deleted or is no
  // longer a Root drops out. Rereading "A" and "B" when only "A" is found leaves "B" gone.
  for (const std::string& name : names) erase(name);
  for (CatalogueEntry& entry : *entries) insert(std::move(entry));
  return {};
}

void MemoryCatalogue::insert(CatalogueEntry entry) {
  erase(entry.name);  // a name held twice keeps the last one read
  changed();
  fold(entry);
  byType_[nfcText(entry.type)].insert(entry.name);
  if (!isNfcText(entry.name)) byNfcName_[nfcText(entry.name)].insert(entry.name);
  byHeat_.emplace(-entry.heat, entry.id, entry.name);
  byLastAccess_.emplace(entry.lastAccessed, entry.name);
  // Copied because the next line moves the entry, its name included, into the map.
  std::string name = entry.name;
  auto placed = byName_.insert_or_assign(std::move(name), std::move(entry)).first;
  // From here on the entry in the map node is used, not the moved-from parameter: byId_ and
  // inNameOrder_ keep its address until erase removes it.
  searchIndex_.add(placed->second);
  byId_[placed->second.id] = &placed->second;
  if (!readingWhole_) {
    // The comparison must order names as byName_ does, or this search and the one in erase would
    // miss their place.
    const auto at = std::lower_bound(inNameOrder_.begin(), inNameOrder_.end(), placed->first,
                                     [](const CatalogueEntry* held, const std::string& name) { return held->name < name; });
    inNameOrder_.insert(at, &placed->second);
  }
}

void MemoryCatalogue::recount(CatalogueEntry& entry, std::int64_t count, std::int64_t lastSeconds) {
  // The old keys are removed while the entry still has its old values. Once those are overwritten
  // the keys could not be found, and the entry would be listed twice.
  byHeat_.erase({-entry.heat, entry.id, entry.name});
  byLastAccess_.erase({entry.lastAccessed, entry.name});
  entry.accessCount = count;
  entry.lastAccessed = lastSeconds;
  entry.heat = heatOf(entry);
  byHeat_.emplace(-entry.heat, entry.id, entry.name);
  byLastAccess_.emplace(entry.lastAccessed, entry.name);
}

// With version_ at 40 and writes = 2 only 42 is accepted; 43 means another write came between. On
// success version_ is left as it was, and the caller moves it on after updating the entries.
std::optional<std::uint64_t> MemoryCatalogue::followingWrite(const BrainHooks& hooks, std::string_view database,
                                                             std::uint64_t writes) {
  if (!version_ || hooks.context == nullptr) return std::nullopt;
  auto version = hooks.hooks->lastWriteId(*hooks.context, database);
  if (!version || !*version || **version != *version_ + writes) {
    version_.reset();  // written elsewhere too: read whole next time
    return std::nullopt;
  }
  return **version;
}

void MemoryCatalogue::afterAccess(const BrainHooks& hooks, std::string_view database, std::string_view name,
                                  std::int64_t seconds) {
  std::lock_guard lock(lock_);
  auto version = followingWrite(hooks, database, 1);
  if (!version) return;
  // A name not held needs no recount, but the write still happened, so the version below moves on
  // either way.
  if (auto found = byName_.find(name); found != byName_.end()) {
    CatalogueEntry& entry = found->second;
    // At the largest value the count stays put instead of overflowing.
    recount(entry,
            entry.accessCount < std::numeric_limits<std::int64_t>::max() ? entry.accessCount + 1 : entry.accessCount,
            seconds);
  }
  version_ = *version;
}

std::optional<MemoryVertexId> MemoryCatalogue::saveTarget(const BrainHooks& hooks, std::string_view database,
                                                         std::string_view name) {
  std::lock_guard lock(lock_);
  if (!version_ || hooks.context == nullptr || sharedNames_.contains(name)) return std::nullopt;
  auto version = hooks.hooks->lastWriteId(*hooks.context, database);
  // A mismatch only withholds the answer here; version_ stays, and the next read compares the ids
  // itself and rebuilds.
  if (!version || !*version || **version != *version_) return std::nullopt;
  auto found = byName_.find(name);
  return found == byName_.end() ? MemoryVertexId{0} : found->second.id;
}

std::optional<std::optional<std::string>> MemoryCatalogue::storedNameOf(const BrainHooks& hooks,
                                                                       std::string_view database,
                                                                       std::string_view name) {
  std::lock_guard lock(lock_);
  // One shared name is enough to give up, because it might be an equivalent form of the name asked
  // for, held by a vertex this map does not show.
  if (!version_ || hooks.context == nullptr || !sharedNames_.empty()) return std::nullopt;
  auto version = hooks.hooks->lastWriteId(*hooks.context, database);
  if (!version || !*version || **version != *version_) return std::nullopt;
  // The exact spelling wins over the composed one, and that over other stored forms. Given "e"
  // with a combining acute accent, a Root stored that way is taken before one stored with the
  // single character.
  if (byName_.contains(name)) return std::optional<std::string>(name);
  std::string composed = nfcText(name);
  if (byName_.contains(composed)) return std::optional<std::string>(std::move(composed));
  if (auto forms = byNfcName_.find(composed); forms != byNfcName_.end()) {
    // The set has at least one name, since erase removes a set that runs empty. Of several stored
    // forms the first in name order is taken.
    return std::optional<std::string>(*forms->second.begin());
  }
  return std::optional<std::string>();
}

std::optional<std::uint64_t> MemoryCatalogue::currentAt() {
  std::lock_guard lock(lock_);
  return version_;
}

void MemoryCatalogue::keptFrom(std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(lock_);
  // If the catalogue has moved on or been marked for a full read since, version_ no longer equals
  // from and is left alone.
  if (version_ == from) version_ = to;
}

// Each key is worked out from the entry's present fields, so they must still be the ones it was
// inserted or recounted with.
void MemoryCatalogue::erase(std::string_view name) {
  auto found = byName_.find(name);
  if (found == byName_.end()) return;
  changed();
  const CatalogueEntry& entry = found->second;
  if (auto type = byType_.find(nfcText(entry.type)); type != byType_.end()) {
    type->second.erase(entry.name);
    if (type->second.empty()) byType_.erase(type);
  }
  if (!isNfcText(entry.name)) {
    if (auto forms = byNfcName_.find(nfcText(entry.name)); forms != byNfcName_.end()) {
      forms->second.erase(entry.name);
      if (forms->second.empty()) byNfcName_.erase(forms);
    }
  }
  byHeat_.erase({-entry.heat, entry.id, entry.name});
  byLastAccess_.erase({entry.lastAccessed, entry.name});
  searchIndex_.remove(entry.searchSlot);
  // The id may already lead to another entry: if vertex 5 was held as "A" and then inserted as
  // "B", dropping "A" must not take away the link to "B".
  if (auto held = byId_.find(entry.id); held != byId_.end() && held->second == &entry) byId_.erase(held);
  if (!readingWhole_) {
    const auto at = std::lower_bound(inNameOrder_.begin(), inNameOrder_.end(), found->first,
                                     [](const CatalogueEntry* held, const std::string& name) { return held->name < name; });
    if (at != inNameOrder_.end() && *at == &entry) inNameOrder_.erase(at);
  }
  // Comes last, because entry refers into this node and the steps above read it.
  byName_.erase(found);
}

}  // namespace ostrel
