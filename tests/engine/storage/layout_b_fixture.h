#pragma once
// A layout-B store on a fresh temporary directory, and small helpers the
// storage tests share.

#include <gtest/gtest.h>
#include <lmdb.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

// Unwraps a Result in a test, failing the test with the error's name.
template <class T>
T must(Result<T> result, const char* what = "") {
  if (!result) {
    ADD_FAILURE() << what << " failed: " << errorName(result.error());
    if constexpr (!std::is_void_v<T>) return T{};
    else return;
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
Error errorOf(const Result<T>& result) {
  return result ? Error::None : result.error();
}

// Drains an iterator into a vector (copying each item).
template <class Item>
std::vector<Item> drain(ElementIteratorPtr<Item>& iterator) {
  std::vector<Item> items;
  while (true) {
    auto item = iterator->next();
    if (!item) {
      ADD_FAILURE() << "iterator failed: " << errorName(item.error());
      return items;
    }
    if (!*item) return items;
    items.push_back(**item);
  }
}

// Names point into the iterator until its next call: copy each at once.
inline std::vector<std::string> drainNames(KeyIterator& iterator) {
  std::vector<std::string> names;
  while (true) {
    auto name = iterator->next();
    if (!name) {
      ADD_FAILURE() << "iterator failed: " << errorName(name.error());
      return names;
    }
    if (!*name) return names;
    names.emplace_back(**name);
  }
}

// A log that keeps what the store's commit hands it.
class RecordingWal final : public WalSink {
 public:
  struct Record {
    std::uint64_t transactionId;
    std::uint32_t count;
    std::string entries;
  };
  std::uint64_t nextTransactionId() const noexcept override { return next; }
  void setNextTransactionId(std::uint64_t id) noexcept override { next = id; }
  Result<void> appendRecordPart(std::string_view entries) override {
    parts.append(entries);
    return {};
  }
  void discardRecordParts() noexcept override { parts.clear(); }
  Result<std::uint64_t> appendRecord(std::uint64_t id, std::uint32_t count, std::string_view entries) override {
    std::string whole = std::exchange(parts, {});
    if (failAppend) return fail(Error::WriteFailed);
    records.push_back({id, count, whole.append(entries)});
    return records.size() - 1;
  }
  Result<void> removeRecord(std::uint64_t offset) override {
    records.resize(offset);
    return {};
  }
  void afterCommit() noexcept override { ++commits; }

  std::uint64_t next = 0;
  bool failAppend = false;
  int commits = 0;
  std::string parts;
  std::vector<Record> records;
};

// Counts the entries of one op (1 put, 2 delete) on one table in a capture buffer.
inline int countEntries(std::string_view buffer, std::uint8_t op, LayoutBTable table) {
  int count = 0;
  while (buffer.size() >= 6) {
    auto entryOp = static_cast<std::uint8_t>(buffer[0]);
    auto entryTable = static_cast<LayoutBTable>(buffer[1]);
    std::uint32_t keySize = loadLittle<std::uint32_t>(buffer.data() + 2);
    std::size_t size = 6 + keySize;
    if (entryOp == 1) size += 4 + loadLittle<std::uint32_t>(buffer.data() + size);
    if (entryOp == op && entryTable == table) ++count;
    buffer.remove_prefix(size);
  }
  return count;
}

// Every key of one table, in key order.
inline std::vector<std::string> tableKeys(LayoutBStore& store, Transaction& txn, LayoutBTable table) {
  std::vector<std::string> keys;
  LmdbCursor cursor;
  EXPECT_EQ(cursor.open(txn.handle(), store.dbi(table)), 0);
  MDB_val key{}, value{};
  for (int rc = cursor.step(key, value, MDB_FIRST); rc == 0; rc = cursor.step(key, value)) {
    keys.emplace_back(lmdbBytes(key));
  }
  return keys;
}

class LayoutBTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    store_.reset();
    auto opened = LayoutBStore::open(dir_.path() + "/db", 64ull << 20, false);
    ASSERT_TRUE(opened) << errorName(opened.error());
    store_ = std::move(*opened);
  }

  LayoutBStore& store() { return *store_; }
  Transaction write() { return must(store_->beginWriteTxn(), "beginWriteTxn"); }
  Transaction read() { return must(store_->beginReadTxn(), "beginReadTxn"); }

  TempDir dir_;
  std::unique_ptr<LayoutBStore> store_;
};

}  // namespace ostrel::test
