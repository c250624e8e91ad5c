#pragma once
// What a cited place resolves to: a page of a PDF with the line to find on
// it, a text file with the section's range, a file that is gone, or one that
// cannot be shown.
//
// Only regular files (after following links) of at most 64 MiB are read; a
// device, a FIFO, a folder or a larger file is unreadable, and nothing is
// read for a remote target (its paths name files on another computer). The
// file is read off the GUI thread; the PDF document shown is made on the
// GUI thread from the very bytes that were checked.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kit/documents/document_place.h"
#include "kit/documents/pdf_text.h"

class QPdfDocument;

namespace ostrel::app {

struct PlaceContent {
  enum class Kind { pdf, text, missing, unreadable };
  Kind kind = Kind::missing;
  // pdf
  std::shared_ptr<QPdfDocument> document;
  int pageIndex = 0;
  QString snippet;  // the section's first line, at most 60 characters
  // text
  QString text;
  std::optional<kit::Utf16Range> range;  // none when the offsets do not fit
  // pdf and text: the file's text is not the one that was read
  bool changed = false;

  static PlaceContent of(Kind kind) {
    PlaceContent content;
    content.kind = kind;
    return content;
  }
};

namespace PlaceFiles {
inline constexpr std::int64_t kMaxBytes = std::int64_t{64} << 20;
inline constexpr std::int64_t kSnippetLength = 60;

enum class Probe { missing, readable, unreadable };
// What the path names: nothing (also a dangling link), a regular file of at
// most kMaxBytes, or anything else.
Probe probe(const std::string& path);
// The bytes of a regular file of at most kMaxBytes, checked on the opened
// file itself; none otherwise. Never blocks on a FIFO or a device.
std::optional<std::string> readRegular(const std::string& path);
// Whether the path ends in ".pdf", any case.
bool isPDF(const std::string& path);
// The page shown for a section: the map's page of the section's content,
// kept inside 0 .. pageCount - 1.
int pageIndex(const kit::PDFPageMap& map, std::int64_t start, std::int64_t end, int pageCount);
}  // namespace PlaceFiles

// Resolves `place` and calls `done` on the GUI thread while `context` lives.
// With `remote` the result is unreadable at once and nothing is read.
void loadPlaceContent(kit::DocumentPlace place, bool remote, QObject* context,
                      std::function<void(PlaceContent)> done);

}  // namespace ostrel::app
