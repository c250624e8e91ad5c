#include "engine/assistant/catalogue_keeper.h"

#include <memory_resource>

#include "engine/assistant/memory_catalogue.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

// The counting keeper of the thread's tool call.
thread_local CatalogueKeeper* tKeeper = nullptr;

// Whether the engine runs `script` in a write transaction: the same parse
// and the same test as its own (a script that does not parse runs nothing).
bool runsAWrite(std::string_view script) {
  std::pmr::monotonic_buffer_resource arena;
  auto bytecode = parseTraversal(script, &arena);
  return bytecode && containsMutatingStep(bytecode->steps);
}

}  // namespace

// The hooks table of a counting keeper: every run goes to the brain's own
// hooks, bracketed by the keeper of the calling thread.
struct CatalogueKeeper::Counting {
  // (Only a counting keeper hands this table out, and only for the runs
  // of its call; one finished leaves the runs uncounted.)
  static Result<std::pmr::string> query(const HookContext& context, std::pmr::memory_resource* resource,
                                        std::string_view database, std::string_view script) {
    if (tKeeper == nullptr) return kEngineHooks.query(context, resource, database, script);
    CatalogueKeeper& keeper = *tKeeper;
    keeper.beforeRun(context, database);
    auto answer = keeper.brain_.hooks->query(context, resource, database, script);
    keeper.afterRun(context, database, runsAWrite(script));
    return answer;
  }
  static Result<void> execute(const HookContext& context, std::string_view database, std::string_view script) {
    if (tKeeper == nullptr) return kEngineHooks.execute(context, database, script);
    CatalogueKeeper& keeper = *tKeeper;
    keeper.beforeRun(context, database);
    auto done = keeper.brain_.hooks->execute(context, database, script);
    keeper.afterRun(context, database, true);
    return done;
  }
  static Result<bool> registerVertexIndex(const HookContext& context, std::string_view database,
                                          std::string_view key) {
    if (tKeeper == nullptr) return kEngineHooks.registerVertexIndex(context, database, key);
    CatalogueKeeper& keeper = *tKeeper;
    keeper.beforeRun(context, database);
    auto registered = keeper.brain_.hooks->registerVertexIndex(context, database, key);
    keeper.afterRun(context, database, true);
    return registered;
  }
  static Result<std::optional<std::uint64_t>> lastWriteId(const HookContext& context, std::string_view database) {
    if (tKeeper == nullptr) return kEngineHooks.lastWriteId(context, database);
    return tKeeper->brain_.hooks->lastWriteId(context, database);
  }
  static const EngineHooks& table() {
    static constexpr EngineHooks kTable{&query, &execute, &registerVertexIndex, &lastWriteId};
    return kTable;
  }
};

CatalogueKeeper::CatalogueKeeper(const BrainHooks& brain, std::string_view database)
    : brain_(brain), database_(database), outer_(tKeeper) {
  if (outer_ != nullptr || brain_.catalogue == nullptr || brain_.context == nullptr) return;
  start_ = brain_.catalogue->currentAt();
  if (!start_ || lastWriteId(*brain_.context) != start_) return;
  last_ = start_;
  counting_ = true;
  tKeeper = this;
}

CatalogueKeeper::~CatalogueKeeper() {
  if (counting_) tKeeper = outer_;
}

BrainHooks CatalogueKeeper::hooks() const {
  if (!counting_) return brain_;
  return BrainHooks{brain_.context, &Counting::table(), brain_.catalogue};
}

std::optional<std::uint64_t> CatalogueKeeper::lastWriteId(const HookContext& context) {
  auto id = brain_.hooks->lastWriteId(context, database_);
  if (!id || !*id) return std::nullopt;
  return **id;
}

void CatalogueKeeper::beforeRun(const HookContext& context, std::string_view database) {
  if (spoiled_ || database != database_) return;
  // Nothing may have come between the last run and this one.
  if (lastWriteId(context) != last_) spoiled_ = true;
}

void CatalogueKeeper::afterRun(const HookContext& context, std::string_view database, bool writes) {
  if (spoiled_ || database != database_) return;
  const auto id = lastWriteId(context);
  // A read commits nothing; a writing run one transaction at most.
  if (!id || !last_ || *id < *last_ || *id - *last_ > (writes ? 1u : 0u)) {
    spoiled_ = true;
    return;
  }
  last_ = id;
}

void CatalogueKeeper::finish() {
  if (!counting_) return;
  tKeeper = outer_;
  counting_ = false;
  if (spoiled_ || !start_ || !last_ || brain_.context == nullptr) return;
  if (lastWriteId(*brain_.context) != last_) return;  // written elsewhere after the last run
  brain_.catalogue->keptFrom(*start_, *last_);
}

}  // namespace ostrel
