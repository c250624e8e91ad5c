/*
 * Checks that the in-memory store finds a secret only under the exact service and account it was
 * written with, and that a store set to fail reports errors from write and read and keeps nothing.
 * The tests read each result right after the call, so callbacks must run before the call returns.
 */
#include <gtest/gtest.h>

#include "app/platform/secret_store.h"

namespace ostrel::app {
namespace {

TEST(MemorySecretStore, WritesReadsAndRemovesPerServiceAndAccount) {
  MemorySecretStore store;
  std::optional<QString> read;
  bool ok = false;
  store.write("ostrel.desktop.connection", "id-1", "s3cret", [&](auto r) { ok = r.has_value(); });
  EXPECT_TRUE(ok);
  store.read("ostrel.desktop.connection", "id-1", [&](auto r) { read = r.value(); });
  EXPECT_EQ(read, QString("s3cret"));
  // A missing secret is a success with an empty value, not an error. The variable still holds the
  // secret from before, so the callback must overwrite it.
  store.read("ostrel.desktop.connection", "id-2", [&](auto r) { read = r.value(); });
  EXPECT_FALSE(read.has_value());
  store.read("other.service", "id-1", [&](auto r) { read = r.value(); });
  EXPECT_FALSE(read.has_value());
  store.remove("ostrel.desktop.connection", "id-1", [&](auto r) { ok = r.has_value(); });
  EXPECT_TRUE(ok);
  store.remove("ostrel.desktop.connection", "id-1", [&](auto r) { ok = r.has_value(); });
  EXPECT_TRUE(ok) << "removing a missing item succeeds";
  EXPECT_TRUE(store.items.empty());
}

TEST(MemorySecretStore, AFailingStoreKeepsNothingAndItsMessageHoldsNoSecret) {
  MemorySecretStore store;
  store.failWith = QStringLiteral("No secret service is running, so the secret was not kept.");
  QString message;
  store.write("ostrel.desktop.connection", "id-1", "s3cret", [&](auto r) {
    ASSERT_FALSE(r.has_value());
    message = r.error().message;
  });
  EXPECT_TRUE(store.items.empty());
  EXPECT_FALSE(message.contains("s3cret"));
  bool failed = false;
  store.read("ostrel.desktop.connection", "id-1", [&](auto r) { failed = !r.has_value(); });
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace ostrel::app
