// The assistant server's C functions. The server itself is not built yet:
// a start fails with NotImplemented and nothing listens.
#include <atomic>
#include <cstring>
#include <string_view>

#include "engine/base/error.h"
#include "engine/host/include/ostreldb.h"

namespace {

std::atomic<ostreldb_text_extractor> gTextExtractor{nullptr};
char gWorkspaceName[128] = {};
// One buffer per thread, so a caller reads the error of its own start. It holds up to 48
// characters and the terminator.
thread_local char gLastError[49] = {};

}  // namespace

extern "C" void ostreldb_mcp_set_workspace(const char* workspace_name) {
  if (workspace_name == nullptr) workspace_name = "";
  std::size_t n = std::strlen(workspace_name);
  // Keeps at most 127 bytes, leaving room for the terminator: a 200-byte name loses its last 73.
  if (n > sizeof gWorkspaceName - 1) n = sizeof gWorkspaceName - 1;
  std::memcpy(gWorkspaceName, workspace_name, n);
  gWorkspaceName[n] = '\0';
}

extern "C" void ostreldb_mcp_set_text_extractor(ostreldb_text_extractor extractor) {
  gTextExtractor.store(extractor, std::memory_order_release);
}

extern "C" int ostreldb_mcp_start(ostreldb_engine* engine, const char* brain_database, const char* sources,
                                  const char* folders, uint16_t port, const char* token) {
  // The null tests come first because the later ones read through the pointers. Empty sources and
  // folders are accepted, a token under 16 bytes is not. Returning 2 leaves the last error as it
  // was.
  if (engine == nullptr || brain_database == nullptr || sources == nullptr || folders == nullptr ||
      token == nullptr || port == 0 || brain_database[0] == '\0' || std::strlen(token) < 16)
    return 2;
  std::string_view reason = ostrel::errorName(ostrel::Error::NotImplemented);
  std::size_t n = reason.size() < sizeof gLastError - 1 ? reason.size() : sizeof gLastError - 1;
  std::memcpy(gLastError, reason.data(), n);
  gLastError[n] = '\0';
  return 3;
}

extern "C" bool ostreldb_mcp_stop(ostreldb_engine*) { return false; }

extern "C" bool ostreldb_mcp_is_running(ostreldb_engine*) { return false; }

// The pointer is to the calling thread's buffer: it must not be freed or used after that thread
// ends, and a later start can overwrite the text.
extern "C" const char* ostreldb_mcp_error(void) { return gLastError; }
