#pragma once
// Cuts a Markdown document into the sections an assistant reads one at a
// time: at its headings (never inside a code fence), long sections into
// parts of at most kSectionPartLimit bytes, tiny pieces folded into the
// section before them, and every section given a short title.
//
// The result is a contract: notes and Section vertices point into the text
// by these offsets and by a section's position in the list, so the same
// bytes always give the same sections. A non-empty result covers the whole
// text, in order, without gaps or overlaps, and no section is empty, even
// for text that is not UTF-8.
//
// Thread safety: pure function.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr std::size_t kSectionPartLimit = 6000;
inline constexpr std::size_t kSectionBreakThreshold = 2000;
inline constexpr std::size_t kSectionMergeLimit = 119;
inline constexpr std::size_t kSectionTitleLimit = 80;

struct MarkdownSection {
  std::uint64_t start = 0;  // byte offset of the first byte
  std::uint64_t end = 0;    // byte offset just past the last byte
  std::string title;        // at most kSectionTitleLimit bytes

  bool operator==(const MarkdownSection&) const = default;
};

// The sections of `text`; none for a text of nothing but blanks, tabs,
// carriage returns and line feeds. The parts after the first of a section
// without a heading (a PDF's text, a plain text) are titled
// "<documentTitle> (part N)"; without a document title they take their
// first line.
std::vector<MarkdownSection> splitMarkdownSections(std::string_view text, std::string_view documentTitle = {});

// "<title> (part <number>)".
std::string partTitle(std::string_view title, std::uint64_t number);

}  // namespace ostrel
