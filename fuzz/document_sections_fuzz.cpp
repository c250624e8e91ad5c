// Fuzz target: the Markdown sectioner and the section report checks on
// arbitrary bytes. The first byte
// says how many times the rest is repeated (1 to 8), so that inputs within
// the fuzzer's length limit still reach the part limit. The sections must
// cover the text in order without an empty one, no part may exceed the part
// limit, titles stay within their limit, and the same bytes give the same
// sections. Every section is then checked against a fixed report, and
// when the input is a JSON object, that object against the first section:
// each check ends with a report or one of the fixed reasons.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/assistant/markdown_sectioner.h"
#include "engine/assistant/section_reports.h"
#include "engine/documents/document_json.h"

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

  const bool light = (data[0] & 0x80) != 0;
  const Json fixed = {{"summary", "s"}, {"concepts", {"c"}}, {"questions", {"a", "b"}}};
  for (const auto& section : sections) {
    const auto bytes = std::string_view(text).substr(section.start, section.end - section.start);
    const auto result = validateSectionReport(fixed, bytes, light);
    check(result.index() == 0 || !std::get<1>(result).empty());
  }
  if (auto report = readJson(piece); report && report->is_object()) {
    const auto first = sections.empty() ? std::string_view() : std::string_view(text).substr(0, sections[0].end);
    const auto result = validateSectionReport(*report, first, light);
    if (result.index() == 0) {
      const auto& accepted = std::get<0>(result);
      check(!accepted.summary.empty() && accepted.summary.size() <= 300);
      check(accepted.facts.size() <= 8 && accepted.questions.size() <= 6);
    }
  }
  return 0;
}
