// Fuzz target: the Markdown sectioner on arbitrary bytes. The first byte
// says how many times the rest is repeated (1 to 8), so that inputs within
// the fuzzer's length limit still reach the part limit. The sections must
// cover the text in order without an empty one, no part may exceed the part
// limit, titles stay within their limit, and the same bytes give the same
// sections.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/assistant/markdown_sectioner.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  if (size == 0) return 0;
  const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  for (int i = 0; i <= data[0] % 8; ++i) text += piece;

  const auto sections = splitMarkdownSections(text);
  std::uint64_t at = 0;
  for (const auto& section : sections) {
    check(section.start == at);
    check(section.end > section.start);
    check(section.end - section.start <= kSectionPartLimit);
    check(section.title.size() <= kSectionTitleLimit);
    at = section.end;
  }
  check(sections.empty() ? text.find_first_not_of(" \t\r\n") == std::string::npos : at == text.size());
  check(splitMarkdownSections(text) == sections);
  return 0;
}
