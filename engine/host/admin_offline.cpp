// The offline administration functions of the C interface: they open a
// data directory's databases with openStorage, no engine involved.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/base/system.h"
#include "engine/host/include/ostreldb.h"
#include "engine/query/value_json.h"
#include "engine/storage/database_name.h"
#include "engine/storage/exchange_room.h"
#include "engine/storage/open_storage.h"

namespace ostrel {
namespace {

// Results of ostreldb_admin_delete_database: zero once the directory tree is gone, otherwise a
// negative code naming the step that stopped it.
constexpr int kDeleted = 0;
constexpr int kBadPath = -1;
constexpr int kOpenFailed = -3;
constexpr int kOutOfMemory = -7;
constexpr int kRemoveFailed = -8;

// The extra byte carries the terminating null across with the text. The copy comes from malloc, so
// free releases it; null means the allocation failed.
char* copyForCaller(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() + 1);
  return copy;
}

// Nothing is removed until the name has passed the check and the store has opened, so a directory
// openStorage rejects stays on disk and gives kOpenFailed.
int deleteDatabase(const char* dataDirectory, const char* name) {
  if (dataDirectory == nullptr || name == nullptr) return kBadPath;
  // The name becomes a path: it must stay one entry of the data directory.
  if (!checkDatabaseName(name)) return kBadPath;
  const std::string directory = std::string(dataDirectory) + "/" + name;
  {
    auto store = openStorage(directory);
    if (!store) return kOpenFailed;
  }  // closed before its files go
  if (!removeTree(directory)) return kRemoveFailed;
  // Reached only after the tree is gone, so a failed removal leaves the exchange room alone.
  // Whatever happens here, the caller gets kDeleted.
  setAsideExchangeRoom(dataDirectory, name);
  return kDeleted;
}

// Goes by directory entries alone and opens no store. Directories a and b beside a plain file c
// give ["a","b"], in the order listDirectory returns them; no directories give [].
char* listDatabases(const char* dataDirectory) {
  if (dataDirectory == nullptr) return nullptr;
  auto entries = listDirectory(dataDirectory);
  if (!entries) return nullptr;
  std::string json = "[";
  bool first = true;
  for (const std::string& entry : *entries) {
    if (!isDirectory(std::string(dataDirectory) + "/" + entry)) continue;
    // Skipped entries make the loop position useless for placing commas, so the flag turns false
    // only after a name is written.
    if (!first) json.push_back(',');
    appendJsonStringValue(json, entry);
    first = false;
  }
  json.push_back(']');
  return copyForCaller(json);
}

}  // namespace
}  // namespace ostrel

extern "C" int ostreldb_admin_delete_database(const char* data_dir, const char* name) {
  try {
    return ostrel::deleteDatabase(data_dir, name);
  } catch (const std::bad_alloc&) {
    return ostrel::kOutOfMemory;
  }
}

extern "C" char* ostreldb_admin_list_databases(const char* data_dir) {
  try {
    return ostrel::listDatabases(data_dir);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
