#pragma once
// A layout-A store on a fresh temporary directory, databases written the
// way older engines wrote them (built byte by byte with the Python LMDB
// binding, sharing no code with the store), and log capture.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

// Big-endian bytes of an integer, for building keys in tests.
template <class T>
std::string be(T value) {
  std::string out;
  appendBig(out, value);
  return out;
}

inline std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Keeps every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool has(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool hasPrefix(std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  int count(std::string_view prefix) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  std::vector<std::string> lines;
};

// One entry of a database written outside the store: the named database
// ("" for the main one), the key and the value.
struct RawEntry {
  std::string database;
  std::string key;
  std::string value;
};

// Writes the entries into a new (or existing) environment in `directory`
// with the Python LMDB binding; named databases are created as needed.
inline void writeRawEnvironment(const std::string& directory, const std::vector<RawEntry>& entries) {
  static constexpr const char* kWriter = R"(
import sys, lmdb
env = lmdb.open(sys.argv[1], map_size=64 << 20, max_dbs=16, subdir=True)
with env.begin(write=True) as txn:
    for line in open(sys.argv[2]):
        name, key, value = line.rstrip("\n").split("\t")
        db = env.open_db(bytes.fromhex(name), txn=txn) if name else None
        txn.put(bytes.fromhex(key), bytes.fromhex(value), db=db)
env.close()
)";
  ASSERT_TRUE(makeDirectories(directory));
  std::string listing;
  for (const RawEntry& entry : entries) {
    listing += hexOf(entry.database) + "\t" + hexOf(entry.key) + "\t" + hexOf(entry.value) + "\n";
  }
  const std::string listingPath = directory + ".entries";
  {
    auto file = File::open(listingPath, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAllAt(listing, 0));
  }
  runProgram({kSystemPython, "-c", kWriter, directory, listingPath});
}

// Every key and value of one database as mdb_dump prints them (hex), read
// by LMDB's own tool.
inline std::vector<std::pair<std::string, std::string>> dumpDatabase(const std::string& directory,
                                                                     const std::string& database) {
  std::vector<std::string> argv = {"mdb_dump"};
  if (!database.empty()) {
    argv.push_back("-s");
    argv.push_back(database);
  }
  argv.push_back(directory);
  std::string text = runProgram(argv);
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t at = text.find("HEADER=END\n");
  if (at == std::string::npos) return rows;
  at += 11;
  std::vector<std::string> lines;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line == "DATA=END") break;
    lines.push_back(line.substr(1));  // data lines begin with a blank
  }
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) rows.emplace_back(lines[i], lines[i + 1]);
  return rows;
}

// The value of one key as LMDB has it, or none.
inline std::optional<std::string> rawValue(LayoutAStore& store, Transaction& txn, LayoutATable table,
                                           std::string_view key) {
  auto found = store.get(txn.handle(), table, key);
  if (!found || !*found) return std::nullopt;
  return std::string(**found);
}

class LayoutATest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open(std::uint64_t mapSize = 64ull << 20) {
    store_.reset();
    auto opened = LayoutAStore::open(path(), mapSize, false, std::nullopt);
    ASSERT_TRUE(opened) << errorName(opened.error());
    store_ = std::move(*opened);
  }
  std::string path() const { return dir_.path() + "/db"; }

  LayoutAStore& store() { return *store_; }
  Transaction write() { return must(store_->beginWriteTxn(), "beginWriteTxn"); }
  Transaction read() { return must(store_->beginReadTxn(), "beginReadTxn"); }

  VertexId vertex(Transaction& txn, std::string_view label) { return must(store_->addVertex(txn, label), "addVertex"); }
  EdgeId edge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
              std::span<const PropertyEntry> properties = {}) {
    return must(store_->addEdge(txn, out, in, label, properties), "addEdge");
  }

  TempDir dir_;
  std::unique_ptr<LayoutAStore> store_;
};

}  // namespace ostrel::test
