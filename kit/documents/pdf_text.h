#pragma once
// The text of a PDF file as the engine reads it: one Markdown-like text with
// a title heading and headings from the outline (or page headings), and the
// UTF-8 byte offsets at which each page's text begins. The engine cuts
// sections at those headings and stores byte offsets into this text; the
// place window later asks for the same text through the same cache to turn
// an offset into a page, so the text is exact to the byte for an unchanged
// file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/host/include/ostreldb.h"

namespace ostrel::kit {

struct PDFPageMap {
  struct PageStart {
    std::int64_t byte = 0;  // UTF-8 offset in text
    std::int64_t page = 0;  // 0-based page index
    friend bool operator==(const PageStart&, const PageStart&) = default;
  };

  std::string text;
  std::vector<PageStart> pageStarts;  // ascending by byte

  // The page of a byte offset: the last start at or before it, else the
  // first page; none without page starts.
  std::optional<std::int64_t> page(std::int64_t byte) const;

  friend bool operator==(const PDFPageMap&, const PDFPageMap&) = default;
};

namespace PDFText {
// None when the file is not a PDF document or is locked.
std::optional<PDFPageMap> pageMap(const std::string& path);
std::optional<std::string> text(const std::string& path);
// Through a process-wide cache of 8 files keyed by path, size and
// modification time (nanoseconds); safe from any thread. None when the
// file's size or time cannot be read.
std::optional<PDFPageMap> cachedPageMap(const std::string& path);
// How many extractions the cache has run (for tests and benchmarks).
std::uint64_t cacheExtractions();
}  // namespace PDFText

}  // namespace ostrel::kit

// The extractor handed to the engine: a malloc'd copy of the text (one byte
// for an empty text) and its length, or null.
extern "C" char* pdfTextExtractor(const char* path, std::uint64_t* length);
