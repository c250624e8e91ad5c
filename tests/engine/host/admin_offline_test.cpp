// The offline administration functions on real databases of both layouts.
#include <gtest/gtest.h>

#include <string>

#include "engine/base/system.h"
#include "engine/host/include/ostreldb.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_store.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// Creates real stores and plain directories under a temporary directory, then checks what the C
// admin calls delete and list there by comparing the exact JSON text. The helper copies the
// returned text before handing it back to ostreldb_free, and turns null into a marker no JSON
// answer equals.
std::string listed(const std::string& dataDirectory) {
  char* text = ostreldb_admin_list_databases(dataDirectory.c_str());
  if (text == nullptr) return "<null>";
  std::string copy(text);
  ostreldb_free(text);
  return copy;
}

TEST(AdminOffline, DeletesDatabasesOfEitherLayout) {
  test::TempDir dir;
  {
    // Scoped to this block so the transaction and then the store are destroyed before the admin
    // calls touch the directory.
    auto older = LayoutAStore::open(dir / "older", 64ull << 20, false, std::nullopt);
    ASSERT_TRUE(older);
    auto txn = (*older)->beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*older)->addVertex(*txn, "person"));
    ASSERT_TRUE(txn->commit());
    ASSERT_TRUE(LayoutBStore::open(dir / "newer", 64ull << 20, false));
  }
  EXPECT_EQ(ostreldb_admin_delete_database(dir.path().c_str(), "older"), 0);
  EXPECT_FALSE(pathExists(dir / "older"));
  EXPECT_EQ(listed(dir.path()), R"(["newer"])");
  EXPECT_EQ(ostreldb_admin_delete_database(dir.path().c_str(), "newer"), 0);
  EXPECT_EQ(listed(dir.path()), "[]");
  // The name would resolve to a sibling of the data directory, so it must be refused.
  EXPECT_EQ(ostreldb_admin_delete_database(dir.path().c_str(), "../older"), -1);
}

TEST(AdminOffline, ListsNamesAsJsonStrings) {
  test::TempDir dir;
  ASSERT_TRUE(makeDirectories(dir / "say \"hi\"\t\\"));
  EXPECT_EQ(listed(dir.path()), R"(["say \"hi\"\t\\"])");
  // Removed so that the next listing holds a single name.
  ASSERT_TRUE(removeTree(dir / "say \"hi\"\t\\"));
  ASSERT_TRUE(makeDirectories(dir / "caf\xC3\xA9\x01"));
  EXPECT_EQ(listed(dir.path()), "[\"caf\xC3\xA9\\u0001\"]");
  ASSERT_TRUE(removeTree(dir / "caf\xC3\xA9\x01"));
  // A name that is not UTF-8 cannot be a JSON string: its bytes instead.
  ASSERT_TRUE(makeDirectories(dir / "a\xFF"));
  // 'a' is 97 and 0xFF is 255, nested as an array in the name's place.
  EXPECT_EQ(listed(dir.path()), "[[97,255]]");
}

}  // namespace
}  // namespace ostrel
