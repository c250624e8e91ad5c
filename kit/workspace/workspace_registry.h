// The workspaces the user has made or opened, with the one used last. Kept in
// the settings store under "workspaceRegistry" as compact UTF-8 JSON bytes;
// it never touches a workspace folder. A plain value: the app uses it from
// its main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/workspace/settings_store.h"
#include "kit/workspace/uuid.h"

namespace ostrel::kit {

class WorkspaceRegistry {
 public:
  static constexpr std::string_view kStoreKey = "workspaceRegistry";
  // Where a stored value that cannot be decoded is copied before the first
  // save replaces it, so a damaged list is never lost without a trace.
  static constexpr std::string_view kDamagedStoreKey = "workspaceRegistry.damaged";

  struct Entry {
    Uuid id;
    std::string path;  // the folder's path when the entry was last written
    // The folder's bookmark as the platform made it (on Linux: the path's
    // bytes); absent when none could be made.
    std::optional<std::vector<std::uint8_t>> bookmark;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  std::vector<Entry> entries;  // in the order first added
  std::optional<Uuid> currentID;

  // The stored registry; an empty one when nothing, a value of another
  // kind, or undecodable JSON is stored (nothing is reported).
  static WorkspaceRegistry load(const SettingsStore& store);
  // Stores the registry, replacing what was there. A stored value that does
  // not decode is first copied to kDamagedStoreKey (replacing an earlier
  // copy there); a decodable one is simply replaced.
  void save(SettingsStore& store) const;

  // A copy of the first entry with the id, or nothing.
  std::optional<Entry> entry(const Uuid& id) const;
  // Replaces the first entry with the same id in its place, else appends.
  void upsert(Entry entry);
  // Removes every entry with the id; clears currentID when it was the id.
  void remove(const Uuid& id);

  // "workspace.<ID>.<setting>", the id upper-case, the setting unescaped.
  static std::string settingsKey(std::string_view setting, const Uuid& workspace);

  // The stored form: compact JSON.
  std::string encode() const;
  static std::optional<WorkspaceRegistry> decode(std::string_view json);

  friend bool operator==(const WorkspaceRegistry&, const WorkspaceRegistry&) = default;
};

}  // namespace ostrel::kit
