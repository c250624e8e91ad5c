#pragma once
// What every layout's users must do beyond storing them: a name without a
// record costs the same derivation as a wrong password, a match gives the
// record it was checked against, and every change (and only a change)
// moves the generation of the user records.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/storage/storage_backend.h"
#include "engine/storage/users.h"

namespace ostrel::test {

inline void expectUsersContract(StorageBackend& store) {
  setUserKdfIterations(1000);
  ASSERT_TRUE(store.addUser("ada", "pw", 1));
  struct Case {
    const char* name;
    const char* password;
    std::optional<std::uint32_t> answer;
  };
  for (const Case& c : {Case{"ada", "wrong", std::nullopt}, Case{"cyd", "wrong", std::nullopt}, Case{"ada", "pw", 1u}}) {
    const std::uint64_t derivations = userKeyDerivations();
    const std::uint64_t generation = userRecordsGeneration();
    std::string verified;
    auto answer = store.authenticateUser(c.name, c.password, &verified);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.answer) << c.name;
    EXPECT_EQ(userKeyDerivations(), derivations + 1) << c.name;
    EXPECT_EQ(userRecordsGeneration(), generation) << c.name;
    if (c.answer) {
      EXPECT_EQ(verified, store.readUserRecord(c.name).value().value_or("")) << c.name;
    }
  }
  EXPECT_EQ(store.readUserRecord("cyd").value(), std::nullopt);

  std::uint64_t generation = userRecordsGeneration();
  ASSERT_TRUE(store.addUser("ada", "pw", 0));
  EXPECT_NE(userRecordsGeneration(), generation);
  generation = userRecordsGeneration();
  EXPECT_FALSE(store.deleteUser("cyd").value());
  EXPECT_EQ(userRecordsGeneration(), generation);
  EXPECT_TRUE(store.deleteUser("ada").value());
  EXPECT_NE(userRecordsGeneration(), generation);
  setUserKdfIterations(0);
}

}  // namespace ostrel::test
