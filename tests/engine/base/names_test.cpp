#include "engine/base/names.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(NameCheck, LimitsAndEncoding) {
  struct Case { std::string name; Error error; };
  const Case kCases[] = {
      {"person", Error::None},
      {"", Error::None},
      // 125 four-byte characters are 500 bytes and allowed; one byte more is not.
      {[] { std::string s; for (int i = 0; i < 125; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), Error::None},
      {[] { std::string s; for (int i = 0; i < 125; ++i) s += "\xf0\x9f\x98\x80"; return s + "a"; }(), Error::NameTooLong},
      {std::string(128, 'x'), Error::None},
      {std::string(129, 'x'), Error::NameTooLong},
      // 128 two-byte characters are 256 bytes and allowed; 129 are not.
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xc3\xa9"; return s; }(), Error::None},
      {[] { std::string s; for (int i = 0; i < 129; ++i) s += "\xc3\xa9"; return s; }(), Error::NameTooLong},
      {"\xff", Error::InvalidUtf8Name},
      {"\xc0\xaf", Error::InvalidUtf8Name},      // overlong
      {"\xed\xa0\x80", Error::InvalidUtf8Name},  // surrogate
      {"\xe2\x82", Error::InvalidUtf8Name},      // cut short
      {"\xf4\x90\x80\x80", Error::InvalidUtf8Name},  // past U+10FFFF
      {"\xf0\x9f\x98\x80", Error::None},
  };
  for (const auto& c : kCases) {
    auto checked = checkName(c.name);
    EXPECT_EQ(checked ? Error::None : checked.error(), c.error) << "size " << c.name.size();
  }
}

}  // namespace
}  // namespace ostrel
