#pragma once
// Keeps the memory catalogue current across one tool call that writes
// nothing it holds (notes, documents, sections, concepts, the edges from
// memories to concepts), without reading it again after the call, and
// only when every commit to the brain since the catalogue was current is
// the call's own.
//
// The call runs its scripts through hooks() (the brain's hooks, counting):
// each run is bracketed by the brain's last write id (GraphStore::
// lastWriteId, one more for every commit that changed something, from any
// connection or process). A run of a script without a writing step must
// leave the id where it was, a writing run (one transaction) may move it
// by one, and nothing may move it between runs; finish() then hands the
// catalogue the id the last run left. Anything else (a write from
// elsewhere between or beside the call's runs, an id that could not be
// read) keeps nothing: the next read finds the brain moved on and reads
// the catalogue whole.
//
// What the count cannot tell apart: a writing run of the call that
// changed nothing (a drop that matched no element), with exactly one
// commit from elsewhere landing during that same run.
//
// Thread safety: one keeper per tool call, on the thread that runs it
// (the counting hooks find it through that thread). A keeper made while
// another counts on the same thread counts nothing itself: its runs are
// the outer call's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"

namespace ostrel {

class MemoryCatalogue;

class CatalogueKeeper {
 public:
  // Begins counting the runs on `database` through `brain` (whose
  // catalogue, when it has one, is the one kept). Nothing is counted when
  // the brain has no catalogue or it is not current now: there is nothing
  // to keep, and hooks() answers the brain's own.
  CatalogueKeeper(const BrainHooks& brain, std::string_view database);
  ~CatalogueKeeper();
  CatalogueKeeper(const CatalogueKeeper&) = delete;
  CatalogueKeeper& operator=(const CatalogueKeeper&) = delete;

  // The hooks the call is to run its brain scripts through.
  BrainHooks hooks() const;

  // After the call: the catalogue is kept current when every commit since
  // it was was one of the call's own runs. Once only.
  void finish();

 private:
  struct Counting;
  // Before and after one run on `database` through the counting hooks.
  void beforeRun(const HookContext& context, std::string_view database);
  void afterRun(const HookContext& context, std::string_view database, bool writes);
  std::optional<std::uint64_t> lastWriteId(const HookContext& context);

  BrainHooks brain_;
  std::string database_;
  std::optional<std::uint64_t> start_;  // the id the catalogue was current at
  std::optional<std::uint64_t> last_;   // the id the last run left
  bool counting_ = false;
  bool spoiled_ = false;  // a commit not the call's own was seen
  CatalogueKeeper* outer_ = nullptr;
};

}  // namespace ostrel
