#pragma once
// The administration executor: runs one administration request
// (admin_command.h) against the engine's registry and writes its reply as
// OSTR value frames holding JSON status replies (status_reply.h).
//
// It exists once and is called from two places with the same behaviour:
// the network server's dispatcher, for an admin-command frame, with the
// connection's FrameSink and the request's id (it then writes the end
// frame itself); and ostreldb_admin_command, with a buffer sink and an
// all-zero id, which hands back the text of the last frame.
//
// Replies, one final frame per request ("import_file" may send progress
// frames before it):
//
//   command             reply
//   (does not parse)    error "Invalid admin command JSON"
//   add_database        ok "Database initialized"
//   delete_database     ok "Database deleted" | error "Failed to delete database"
//   add_user            ok "User created"
//   delete_user         ok "User deleted" | error "User not found"
//   add_index           ok "Index registered" | error "Database not found" (no
//                       database of that name on disk; one not yet open is
//                       opened) | code IndexBackfillRequired with its explanation
//   delete_index        error "Delete index not yet implemented on Layout A or Layout B"
//   list_databases      result: array of names (those the caller may see)
//   list_users          result: array of user names
//   list_labels         result: array of vertex labels
//   list_vertex_labels  result: the same array
//   list_indexes        result: [{"element_type":..,"property_key":..},..]
//   export_file         ok "Exported" | error "Database not found" (no database
//                       of that name on disk; one not yet open is opened) |
//                       error "Export failed"
//   import_ndjson       ok "Imported" | error "Failed to open database" |
//                       error "Cannot read the file" | code MalformedImportLine |
//                       code <error> "Import failed"; the ok reply adds
//                       "vertices" and "edges" (the elements imported), and
//                       the error of an import that began adds "line" (where
//                       it stopped, 0 for no line), "reason" (why) and
//                       "vertices" and "edges" (what stayed in the database),
//                       and for a line with an empty label or property key
//                       "detail" (EmptyPropertyKey: line 7, field "" of
//                       props)
//   import_file         see admin_import_file.h
//   (file refused)      code BadPathName or AccessDenied, see AdminFileScope
//
// The executor checks no user: whether a connection may administer (the
// administer capability, user_capabilities.h) is decided before it runs.
//
// Thread safety: keeps no state; any number may run at once on different
// threads. Registry and service locks order the work.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/host/admin_command.h"
#include "engine/server/frame_sink.h"
#include "engine/server/ostr_frame.h"
#include "engine/storage/database_name.h"
#include "engine/storage/registry.h"

namespace ostrel {

// Where a request's reply frames go.
struct AdminReplyChannel {
  FrameSink& sink;
  RequestId requestId{};
};

// Where the "file" argument of export_file, import_ndjson and import_file
// points. The host program's own process passes its own paths. A request
// from the network names a file in the exchange folder of the data folder
// (kExchangeFolderName), where each database has a room of its own, the
// folder named after it (".exchange/<database>"); both are made
// owner-only when missing:
//   exchangeFolder  the whole folder, for a server administrator: a plain
//                   name stands for a file directly in ".exchange" (where
//                   every network file went before the rooms), and
//                   "<database>/<name>" for one in that database's room;
//   databaseRoom    the room of the database the command acts on, for an
//                   administrator of that database: a plain name only.
// A plain name is not empty, not "." or "..", holds no "/" and no control
// byte and is not the name of a database's own file (isDatabaseFileName);
// an existing entry must be a regular file (a symbolic link is refused). A
// name the scope does not allow is refused before anything is looked up,
// so the answer never tells whether it exists. Either way an export never
// replaces a file inside a database's directory (AccessDenied).
enum class AdminFileScope : std::uint8_t { hostPaths, exchangeFolder, databaseRoom };
inline constexpr std::string_view kExchangeOnlyMessage =
    "file must name a regular file in the data folder's .exchange folder";
inline constexpr std::string_view kRoomOnlyMessage =
    "file must name a regular file in the database's own exchange folder, .exchange/<database>";
inline constexpr std::string_view kIntoDatabaseMessage = "export refused: the target is inside a database directory";

// Runs one request. Success means its final reply frame was written, ok or
// error. An error means no final reply was written (or writing it failed)
// and the caller reports it: BadPathName for a "db_name" that is not one
// plain directory name; AdminOperationUnsupported; the errors of opening a
// database or store, of the store's user and listing operations, of index
// registration other than IndexBackfillRequired, and of listing the data
// directory; OutOfMemory; a sink failure. A file argument refused as above
// is answered with the code BadPathName (or the error of looking at the
// folder) and kExchangeOnlyMessage (kRoomOnlyMessage in a database's room),
// or AccessDenied and kIntoDatabaseMessage.
//
// `listed`, when given, says which databases list_databases may name to
// the caller (the others are left out); without it every one is named.
Result<void> executeAdminCommand(Registry& registry, std::string_view request, const AdminReplyChannel& reply,
                                 AdminFileScope files = AdminFileScope::hostPaths,
                                 const std::function<bool(std::string_view)>& listed = {});

// Appends the index definitions as a JSON array of
// {"element_type":..,"property_key":..} objects, in the order given.
// OutOfMemory.
Result<void> writeIndexListJson(std::span<const IndexDef> indexes, std::string& out);

// The fixed message of an add_index refused for want of "allow_backfill".
inline constexpr std::string_view kIndexBackfillRequiredMessage =
    "IndexBackfillRequired: stop the server and run ostreldb-admin create-index, or set allow_backfill=true "
    "knowingly; backfill blocks the server in one transaction";

}  // namespace ostrel
