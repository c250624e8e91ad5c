// Database names, and renaming a database by copying it: the engine has no
// rename command, so the database is exported to NDJSON, imported under the
// new name, given its indexes again and compared by its vertex and edge
// counts before the old one is deleted. Offered for the embedded engine.
//
// The engine is reached through DatabaseOperations: the few administration
// operations and the query the copy needs, each one engine job, failing
// with the engine's own error type. The rename takes no lock: other jobs
// (and the network server) may change the old database between its steps.
// A change of a count after the first count makes the copy differ and the
// rename ends with copyDiffers (the copy deleted); the counts of the old
// database are taken once more right before it is deleted, to narrow that
// window. A change after the export that leaves both counts as they were
// (a property edited in place) is not in the copy and is lost with the old
// database: callers that cannot accept this stop writers first.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kit/workspace/snapshots.h"

namespace ostrel::kit {

// The engine operations the rename and the snapshots use, as the
// connection protocol names them. Every call is synchronous for its caller
// (it may wait for an engine thread) and fails with `Error`, the engine's
// own error value.
template <class Error>
class DatabaseOperations {
 public:
  // One row of an index listing.
  struct Index {
    std::string elementType;
    std::string propertyKey;
  };

  virtual ~DatabaseOperations() = default;

  // Runs a Gremlin script on the database; the answer text, an error
  // answer ["ERROR:<name>"] already turned into a failure.
  virtual std::expected<std::string, Error> query(std::string_view script, std::string_view database) = 0;
  // "list_databases": the names, sorted ascending.
  virtual std::expected<std::vector<std::string>, Error> databases() = 0;
  // "list_indexes": the database's indexes, duplicates dropped.
  virtual std::expected<std::vector<Index>, Error> indexes(std::string_view database) = 0;
  // "add_database".
  virtual std::expected<void, Error> createDatabase(std::string_view name) = 0;
  // "delete_database".
  virtual std::expected<void, Error> deleteDatabase(std::string_view name) = 0;
  // "add_index" ("allow_backfill" sent only when true); a backfill refusal
  // is the engine's index-backfill error.
  virtual std::expected<void, Error> addIndex(std::string_view database, std::string_view elementType,
                                              std::string_view label, std::string_view propertyKey,
                                              bool allowBackfill) = 0;
  // "export_file": the database as NDJSON to the file.
  virtual std::expected<void, Error> exportDatabase(std::string_view name, const std::filesystem::path& file) = 0;
  // "import_ndjson": the NDJSON file into the database.
  virtual std::expected<void, Error> importDatabase(std::string_view name, const std::filesystem::path& file) = 0;
};

// Why a rename was refused or undone.
struct RenameError {
  enum class Kind {
    invalidName,  // text: the message of databaseNameProblem for the new name
    missing,      // text: the old name, not among the databases
    exists,       // text: the new name, already a database
    copyDiffers,  // original, copy: the count summaries that differ
  };
  Kind kind = Kind::invalidName;
  std::string text;
  std::string original;
  std::string copy;

  friend bool operator==(const RenameError&, const RenameError&) = default;
};

template <class Error>
using RenameFailure = std::variant<RenameError, Error>;

// The problem with a database name the user typed, or nothing when it is
// valid: empty; more than 64 user-perceived characters; a character outside
// letters a-z A-Z, digits, "_" and "-" (so "/", NUL, "." and ".." never
// pass). Touches no engine.
std::optional<std::string> databaseNameProblem(std::string_view name);

// Trims Unicode white space and line breaks from both ends.
std::string trimmedAnswer(std::string_view answer);

// "<vertices> vertices, <edges> edges" from the trimmed answers to
// "g.V().count()" and "g.E().count()".
template <class Error>
std::expected<std::string, Error> countSummary(DatabaseOperations<Error>& engine, std::string_view database) {
  auto vertices = engine.query("g.V().count()", database);
  if (!vertices) return std::unexpected(vertices.error());
  auto edges = engine.query("g.E().count()", database);
  if (!edges) return std::unexpected(edges.error());
  return trimmedAnswer(*vertices) + " vertices, " + trimmedAnswer(*edges) + " edges";
}

// Renames `from` to `to` by copying through the NDJSON file `through`
// (written by the export, left in place). On failure after the new
// database was created and filled, the new database is deleted (a failure
// of that is ignored) and the failure that caused it is returned; the old
// database is never changed before its final deletion.
template <class Error>
std::expected<void, RenameFailure<Error>> renameDatabase(DatabaseOperations<Error>& engine, std::string_view from,
                                                         std::string_view to, const std::filesystem::path& through) {
  using Failure = RenameFailure<Error>;
  auto engineFailure = [](Error error) { return std::unexpected(Failure(std::in_place_index<1>, std::move(error))); };
  auto renameFailure = [](RenameError error) {
    return std::unexpected(Failure(std::in_place_index<0>, std::move(error)));
  };

  if (auto problem = databaseNameProblem(to)) return renameFailure({RenameError::Kind::invalidName, *problem, {}, {}});
  auto names = engine.databases();
  if (!names) return engineFailure(names.error());
  auto holds = [&](std::string_view name) {
    for (const std::string& existing : *names) {
      if (existing == name) return true;
    }
    return false;
  };
  if (!holds(from)) return renameFailure({RenameError::Kind::missing, std::string(from), {}, {}});
  if (holds(to)) return renameFailure({RenameError::Kind::exists, std::string(to), {}, {}});

  auto indexes = engine.indexes(from);
  if (!indexes) return engineFailure(indexes.error());
  auto before = countSummary(engine, from);
  if (!before) return engineFailure(before.error());
  if (auto exported = engine.exportDatabase(from, through); !exported) return engineFailure(exported.error());
  if (auto created = engine.createDatabase(to); !created) return engineFailure(created.error());

  // From here on a failure removes the copy again.
  auto undo = [&](Failure failure) -> std::expected<void, Failure> {
    [[maybe_unused]] auto deleted = engine.deleteDatabase(to);
    return std::unexpected(std::move(failure));
  };
  if (auto imported = engine.importDatabase(to, through); !imported) {
    return undo(Failure(std::in_place_index<1>, imported.error()));
  }
  for (const auto& index : *indexes) {
    if (auto added = engine.addIndex(to, index.elementType, "", index.propertyKey, true); !added) {
      return undo(Failure(std::in_place_index<1>, added.error()));
    }
  }
  auto after = countSummary(engine, to);
  if (!after) return undo(Failure(std::in_place_index<1>, after.error()));
  if (*before != *after) {
    return undo(Failure(std::in_place_index<0>, RenameError{RenameError::Kind::copyDiffers, {}, *before, *after}));
  }
  // Counted once more right before the deletion: a write to the old
  // database during the copy that changed a count is caught here.
  auto latest = countSummary(engine, from);
  if (!latest) return undo(Failure(std::in_place_index<1>, latest.error()));
  if (*latest != *after) {
    return undo(Failure(std::in_place_index<0>, RenameError{RenameError::Kind::copyDiffers, {}, *latest, *after}));
  }
  if (auto deleted = engine.deleteDatabase(from); !deleted) return engineFailure(deleted.error());
  return {};
}

// Puts a database back as its snapshot holds it, in one step: the
// database's indexes are read, the database is deleted and made again
// empty, the snapshot (when there is one: none stands for a database that
// was empty) is imported into it, and the indexes are registered again.
// For undoing an import that stopped part way, from the snapshot taken
// before it. The snapshot file stays. A failure after the deletion leaves
// the database as far as the restore got; the caller says so.
template <class Error>
std::expected<void, Error> restoreDatabase(DatabaseOperations<Error>& engine, std::string_view database,
                                           const std::optional<std::filesystem::path>& snapshot) {
  auto indexes = engine.indexes(database);
  if (!indexes) return std::unexpected(indexes.error());
  if (auto deleted = engine.deleteDatabase(database); !deleted) return deleted;
  if (auto created = engine.createDatabase(database); !created) return created;
  if (snapshot) {
    if (auto imported = engine.importDatabase(database, *snapshot); !imported) return imported;
  }
  for (const auto& index : *indexes) {
    if (auto added = engine.addIndex(database, index.elementType, "", index.propertyKey, true); !added) return added;
  }
  return {};
}

// Takes a snapshot of the database into the backups folder: reserves a
// fresh file (Snapshots::reserve), exports into it, makes it 0600 again and
// prunes the database's snapshots to Snapshots::kKeepCount. A failed export
// removes the reserved file. Returns the snapshot's location.
template <class Error>
std::expected<std::filesystem::path, std::variant<std::error_code, Error>> takeSnapshot(
    DatabaseOperations<Error>& engine, std::string_view database, const std::filesystem::path& backups,
    std::chrono::system_clock::time_point moment) {
  using Failure = std::variant<std::error_code, Error>;
  auto file = Snapshots::reserve(database, backups, moment);
  if (!file) return std::unexpected(Failure(std::in_place_index<0>, file.error()));
  if (auto exported = engine.exportDatabase(database, *file); !exported) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
    return std::unexpected(Failure(std::in_place_index<1>, exported.error()));
  }
  if (auto sealed = Snapshots::seal(*file); !sealed) {
    return std::unexpected(Failure(std::in_place_index<0>, sealed.error()));
  }
  if (auto pruned = Snapshots::prune(database, backups, Snapshots::kKeepCount); !pruned) {
    return std::unexpected(Failure(std::in_place_index<0>, pruned.error()));
  }
  return *file;
}

}  // namespace ostrel::kit
