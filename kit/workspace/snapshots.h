// Snapshots: whole-database NDJSON exports kept in a workspace's backups
// folder before an operation that destroys or replaces data. The app
// reserves a file (reserve), exports the database into it, seals it (seal)
// and prunes the database's snapshots to keepCount.
//
// A snapshot file is "<sanitised database>-<yyyyMMdd-HHmmss>.ndjson", the
// stamp in the machine's time zone. Two snapshots of one database in the
// same second never share a file: reserve advances the stamp a second at a
// time until the name is free, and it always starts after the newest
// snapshot kept, so the newest snapshot always sorts first. Backups folders are made 0700 and snapshot
// files 0600: they hold whole databases.
//
// No state and no locking; everything runs on the caller's thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::kit {

struct Snapshots {
  static constexpr int kKeepCount = 5;

  // The database name with every user-perceived character that is not a
  // letter, a number, "_", "-" or "." replaced by one "_".
  static std::string sanitisedName(std::string_view database);
  // "yyyyMMdd-HHmmss" of the moment in the local time zone, ASCII digits.
  static std::string stamp(std::chrono::system_clock::time_point moment);

  // The snapshot file for the moment in the folder; nothing is created or
  // tested on disk.
  static std::filesystem::path destination(std::string_view database, const std::filesystem::path& folder,
                                           std::chrono::system_clock::time_point moment);
  // Creates the folder (0700, with missing parents), then an empty snapshot
  // file (0600) named for the first free second from `moment` on and after
  // the newest snapshot of the database, created exclusively so no other
  // snapshot is ever replaced. Returns its location.
  static std::expected<std::filesystem::path, std::error_code> reserve(std::string_view database,
                                                                       const std::filesystem::path& folder,
                                                                       std::chrono::system_clock::time_point moment);
  // After the export has written the file: makes it 0600 again (the export
  // replaces the file with a new one of its own mode).
  static std::expected<void, std::error_code> seal(const std::filesystem::path& file);

  // The database's snapshots in the folder, newest first; empty when the
  // folder cannot be listed.
  static std::vector<std::filesystem::path> existing(std::string_view database, const std::filesystem::path& folder);
  // Deletes all but the newest `keep` snapshots (keep < 0 counts as 0),
  // newest of them first, stopping at the first failure. Returns the
  // deleted locations in the order deleted.
  static std::expected<std::vector<std::filesystem::path>, std::error_code> prune(
      std::string_view database, const std::filesystem::path& folder, int keep);
};

}  // namespace ostrel::kit
