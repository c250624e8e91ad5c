#include "engine/assistant/markdown_sectioner.h"

#include <fmt/format.h>

#include "engine/assistant/gremlin_literals.h"

namespace ostrel {
namespace {

bool isBlankText(std::string_view text) noexcept {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view trim(std::string_view text, std::string_view set) noexcept {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

bool isFenceLine(std::string_view line) noexcept {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const auto rest = line.substr(first);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// The heading's title, or nothing when the line is not a heading: 1 to 6
// "#" from the line's first byte, then a blank.
bool headingTitle(std::string_view line, std::string_view& title) noexcept {
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  if (level < 1 || level > 6 || level >= line.size() || line[level] != ' ') return false;
  title = trim(line.substr(level), " \t#");
  return true;
}

struct Piece {
  std::size_t start;
  std::size_t end;
  std::string title;
};

// Pass 1: the text cut at its headings.
std::vector<Piece> outline(std::string_view text) {
  std::vector<Piece> sections;
  bool inFence = false;
  std::size_t sectionStart = 0;
  std::string_view sectionTitle;
  std::size_t lineStart = 0;
  while (true) {
    const auto lineEnd = text.find('\n', lineStart);
    const auto line = text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                 : lineEnd - lineStart);
    std::string_view title;
    if (isFenceLine(line)) {
      inFence = !inFence;
    } else if (!inFence && headingTitle(line, title)) {
      if (lineStart > sectionStart && !isBlankText(text.substr(sectionStart, lineStart - sectionStart))) {
        sections.push_back({sectionStart, lineStart, std::string(sectionTitle)});
        sectionStart = lineStart;
      }
      sectionTitle = title;
    }
    if (lineEnd == std::string_view::npos) break;
    lineStart = lineEnd + 1;
  }
  if (text.size() > sectionStart && !isBlankText(text.substr(sectionStart))) {
    sections.push_back({sectionStart, text.size(), std::string(sectionTitle)});
  }
  return sections;
}

// Where the part beginning at `start` ends, for a remainder longer than the
// part limit. Always past `start`.
std::size_t partCut(std::string_view text, std::size_t start) noexcept {
  std::size_t cut = start + kSectionPartLimit;
  while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A run of continuation bytes as long as a part is not UTF-8; cut it at
  // the byte limit so that the part is never empty.
  if (cut == start) cut = start + kSectionPartLimit;
  const auto part = text.substr(start, cut - start);
  // The last blank line decides when there is one; else the last line end.
  const auto blank = part.size() >= 2 ? part.rfind("\n\n", part.size() - 2) : std::string_view::npos;
  if (blank != std::string_view::npos) {
    return blank > kSectionBreakThreshold ? start + blank + 2 : cut;
  }
  const auto lineEnd = part.rfind('\n');
  if (lineEnd != std::string_view::npos && lineEnd > kSectionBreakThreshold) return start + lineEnd + 1;
  return cut;
}

}  // namespace

std::string partTitle(std::string_view title, std::uint64_t number) {
  return fmt::format("{} (part {})", title, number);
}

std::vector<MarkdownSection> splitMarkdownSections(std::string_view text, std::string_view documentTitle) {
  // Pass 2: long sections cut into parts; the parts of a section without a
  // heading are parts of the document's title.
  std::vector<Piece> parts;
  for (auto& section : outline(text)) {
    std::size_t start = section.start;
    const std::string_view named = section.title.empty() ? documentTitle : std::string_view(section.title);
    for (std::uint64_t number = 1;; ++number) {
      const bool last = section.end - start <= kSectionPartLimit;
      const std::size_t end = last ? section.end : partCut(text, start);
      parts.push_back({start, end,
                       number == 1 ? section.title : (named.empty() ? std::string() : partTitle(named, number))});
      if (last) break;
      start = end;
    }
  }

  // Pass 3: tiny pieces folded into the entry before them.
  std::vector<MarkdownSection> result;
  result.reserve(parts.size());
  for (auto& part : parts) {
    if (!result.empty() && part.end - part.start <= kSectionMergeLimit &&
        part.end - result.back().start <= kSectionPartLimit) {
      result.back().end = part.end;
      continue;
    }
    result.push_back({part.start, part.end, std::move(part.title)});
  }

  // Pass 4: a section without a title takes its first line with content.
  for (auto& section : result) {
    if (section.title.empty()) {
      auto body = text.substr(section.start, section.end - section.start);
      while (!body.empty()) {
        const auto lineEnd = body.find('\n');
        const auto line = trim(body.substr(0, lineEnd), "\t\r #");
        if (!line.empty()) {
          section.title = line;
          break;
        }
        if (lineEnd == std::string_view::npos) break;
        body.remove_prefix(lineEnd + 1);
      }
    }
    section.title.resize(truncateUtf8(section.title, kSectionTitleLimit).size());
  }
  return result;
}

}  // namespace ostrel
