/*
 * Checks that environment text becomes an unsigned number only when the whole of it, once trimmed,
 * is a number that fits, and that a caller's default stands in otherwise. The first tests call the
 * parser directly; the last one goes through the real process environment.
 */
#include "engine/base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace ostrel {
namespace {

TEST(EnvNumber, AcceptedAndRefusedForms) {
  struct Case { std::string_view text; std::optional<std::uint64_t> value; };
  // Underscores may stand only between digits, and a minus sign passes only on zero. The last row
  // is UINT64_MAX plus one, which must be refused, not wrapped to 0.
  const Case kCases[] = {
      {"42", 42},
      {"  42\t\r\n", 42},
      {"+7", 7},
      {"1_000_000", 1000000},
      {"0", 0},
      {"-0", 0},
      {"-0_0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 0", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parseEnvNumber(c.text), c.value) << "text: '" << c.text << "'";
  }
}

TEST(EnvNumber, WidthIsTheFieldsWidth) {
  EXPECT_EQ(parseEnvNumber("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(parseEnvNumber("4294967296", UINT32_MAX), std::nullopt);
}

TEST(EnvNumber, BadValueKeepsTheDefault) {
  ::setenv("OSTRELDB_TEST_NUMBER", " nope ", 1);
  EXPECT_EQ(envNumber("OSTRELDB_TEST_NUMBER", 30000), 30000u);
  ::setenv("OSTRELDB_TEST_NUMBER", "0", 1);
  EXPECT_EQ(envNumber("OSTRELDB_TEST_NUMBER", 30000), 0u);
  ::unsetenv("OSTRELDB_TEST_NUMBER");
  EXPECT_EQ(envNumber("OSTRELDB_TEST_NUMBER", 5), 5u);
}

}  // namespace
}  // namespace ostrel
