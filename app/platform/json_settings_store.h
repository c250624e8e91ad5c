#pragma once
// The app's settings: a typed JSON file (one object, key -> value) in the
// app's config folder, rewritten atomically (QSaveFile) on every change so a
// crash never leaves half a file. Types survive a round trip:
//   bool, integer, double, text  -> the JSON value of that type
//   list of texts                -> a JSON array of strings
//   data                         -> {"data": "<base64>"}
// A file that is missing or not a JSON object reads as no settings; values
// of a shape the reader does not know are skipped.
//
// Thread safety: every member takes the store's lock.

#include <QString>

#include <map>
#include <mutex>

#include "kit/workspace/settings_store.h"

namespace ostrel::app {

class JsonSettingsStore final : public kit::SettingsStore {
 public:
  // Reads `path` now; the folder is made on the first write.
  explicit JsonSettingsStore(QString path);

  std::optional<kit::SettingsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, kit::SettingsValue value) override;
  void removeValue(std::string_view key) override;

  // False when the last write failed (the value is still held in memory).
  bool lastWriteSucceeded() const;
  const QString& path() const { return path_; }

  // The standard file: <config location>/OstrelDB/settings.json.
  static QString defaultPath();

 private:
  void writeLocked();

  const QString path_;
  mutable std::mutex mutex_;
  std::map<std::string, kit::SettingsValue, std::less<>> values_;
  bool lastWriteSucceeded_ = true;
};

}  // namespace ostrel::app
