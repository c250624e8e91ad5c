/*
 * Carries out one administration request against the registry and writes the reply to the caller's
 * sink. executeAdminCommand parses the request, checks the database name, settles the file
 * argument, and then lets AdminRun dispatch on the command. Some commands work on a database's
 * storage backend and others on its Service. Failures take two routes: some are written as error
 * replies, others are returned to the caller as an Error. The path helpers turn a file name from a
 * network request into a path in an exchange folder and detect exports aimed into a database's
 * directory.
 */
#include "engine/host/admin_executor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory_resource>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/documents/import_progress.h"
#include "engine/documents/ndjson.h"
#include "engine/host/admin_import_file.h"
#include "engine/query/value.h"
#include "engine/query/value_json.h"
#include "engine/storage/database_listing.h"
#include "engine/storage/database_name.h"
#include "engine/storage/status_reply.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "server_admin";

// A user record keeps the name's length in one byte.
constexpr std::size_t kLongestUserName = 255;

// Appends a JSON string by the engine's JSON writer rules (a name that is
// not valid UTF-8 becomes an array of its bytes).
Result<void> appendJsonString(std::string& out, std::string_view text) {
  return writeValueJson(Value::makeString(text, std::pmr::get_default_resource()), out);
}

// Works on an indexable list whose elements convert to string_view, which covers both the plain
// and the pmr name lists used below. No names give [] and two give ["a","b"]. If one name fails,
// the partial text is dropped with the local string.
template <class Names>
Result<std::string> jsonNameArray(const Names& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (auto written = appendJsonString(out, names[i]); !written) return fail(written.error());
  }
  out.push_back(']');
  return out;
}

// A layout that lacks a user or listing operation says so in its own words.
Error storeOperationError(Error error) noexcept {
  return error == Error::OperationUnsupported ? Error::AdminOperationUnsupported : error;
}

// Runs one command and is then done. It holds only references, so the command, reply channel and
// filter must outlive it. A method that answers with an error reply returns the result of that
// write, so a successful Result means that a reply was written, not that the command did its work.
class AdminRun {
 public:
  AdminRun(Registry& registry, const AdminCommand& command, const AdminReplyChannel& reply,
           const std::function<bool(std::string_view)>& listed) noexcept
      : registry_(registry), command_(command), reply_(reply), listed_(listed) {}

  Result<void> run() {
    switch (command_.kind) {
      case AdminCommandKind::addDatabase: return addDatabase();
      case AdminCommandKind::deleteDatabase: return deleteDatabase();
      case AdminCommandKind::addUser: return addUser();
      case AdminCommandKind::deleteUser: return deleteUser();
      case AdminCommandKind::addIndex: return addIndex();
      case AdminCommandKind::deleteIndex: return deleteIndex();
      case AdminCommandKind::listDatabases: return listDatabases();
      // The three listings differ only in which store call they make, so listNames() switches on
      // the kind again.
      case AdminCommandKind::listUsers:
      case AdminCommandKind::listLabels:
      case AdminCommandKind::listVertexLabels: return listNames();
      case AdminCommandKind::listIndexes: return listIndexes();
      case AdminCommandKind::exportFile: return exportFile();
      case AdminCommandKind::importNdjson: return importNdjsonFile();
      case AdminCommandKind::importFile: return runImportFile(registry_, command_, reply_);
    }
    // Reached only if the kind holds a value outside the enumerators.
    return fail(Error::Unexpected);
  }

 private:
  Result<void> ok(std::string_view message) { return writeOkStatusFrame(reply_.sink, reply_.requestId, message); }
  Result<void> error(std::string_view message) {
    return writeErrorStatusFrame(reply_.sink, reply_.requestId, message);
  }
  // Unlike error(), also sends the error code, so a client can tell the cause without reading the
  // message.
  Result<void> errorWithCode(Error code, std::string_view message) {
    return writeErrorCodeFrame(reply_.sink, reply_.requestId, code, message);
  }
  Result<void> result(std::string_view json) { return writeOkResultFrame(reply_.sink, reply_.requestId, json); }

  // The open store of the database's directory, opened (and the database
  // created) when none is; no Service is opened.
  Result<std::shared_ptr<StorageBackend>> store() {
    return registry_.serviceForRequest(registry_.databasePath(command_.dbName));
  }

  // The Service of a database that exists on disk, opened when nothing has
  // opened it since the engine started; null when the name holds no
  // database (none is made).
  Result<std::shared_ptr<Service>> existingService() {
    // Asks the registry's open services first; the disk is consulted only when none is found.
    // Callers must test twice: the Result for an error, then the pointer for null.
    if (auto open = registry_.findService(command_.dbName)) return open;
    if (!registry_.holdsDatabase(command_.dbName)) return std::shared_ptr<Service>();
    auto opened = registry_.openService(command_.dbName, std::nullopt, false);
    if (!opened && opened.error() == Error::DatabaseNotFound) return std::shared_ptr<Service>();  // gone meanwhile
    return opened;
  }

  Result<void> addDatabase() {
    // An absent map_size is passed on as an empty optional. The Service itself is not used
    // further; what counts is that it opened.
    auto service = registry_.openService(command_.dbName, command_.mapSize);
    if (!service) return fail(service.error());
    return ok("Database initialized");
  }

  Result<void> deleteDatabase() {
    // The cause goes to the log, while the client gets a general message.
    if (auto deleted = registry_.deleteDatabase(command_.dbName); !deleted) {
      logError(kScope, "deleteDatabase '{}' failed: {}", command_.dbName, errorLogText(deleted.error()));
      return error("Failed to delete database");
    }
    return ok("Database deleted");
  }

  Result<void> addUser() {
    // Refused before anything is stored: the record cannot hold the name.
    if (command_.username.size() > kLongestUserName) return fail(Error::InvalidUsername);
    auto backend = store();
    if (!backend) return fail(backend.error());
    auto added = (*backend)->addUser(command_.username, command_.password, command_.capabilities);
    if (!added) return fail(storeOperationError(added.error()));
    return ok("User created");
  }

  Result<void> deleteUser() {
    auto backend = store();
    if (!backend) return fail(backend.error());
    auto deleted = (*backend)->deleteUser(command_.username);
    if (!deleted) return fail(storeOperationError(deleted.error()));
    // The store's result has three outcomes: an error, false when there was no such user, and true
    // when one was removed.
    return *deleted ? ok("User deleted") : error("User not found");
  }

  Result<void> addIndex() {
    auto service = existingService();
    if (!service) return fail(service.error());
    if (!*service) return error("Database not found");
    // The parser refuses an add_index without a label, so the fallback merely satisfies the
    // optional type that import_file needs.
    auto registered = (*service)->registerIndex(command_.elementType, command_.label.value_or(""),
                                                command_.propertyKey, command_.allowBackfill);
    if (!registered) {
      // This one error gets a reply with its code and an explanation; the others are returned to
      // the caller.
      if (registered.error() == Error::IndexBackfillRequired) {
        return errorWithCode(Error::IndexBackfillRequired, kIndexBackfillRequiredMessage);
      }
      return fail(registered.error());
    }
    return ok("Index registered");
  }

  Result<void> deleteIndex() {
    logInfo(kScope, "Delete index requested for: {}.{}.{} (not implemented)", command_.elementType,
            command_.label.value_or(""), command_.propertyKey);
    return error("Delete index not yet implemented on Layout A or Layout B");
  }

  Result<void> listDatabases() {
    // Runs before the listing, which takes its names from the data directory rather than from the
    // registry.
    registry_.pruneStaleRegistryEntries();
    auto names = listDatabaseNames(registry_.settings().rootPath);
    if (!names) return fail(names.error());
    // An empty function means no filter. Otherwise names it rejects are removed before the JSON is
    // built, so they do not appear in the reply.
    if (listed_) std::erase_if(*names, [this](const auto& name) { return !listed_(name); });
    auto json = jsonNameArray(*names);
    if (!json) return fail(json.error());
    return result(*json);
  }

  Result<void> listNames() {
    auto backend = store();
    if (!backend) return fail(backend.error());
    // Scratch memory for the store's listing, released in one go on return; the reply text is an
    // ordinary string that does not depend on it.
    std::pmr::monotonic_buffer_resource memory;
    Result<std::pmr::vector<std::pmr::string>> names;
    switch (command_.kind) {
      case AdminCommandKind::listUsers: names = (*backend)->listUsers(&memory); break;
      case AdminCommandKind::listLabels: names = (*backend)->listLabels(&memory); break;
      // Stands for listVertexLabels, the third kind that run() sends here. A new kind routed to
      // this method needs its own case, or it would list vertex labels.
      default: names = (*backend)->listVertexLabels(&memory); break;
    }
    if (!names) return fail(storeOperationError(names.error()));
    auto json = jsonNameArray(*names);
    if (!json) return fail(json.error());
    return result(*json);
  }

  Result<void> listIndexes() {
    auto backend = store();
    if (!backend) return fail(backend.error());
    // Declared before the list so that it is destroyed after it; what the store allocates from it
    // stays valid while the JSON is written.
    std::pmr::monotonic_buffer_resource memory;
    auto indexes = (*backend)->listIndexes(&memory);
    if (!indexes) return fail(storeOperationError(indexes.error()));
    std::string json;
    if (auto written = writeIndexListJson(*indexes, json); !written) return written;
    return result(json);
  }

  Result<void> exportFile() {
    auto service = existingService();
    if (!service) return fail(service.error());
    if (!*service) return error("Database not found");
    // Declared outside the block so that the lock is released before the outcome is logged and the
    // reply is written.
    Result<void> exported;
    {
      // A read run like any query: a deletion waits until it ends.
      std::shared_lock reading((*service)->lock());
      exported = exportNdjson((*service)->graph(), command_.file);
    }
    if (!exported) {
      logError(kScope, "export_file: '{}' to '{}' failed: {}", command_.dbName, command_.file,
               errorLogText(exported.error()));
      return error("Export failed");
    }
    return ok("Exported");
  }

  Result<void> importNdjsonFile() {
    // Opens through the same call as addDatabase() rather than existingService(), so a name
    // without a database is not answered with "Database not found" as an export would be.
    auto service = registry_.openService(command_.dbName);
    if (!service) {
      logError(kScope, "import_ndjson: failed to open database '{}': {}", command_.dbName,
               errorLogText(service.error()));
      return error("Failed to open database");
    }
    // A standby takes no writes: refuse before reading anything.
    if (auto writable = (*service)->checkWritable(); !writable) return importFailed(writable.error());
    // The whole file is held in memory until the import returns.
    auto text = readImportFile(command_.file);
    if (!text && text.error() == Error::MalformedImportLine) return importFailed(text.error());  // a line too long
    if (!text) {
      logError(kScope, "import_ndjson: cannot read '{}': {}", command_.file, errorLogText(text.error()));
      return error("Cannot read the file");
    }
    NdjsonImportStop stop;
    // stop is filled in for a failed import and read by importFailed(); the success path ignores
    // it.
    auto imported = importNdjson((*service)->graph(), *text, service->get(), 0, &stop);
    *text = std::string();
    if (!imported) return importFailed(imported.error(), &stop);
    // The data is already loaded at this point, so a failure here is logged as a warning and the
    // client is still told that the import succeeded.
    if (auto emptied = (*service)->emptyLog(); !emptied) {
      logWarning(kScope, "import_ndjson: the write-ahead log of '{}' was not emptied after the load: {}",
                 command_.dbName, errorLogText(emptied.error()));
    }
    return reply([&] {
      return withMembers(formatOkMessage("Imported"),
                         fmt::format(R"(,"vertices":{},"edges":{})", imported->vertices, imported->edges));
    });
  }

  // The failure's reply; an import that began also says where it stopped,
  // why, and what it kept.
  Result<void> importFailed(Error failure, const NdjsonImportStop* stop = nullptr) {
    logError(kScope, "import_ndjson: '{}' into '{}' failed: {}", command_.file, command_.dbName,
             errorLogText(failure));
    std::string_view message = "Import failed";
    if (failure == Error::MalformedImportLine) {
      message = "Import aborted on the first invalid NDJSON line; see engine log for line number";
    } else if (failure == Error::ImportBatchesLost) {
      message =
          "Import aborted, and the whole batches before the failing line could not be written again; see engine "
          "log for the lines lost";
    }
    // Without a stop record the import never began, for example on a standby or with an overlong
    // line, so there is no line or count to report.
    if (stop == nullptr) return errorWithCode(failure, message);
    return reply([&] {
      // The string value opened at the end of this text is closed by the quote that begins the
      // next format string, after the reason has been put in between.
      std::string members = fmt::format(R"(,"line":{},"reason":")", stop->line);
      appendJsonStringContents(members, stop->reason);
      members += fmt::format(R"(","vertices":{},"edges":{})", stop->kept.vertices, stop->kept.edges);
      // A line refused for an empty name says which field holds it.
      if (!stop->field.empty() && (failure == Error::EmptyLabel || failure == Error::EmptyPropertyKey)) {
        members += R"(,"detail":")";
        appendJsonStringContents(members, formatNameRefusal(failure, stop->line, stop->field));
        members += '"';
      }
      return withMembers(formatErrorCodeMessage(errorName(failure), message), members);
    });
  }

  // A status reply with more members after its own: `members` (",..." JSON
  // text) goes before the closing brace.
  static std::string withMembers(std::string status, std::string_view members) {
    // Needs a status that ends in its closing brace and already has a member, because members
    // starts with a comma: {"a":1} with ,"b":2 becomes {"a":1,"b":2}.
    status.pop_back();
    status += members;
    status += '}';
    return status;
  }

  // Takes a callable rather than finished text, so that running out of memory while building the
  // text is caught here and returned as OutOfMemory.
  template <class Format>
  Result<void> reply(Format format) {
    std::string text;
    try {
      text = format();
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return writeStringReply(reply_.sink, reply_.requestId, text);
  }

  // References, not copies; they stay valid because executeAdminCommand() runs the object within
  // the scope that owns them.
  Registry& registry_;
  const AdminCommand& command_;
  const AdminReplyChannel& reply_;
  const std::function<bool(std::string_view)>& listed_;
};

}  // namespace

// Appends to out rather than replacing it, giving text such as
// [{"element_type":"vertex","property_key":"id"}]; an empty list gives []. After a failure out may
// hold an unfinished array, so the caller should discard it.
Result<void> writeIndexListJson(std::span<const IndexDef> indexes, std::string& out) {
  try {
    out.push_back('[');
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append(R"({"element_type":)");
      if (auto written = appendJsonString(out, indexes[i].elementType); !written) return written;
      out.append(R"(,"property_key":)");
      if (auto written = appendJsonString(out, indexes[i].key); !written) return written;
      out.push_back('}');
    }
    out.push_back(']');
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

namespace {

// The directory an export to `path` writes into, resolved; none when it
// cannot be resolved (the export then fails on its own).
std::optional<std::string> resolvedParent(const std::string& path) {
  // Resolves the parent because the export's target need not exist yet. "out.json" has the parent
  // ".", "/out.json" has "/", and "/a/b.json" has "/a".
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Follows links and removes ".." parts. With a null buffer realpath allocates the result, which
  // must be released with free.
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// True when an export to `path` would land inside a database's directory
// (where it could replace the database's own files).
bool landsInDatabase(const Registry& registry, const std::string& path) {
  const auto parent = resolvedParent(path);
  // The root is resolved too, since the prefix test below compares text and would miss a match if
  // one side still went through a link.
  char* root = ::realpath(registry.settings().rootPath.c_str(), nullptr);
  if (!parent || root == nullptr) {
    // The root may have been resolved even though the parent was not; free accepts null in the
    // other case.
    std::free(root);
    return false;
  }
  std::string rootPath(root);
  std::free(root);
  // The added slash keeps /srv/data2 from matching the root /srv/data. A parent equal to the root
  // itself also fails the test, as it is not inside a database's directory.
  if (!parent->starts_with(rootPath + "/")) return false;
  const std::string_view below = std::string_view(*parent).substr(rootPath.size() + 1);
  // Takes the first directory below the root: for root /srv/data and parent /srv/data/sales/tmp,
  // below is "sales/tmp" and top is "sales". Without a slash the whole of below is used.
  const std::string_view top = below.substr(0, below.find('/'));
  // The exchange folder is never a database, and no file in it may make it
  // look like one.
  if (top == kExchangeFolderName) {
    const std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);  // npos + 1 is 0
    return isDatabaseFileName(file);
  }
  // A directory counts as a database when it holds this file, so exports into other folders under
  // the root are not stopped here.
  return pathExists(rootPath + "/" + std::string(top) + "/data.mdb");
}

// Refuses separators, the two dot names and control characters. Bytes from 0x80 up are allowed, so
// UTF-8 names pass; without the cast to unsigned they could be negative and count as control
// characters.
bool isPlainFileName(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Makes `folder` owner-only when it is missing; BadPathName when
// something other than a directory (a link, a file) holds its name.
Result<void> exchangeDirectory(const std::string& folder) {
  struct stat entry {};
  // lstat does not follow links, so a link to a directory is seen as a link and refused by the
  // S_ISDIR test.
  if (::lstat(folder.c_str(), &entry) != 0) {
    if (errno != ENOENT) return fail(errorFromErrno(errno));
    // EEXIST is not an error, because another request may have made the entry since the first
    // lstat. The second lstat then looks at what is really there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errorFromErrno(errno));
    if (::lstat(folder.c_str(), &entry) != 0) return fail(errorFromErrno(errno));
  }
  if (!S_ISDIR(entry.st_mode)) return fail(Error::BadPathName);
  return {};
}

// The path in the exchange folder that a network request's file name
// stands for, in `scope` (AdminFileScope): a name that scope does not allow
// is refused before anything is looked at.
Result<std::string> exchangePath(const Registry& registry, std::string_view name, AdminFileScope scope,
                                 std::string_view database) {
  std::string_view room;
  // In this scope the name is not split, so one with a slash in it fails the plain-name test
  // below.
  if (scope == AdminFileScope::databaseRoom) {
    room = database;
  } else if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
    // "sales/out.json" gives the room "sales" and the name "out.json"; "out.json" alone has no
    // room and lies directly in the exchange folder. Only the first slash splits, so "a/b/c"
    // leaves "b/c", which is refused.
    room = name.substr(0, slash);
    name = name.substr(slash + 1);
    if (!checkDatabaseName(room)) return fail(Error::BadPathName);
  }
  if (!isPlainFileName(name) || isDatabaseFileName(name)) return fail(Error::BadPathName);
  // mkdir creates one level at a time, so the exchange folder must be made before the room inside
  // it.
  std::string folder = registry.settings().rootPath + "/" + std::string(kExchangeFolderName);
  if (auto made = exchangeDirectory(folder); !made) return fail(made.error());
  if (!room.empty()) {
    folder += "/";
    folder += room;
    if (auto made = exchangeDirectory(folder); !made) return fail(made.error());
  }
  std::string path = folder + "/" + std::string(name);
  struct stat entry {};
  // An existing entry must be a regular file, which excludes links, directories and devices. A
  // missing one is accepted, since an export creates its target.
  if (::lstat(path.c_str(), &entry) == 0) {
    if (!S_ISREG(entry.st_mode)) return fail(Error::BadPathName);
  } else if (errno != ENOENT) {
    return fail(errorFromErrno(errno));
  }
  return path;
}

}  // namespace

// The order matters: the database name is checked before it becomes part of a path, and the file
// argument is settled before the command runs. Most refusals made here are answered with a reply,
// while a bad database name is returned as an error.
Result<void> executeAdminCommand(Registry& registry, std::string_view request, const AdminReplyChannel& reply,
                                 AdminFileScope files, const std::function<bool(std::string_view)>& listed) {
  try {
    auto command = parseAdminCommand(request);
    if (!command) {
      // Never the request itself: it may carry a password.
      const auto& failure = command.error();
      logError(kScope, "Failed to parse admin command: {} (command: {}, {} bytes)", errorLogText(failure.error),
               failure.command ? adminCommandName(*failure.command) : std::string_view("unknown"), request.size());
      // The client gets the same text for whatever parse error occurred; the specific error is in
      // the log.
      return writeErrorStatusFrame(reply.sink, reply.requestId, "Invalid admin command JSON");
    }
    // A database name is one directory entry under the data directory,
    // never a path that leaves it.
    if (command->hasDatabaseName() && !checkDatabaseName(command->dbName)) return fail(Error::BadPathName);
    if (command->takesFile()) {
      // With hostPaths the file argument is used as given; in the other scopes it is a name to be
      // mapped into the exchange folder.
      if (files != AdminFileScope::hostPaths) {
        auto path = exchangePath(registry, command->file, files, command->dbName);
        if (!path) {
          logWarning(kScope, "{}: refused file argument ({})", adminCommandName(command->kind),
                     errorName(path.error()));
          return writeErrorCodeFrame(reply.sink, reply.requestId, path.error(),
                                     files == AdminFileScope::databaseRoom ? kRoomOnlyMessage : kExchangeOnlyMessage);
        }
        // From here on file holds the full path, which is what the target check below and the
        // command itself use.
        command->file = std::move(*path);
      }
      // Applies to exports alone, since they write to the path, and in all scopes, so a path built
      // by exchangePath() is tested as well. An empty path skips the test and is left to the
      // export itself.
      if (command->kind == AdminCommandKind::exportFile && !command->file.empty() &&
          landsInDatabase(registry, command->file)) {
        logWarning(kScope, "export_file: refused a target inside a database directory: '{}'", command->file);
        return writeErrorCodeFrame(reply.sink, reply.requestId, Error::AccessDenied, kIntoDatabaseMessage);
      }
    }
    return AdminRun(registry, *command, reply, listed).run();
  } catch (const std::bad_alloc&) {
    // Covers allocation failures from the path checks and the command as well; parseAdminCommand()
    // reports its own.
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
