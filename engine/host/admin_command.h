#pragma once
// An administration request: one JSON object with exactly one member, whose
// key names the command and whose value is an object of its arguments,
//   {"add_database":{"db_name":"sales"}}
//
//   command              arguments (? optional)
//   add_database         db_name, map_size?
//   delete_database      db_name
//   add_user             db_name, username, password, capabilities
//   delete_user          db_name, username
//   add_index            db_name, element_type, label, property_key, allow_backfill?
//   delete_index         db_name, element_type, label, property_key
//   list_databases       (none: an empty object)
//   list_users           db_name
//   list_labels          db_name
//   list_vertex_labels   db_name
//   list_indexes         db_name
//   export_file          db_name, file
//   import_ndjson        db_name, file
//   import_file          db_name, file, import_type, entity_type?, label?,
//                        delimiter?, batch_size?
//
// Field types: texts are JSON strings (or arrays of byte values 0..255);
// map_size, batch_size (u64) and capabilities (u32) are JSON numbers or
// strings holding one, accepted when whole and in range; allow_backfill is
// true or false. An optional field given as null is absent, except
// allow_backfill, which must be a boolean when present.
//
// Parse failures, each a named error: UnexpectedToken (wrong shape or token
// kind), UnknownField (unknown command or argument key, case-sensitive),
// DuplicateField, MissingField, InvalidNumber (a fraction), Overflow (out
// of range, negative included), InvalidCharacter (stray characters in a
// number held as a string), SyntaxError (malformed JSON, or anything but
// white space after the object), UnexpectedEndOfInput, OutOfMemory.
//
// Thread safety: pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

enum class AdminCommandKind : std::uint8_t {
  addDatabase,
  deleteDatabase,
  addUser,
  deleteUser,
  addIndex,
  deleteIndex,
  listDatabases,
  listUsers,
  listLabels,
  listVertexLabels,
  listIndexes,
  exportFile,
  importNdjson,
  importFile,
};
inline constexpr std::size_t kAdminCommandCount = 14;

// The command's key, for example "add_database".
std::string_view adminCommandName(AdminCommandKind kind) noexcept;

// A parsed request. It owns its texts. Only the fields of its command are
// set; the others keep their defaults.
struct AdminCommand {
  AdminCommandKind kind = AdminCommandKind::listDatabases;
  std::string dbName;
  std::string username;
  std::string password;
  std::uint32_t capabilities = 0;
  std::string elementType;
  std::optional<std::string> label;  // required by the index commands, optional for import_file
  std::string propertyKey;
  bool allowBackfill = false;
  std::string file;
  std::string importType;
  std::optional<std::string> entityType;
  std::optional<std::string> delimiter;
  std::optional<std::uint64_t> mapSize;
  std::optional<std::uint64_t> batchSize;

  // Every command but list_databases carries a database name.
  bool hasDatabaseName() const noexcept { return kind != AdminCommandKind::listDatabases; }
  // export_file, import_ndjson and import_file carry a file argument.
  bool takesFile() const noexcept {
    return kind == AdminCommandKind::exportFile || kind == AdminCommandKind::importNdjson ||
           kind == AdminCommandKind::importFile;
  }
};

// What a failed parse tells: the error, and the command when the request
// got as far as naming a known one (for the log; never the arguments).
struct AdminParseFailure {
  Error error = Error::SyntaxError;
  std::optional<AdminCommandKind> command;
};

// Parses a whole request; nothing but white space may follow the object.
std::expected<AdminCommand, AdminParseFailure> parseAdminCommand(std::string_view request);

}  // namespace ostrel
