/*
 * Pins the table that ties Error values to their names. Lookups run both ways and must agree, a
 * miss answers the empty name or Error::None, and some numeric positions are held so that the
 * order of the enumerators stays put.
 */
#include "engine/base/error.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ErrorNames, NamesFromBothEndsOfTheTable) {
  struct Case { Error error; std::string_view name; };
  // A name is not always its enumerator's spelling: EndOfFile is listed as "EOF".
  constexpr Case kCases[] = {
      {Error::OutOfMemory, "OutOfMemory"},
      {Error::UnexpectedToken, "UnexpectedToken"},
      {Error::WebSocketHandshakeTooLarge, "WebSocketHandshakeTooLarge"},
      {Error::MalformedRecorda, "MalformedRecorda"},
      {Error::EndOfFile, "EOF"},
      {Error::DocumentIdFormatUnsupported, "DocumentIdFormatUnsupported"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(errorName(c.error), c.name);
    EXPECT_EQ(errorByName(c.name), c.error);
  }
}

TEST(ErrorNames, OutOfMemoryIsOneAndNoneHasNoName) {
  EXPECT_EQ(static_cast<int>(Error::OutOfMemory), 1);
  EXPECT_EQ(errorName(Error::None), "");
  EXPECT_EQ(errorByName("NoSuchErrorName"), Error::None);
  EXPECT_EQ(errorLogText(Error::DatabaseNotFound), "error.DatabaseNotFound");
}

TEST(ErrorNames, TheEngineOwnNamesFollowInTableOrder) {
  auto at = [](Error e) { return static_cast<int>(e); };
  // Only this pair must be adjacent. The checks below hold relative order alone, so enumerators
  // may still be added between those.
  EXPECT_EQ(at(Error::WebSocketHandshakeRejected), at(Error::WebSocketHandshakeTooLarge) + 1);
  EXPECT_LT(at(Error::UnexpectedCharacter), at(Error::WebSocketHandshakeTooLarge));
  EXPECT_LT(at(Error::MalformedRecorda), at(Error::MalformedRecord));
  EXPECT_LT(at(Error::TooManyProperties), at(Error::DocumentIdFormatUnsupported));
}

}  // namespace
}  // namespace ostrel
