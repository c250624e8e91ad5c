#pragma once
// The engine handle: what ostreldb_init builds over a data directory and
// every C function of the engine receives. It owns the database registry;
// the network and assistant servers started on it hold it until they stop.
//
// Thread safety: the C layer has no lock of its own. The embedding program
// calls one handle from one thread at a time; every other thread that
// touches the databases goes through the registry's and the services' locks.

#include <memory>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/storage/registry.h"

struct ostreldb_engine;

namespace ostrel {

class EngineHandle {
 public:
  // Creates the data directory (an absolute path as one directory whose
  // parent must exist, a relative one with its missing parents; an existing
  // or refused-as-existing directory is fine) and the registry over it.
  // BadPathName for an empty path.
  static Result<std::unique_ptr<EngineHandle>> open(std::string_view dataDirectory, std::uint64_t mapSize);

  Registry& registry() noexcept { return *registry_; }

  // Closes every database (services first, then stores).
  void closeDatabases() { registry_->closeAll(); }

  ostreldb_engine* toC() noexcept { return reinterpret_cast<ostreldb_engine*>(this); }
  static EngineHandle* fromC(ostreldb_engine* handle) noexcept { return reinterpret_cast<EngineHandle*>(handle); }

 private:
  explicit EngineHandle(std::unique_ptr<Registry> registry) : registry_(std::move(registry)) {}
  std::unique_ptr<Registry> registry_;
};

// The reason of the last failed C call on this thread ("" when none failed
// yet): an error name, as the failure was reported.
// Each also sets the detail to the same text.
void setLastError(std::string_view reason);
void setLastError(Error error);
const char* lastError() noexcept;

// The sentence that goes with the last error for people: for a query that
// failed, its name, where in the script and what (failure_detail.h);
// otherwise the error name itself. Set after setLastError.
void setLastErrorDetail(std::string_view detail);
const char* lastErrorDetail() noexcept;

// A NUL-terminated copy on the C heap, released with ostreldb_free; null when
// memory runs out.
char* duplicateForC(std::string_view text) noexcept;

}  // namespace ostrel
