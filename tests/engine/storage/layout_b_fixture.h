#pragma once
// A layout-B store on a fresh temporary directory, and small helpers the
// storage tests share.

#include <gtest/gtest.h>
#include <lmdb.h>

#include <memory>
#include <string>
#include <vector>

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

inline std::vector<std::string> drainNames(KeyIterator& iterator) {
  std::vector<std::string> names;
  for (auto& name : drain(iterator)) names.emplace_back(name);
  return names;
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
