// The remote C functions: a connection to another OstrelDB server through
// the OSTR client (remote_client.h), with a last-error text per thread.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/base/log.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/server/remote_client.h"

using namespace ostrel;

// The object behind the opaque C handle. Deleting it destroys the connection it owns, so open
// hands out exactly one and close takes it back.
struct ostreldb_remote {
  // Query and admin dereference this without a check, so a handle may only be built from a
  // connection that opened successfully.
  std::unique_ptr<RemoteConnection> connection;
};

namespace {

// At most 96 bytes of text and the NUL.
thread_local char tRemoteError[97] = {};

// Copies into a fixed buffer, so reporting a failure needs no heap even when memory has just run
// out. A 120-byte text keeps its first 96 bytes and gets the NUL at index 96.
void setRemoteError(std::string_view text) noexcept {
  const std::size_t length = std::min(text.size(), sizeof tRemoteError - 1);
  std::memcpy(tRemoteError, text.data(), length);
  tRemoteError[length] = '\0';
}

// Building a string_view from a null pointer is undefined, so the optional C arguments pass
// through here and null becomes the empty text.
std::string_view orEmpty(const char* text) { return text == nullptr ? std::string_view() : std::string_view(text); }

// The answer as a C text, or null with the reason in the last-error text.
char* answerForC(const char* function, Result<std::string> answer) {
  if (answer) {
    if (char* text = duplicateForC(*answer)) return text;
    // A failed copy turns the good answer into a failure, so it falls through to the same
    // reporting as a failed call.
    answer = fail(Error::OutOfMemory);
  }
  setRemoteError(errorName(answer.error()));
  logError("ffi", "{} failed: {}", function, errorName(answer.error()));
  return nullptr;
}

}  // namespace

extern "C" ostreldb_remote* ostreldb_remote_open(const char* url, const char* user, const char* password,
                                                 const char* auth_database) {
  setRemoteError("");
  // Stands when the url is null, since the whole block below is then skipped.
  Error failure = Error::InvalidArgument;
  if (url != nullptr) {
    try {
      RemoteCredentials credentials{orEmpty(user), orEmpty(password), orEmpty(auth_database)};
      auto connection = RemoteConnection::open(url, credentials);
      // The new expression may throw bad_alloc; the local result then still owns the connection
      // and releases it while unwinding.
      if (connection) return new ostreldb_remote{std::move(*connection)};
      failure = connection.error();
    } catch (const std::bad_alloc&) {
      failure = Error::OutOfMemory;
    }
  }
  setRemoteError(errorName(failure));
  logError("ffi", "ostreldb_remote_open failed: {}", errorName(failure));
  return nullptr;
}

extern "C" char* ostreldb_remote_query(ostreldb_remote* remote, const char* database, const char* script) {
  if (remote == nullptr) return nullptr;
  setRemoteError("");
  if (script == nullptr) return answerForC("ostreldb_remote_query", fail(Error::InvalidArgument));
  try {
    // The query result is a temporary that dies with this statement, so the caller gets a separate
    // C heap copy. A bad_alloc must not leave an extern "C" function, hence the catch below.
    return answerForC("ostreldb_remote_query", remote->connection->query(orEmpty(database), script));
  } catch (const std::bad_alloc&) {
    return answerForC("ostreldb_remote_query", fail(Error::OutOfMemory));
  }
}

extern "C" char* ostreldb_remote_admin(ostreldb_remote* remote, const char* command_json) {
  if (remote == nullptr) return nullptr;
  setRemoteError("");
  if (command_json == nullptr) return answerForC("ostreldb_remote_admin", fail(Error::InvalidArgument));
  try {
    return answerForC("ostreldb_remote_admin", remote->connection->admin(command_json));
  } catch (const std::bad_alloc&) {
    return answerForC("ostreldb_remote_admin", fail(Error::OutOfMemory));
  }
}

extern "C" void ostreldb_remote_close(ostreldb_remote* remote) { delete remote; }

// Points into the calling thread's own buffer: the next open, or the next query or admin on a
// non-null handle, overwrites it.
extern "C" const char* ostreldb_remote_error(void) { return tRemoteError; }
