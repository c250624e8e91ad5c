// The user's settings as the kit sees them: typed values under text keys.
// The app backs it with a typed JSON file; tests and tools use
// MemorySettingsStore. A store serialises access to its values itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::kit {

// A byte string (a "data" value), kept apart from text.
struct SettingsData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const SettingsData&, const SettingsData&) = default;
};

using SettingsValue = std::variant<bool, std::int64_t, double, std::string, SettingsData, std::vector<std::string>>;

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The value under the key; nothing when none is stored.
  virtual std::optional<SettingsValue> value(std::string_view key) const = 0;
  // Stores the value under the key, replacing what was there.
  virtual void setValue(std::string_view key, SettingsValue value) = 0;
  virtual void removeValue(std::string_view key) = 0;
};

// Settings held in memory only.
class MemorySettingsStore final : public SettingsStore {
 public:
  std::optional<SettingsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, SettingsValue value) override;
  void removeValue(std::string_view key) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SettingsValue, std::less<>> values_;
};

}  // namespace ostrel::kit
