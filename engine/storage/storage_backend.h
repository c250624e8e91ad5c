#pragma once
// One open database as the registry keeps it: users, labels, indexes,
// closing, and the graph view. Destroying the backend closes the
// environment; every GraphStore reference from graph() dies with it.
//
// Each operation that needs a transaction runs its own; none takes the
// caller's.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

class LayoutAStore;

// A registered index as listed: element type ("vertex" or "edge") and key.
struct IndexDef {
  std::pmr::string elementType;
  std::pmr::string key;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The graph view over the same store; no copy, valid as long as the backend.
  virtual GraphStore& graph() noexcept = 0;
  // Clears stale LMDB reader slots; logs a failure and goes on.
  virtual void readerCheck() noexcept = 0;
  // True when the database holds a user; every failure reads as false.
  virtual bool hasUsers() noexcept = 0;
  // The access-policy flag read at open.
  virtual bool mcpWriteExclusive() const noexcept = 0;
  // The user's capability word when the name exists and the password
  // matches; a name without a record costs the same derivation as a wrong
  // password. With `verified`, a match also gives the record it was checked
  // against (as stored once the call returns).
  virtual Result<std::optional<std::uint32_t>> authenticateUser(std::string_view name, std::string_view password,
                                                                std::string* verified = nullptr) = 0;
  // The stored record of the user (users.h), none when the name has none.
  virtual Result<std::optional<std::string>> readUserRecord(std::string_view name) = 0;
  // Creates the user or replaces every field of an existing one. Every
  // change of a user moves userRecordsGeneration().
  virtual Result<void> addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) = 0;
  // True when a record was deleted.
  virtual Result<bool> deleteUser(std::string_view name) = 0;
  virtual Result<std::pmr::vector<std::pmr::string>> listUsers(std::pmr::memory_resource* memory) = 0;
  virtual Result<std::pmr::vector<std::pmr::string>> listLabels(std::pmr::memory_resource* memory) = 0;
  virtual Result<std::pmr::vector<std::pmr::string>> listVertexLabels(std::pmr::memory_resource* memory) = 0;
  virtual Result<std::pmr::vector<IndexDef>> listIndexes(std::pmr::memory_resource* memory) = 0;
  // The layout-A store record; nullptr for every other layout.
  virtual LayoutAStore* asLayoutA() noexcept { return nullptr; }
};

}  // namespace ostrel
