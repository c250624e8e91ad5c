#pragma once
// The document tools read only what the user offered: files inside one of
// the chosen folders (an entry "light\t<path>" is a Light folder, any other
// entry the path of a Full folder) and memory nodes whose names mark them as
// documents ("memory:<name>").
//
// A file is opened without following a final link, and the opened file
// itself is checked (a regular file whose real path still lies in a chosen
// folder) before a byte is read from it, so a link swapped in after the
// path checks cannot lead outside the folders.
//
// Thread safety: runs on the caller's thread; calls the host's text
// extractor on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"

namespace ostrel {

inline constexpr std::size_t kRealPathLimit = 1024;
inline constexpr std::size_t kPlainTextLimit = 2u << 20;  // a plain file must be shorter
inline constexpr std::size_t kPdfTextLimit = 12u << 20;
inline constexpr std::size_t kMemoryBodyLimit = 2u << 20;

struct DocumentContent {
  std::string path;  // real path, or "memory:<name>"
  std::string text;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970
  std::string memoryName;
  bool light = false;
  bool isPdf = false;
};

// The absolute path with every link, "." and ".." resolved; none when it
// cannot be resolved or is longer than kRealPathLimit.
std::optional<std::string> realPath(std::string_view path);

// True when `path` (a real path) lies strictly inside one of the folders.
// A folder "/" contains every other absolute path.
bool isInChosenFolder(const std::vector<std::string_view>& folders, std::string_view path);

// ".md", ".markdown", ".txt", ".rst", ".org", ".adoc", ".tex", and ".pdf"
// while a text extractor is registered; at least one byte before it.
bool isSupportedDocumentPath(std::string_view path);

// The name split at "_", "-", "." and " " has a piece equal to one of the
// words (ASCII case ignored).
bool nameHasWord(const std::vector<std::string_view>& words, std::string_view name);

// A relative path is read in the chosen folders (the first one holding
// it), never in the working directory.
// Fails with FileNotFound, NotInAChosenFolder, NotAFile,
// UnsupportedFileType, FileTooLarge, FileNotReadable, NotAMemoryDocument,
// MemoryNoteNotFound, MemoryNoteEmpty, OutOfMemory or GraphError (the
// context's lastGremlinError then says why).
Result<DocumentContent> readDocumentText(const RagContext& rag, NoteToolContext& context, std::string_view path);

}  // namespace ostrel
