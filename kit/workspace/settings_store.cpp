/*
 * Keeps typed settings in an in-memory map; each method holds the one mutex throughout, and a
 * lookup returns a copy.
 */
#include "kit/workspace/settings_store.h"

namespace ostrel::kit {

std::optional<SettingsValue> MemorySettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The transparent comparator finds a string_view key without building a std::string.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemorySettingsStore::setValue(std::string_view key, SettingsValue value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

void MemorySettingsStore::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

}  // namespace ostrel::kit
