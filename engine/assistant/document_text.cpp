/*
 * Turns a requested path into UTF-8 text with its size, modification time and Light mark.
 * readDocumentText sends "memory:" names to the graph store and everything else through path
 * resolution, the folder check and the type check, before either the PDF extractor or a plain
 * read. Failures come back as an Error, and nothing is cached between calls. The path helpers are
 * shared with the folder listing, so both accept the same file types and words.
 */
#include "engine/assistant/document_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "engine/assistant/concept_index.h"
#include "engine/assistant/text_extractor.h"
#include "engine/assistant/memory_store.h"
#include "engine/base/utf8.h"

namespace ostrel {
namespace {

constexpr std::string_view kLightPrefix = "light\t";
constexpr std::string_view kMemoryPrefix = "memory:";

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `text` is folded, so `suffix` must already be lower case: "A.PDF" matches ".pdf", but
// nothing matches ".PDF".
bool endsWithFolded(std::string_view text, std::string_view suffix) noexcept {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lowerAscii(tail[i]) != suffix[i]) return false;
  }
  return true;
}

bool isPdfPath(std::string_view path) noexcept { return path.size() >= 5 && endsWithFolded(path, ".pdf"); }

// Strictly inside: the folder itself does not count. The separator test keeps "/docs" from
// claiming "/docs2/a.md", where the byte after the prefix is "2".
bool folderContains(std::string_view folder, std::string_view path) noexcept {
  if (folder.size() >= path.size() || !path.starts_with(folder)) return false;
  // The root folder ends in its own separator.
  return folder.ends_with('/') || path[folder.size()] == '/';
}

// The first chosen folder entry that contains `path`: whether it is Light.
std::optional<bool> containingFolder(const std::vector<std::string_view>& folders, std::string_view path) {
  // Order decides when folders nest. With "/a" before "light\t/a/b", the file "/a/b/c.md" matches
  // "/a" first and is not Light. Entries are resolved anew on every call, and one that no longer
  // resolves is passed over.
  for (std::string_view entry : folders) {
    const bool light = entry.starts_with(kLightPrefix);
    if (light) entry.remove_prefix(kLightPrefix.size());
    const auto folder = realPath(entry);
    if (folder && folderContains(*folder, path)) return light;
  }
  return std::nullopt;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct FreeDeleter {
  void operator()(char* buffer) const noexcept { std::free(buffer); }
};

// The name is tested against the document words before the graph is asked, so an ordinary note is
// refused without a query. `modified` and `light` keep their defaults, as a note has neither.
Result<DocumentContent> readMemoryDocument(const RagContext& rag, NoteToolContext& context, std::string_view path) {
  const std::string_view name = path.substr(kMemoryPrefix.size());
  if (!nameHasWord(rag.documentWords, name)) return fail(Error::NotAMemoryDocument);
  auto root = findRootByName(context, name);
  // Two layers: the outer result reports a failed lookup, the inner optional a note that does not
  // exist. The body below is unwrapped the same way.
  if (!root) return fail(root.error());
  if (!*root) return fail(Error::MemoryNoteNotFound);
  auto body = readMemoryBody(rag.brain, rag.brainDatabase, **root);
  if (!body) return fail(body.error());
  if (!*body) return fail(Error::MemoryNoteEmpty);
  if ((*body)->size() > kMemoryBodyLimit) return fail(Error::FileTooLarge);
  if (!isValidUtf8(**body)) return fail(Error::FileNotReadable);
  if ((*body)->find_first_not_of(" \t\r\n") == std::string::npos) return fail(Error::MemoryNoteEmpty);
  DocumentContent content;
  content.path = std::string(path);
  content.size = (*body)->size();
  content.text = std::move(**body);
  content.memoryName = std::string(name);
  return content;
}

Result<std::string> extractPdfText(const std::string& path) {
  const ostreldb_text_extractor extractor = textExtractor();
  if (extractor == nullptr) return fail(Error::UnsupportedFileType);
  std::uint64_t length = 0;
  // The extractor hands over a buffer that must be released with free, hence the deleter.
  std::unique_ptr<char, FreeDeleter> buffer(extractor(path.c_str(), &length));
  if (!buffer) return fail(Error::FileNotReadable);
  if (length > kPdfTextLimit) return fail(Error::FileTooLarge);
  // Built from the reported length, not up to a terminator, so a NUL byte inside the text does not
  // cut it short.
  std::string text(buffer.get(), static_cast<std::size_t>(length));
  if (!isValidUtf8(text)) return fail(Error::FileNotReadable);
  return text;
}

// The whole file behind an open descriptor, shorter than the limit.
Result<std::string> readPlainText(int fd) {
  std::string text;
  char block[65536];
  while (true) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      // A signal arrived before any data; nothing was consumed, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(Error::FileNotReadable);
    }
    if (got == 0) return text;
    text.append(block, static_cast<std::size_t>(got));
    // Tested after every block, so a file that grows while being read is still stopped. 2,097,151
    // bytes pass and 2,097,152 fail, while the PDF and memory limits accept their exact value.
    if (text.size() >= kPlainTextLimit) return fail(Error::FileTooLarge);
  }
}

}  // namespace

std::optional<std::string> realPath(std::string_view path) {
  const std::string given(path);
  // realpath stops at the first NUL, so "/a/b.md\0x" would resolve as "/a/b.md", a different path
  // from the one given.
  if (given.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(given.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  std::string result(resolved.get());
  if (result.size() > kRealPathLimit) return std::nullopt;
  return result;
}

bool isInChosenFolder(const std::vector<std::string_view>& folders, std::string_view path) {
  return containingFolder(folders, path).has_value();
}

bool isSupportedDocumentPath(std::string_view path) {
  for (std::string_view suffix : {".md", ".markdown", ".txt", ".rst", ".org", ".adoc", ".tex"}) {
    if (path.size() > suffix.size() && endsWithFolded(path, suffix)) return true;
  }
  // Here ".pdf" depends on the registered extractor, so the answer for the same path can change
  // once one is registered.
  return path.size() > 4 && endsWithFolded(path, ".pdf") && textExtractor() != nullptr;
}

// For "My-Notes_2024" the pieces are "My", "Notes" and "2024", so the word "notes" matches but
// "note" does not.
bool nameHasWord(const std::vector<std::string_view>& words, std::string_view name) {
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto end = std::min(name.find_first_of("_-. ", at), name.size());
    const auto piece = name.substr(at, end - at);
    for (std::string_view word : words) {
      // With equal sizes the suffix test becomes a full comparison. Empty pieces, as between two
      // separators, are excluded so that an empty word cannot match them.
      if (piece.size() == word.size() && !piece.empty() && endsWithFolded(piece, [&] {
            std::string lower(word);
            for (char& c : lower) c = lowerAscii(c);
            return lower;
          }())) {
        return true;
      }
    }
    // Steps over the separator. After the last piece `at` becomes size + 1, which ends the loop; a
    // trailing separator yields one more, empty piece.
    at = end + 1;
  }
  return false;
}

Result<DocumentContent> readDocumentText(const RagContext& rag, NoteToolContext& context, std::string_view path) {
  if (path.starts_with(kMemoryPrefix)) return readMemoryDocument(rag, context, path);

  // A relative path names a file of a chosen folder, the first that has it;
  // never one of the host's working directory.
  std::optional<std::string> resolved;
  if (path.starts_with('/')) {
    resolved = realPath(path);
  } else {
    for (std::string_view entry : rag.folders) {
      if (entry.starts_with(kLightPrefix)) entry.remove_prefix(kLightPrefix.size());
      std::string joined(entry);
      if (!joined.ends_with('/')) joined += '/';
      joined += path;
      // A candidate such as "../x.md" that leaves the chosen folders is dropped and the next
      // folder tried. If none fits, the answer is FileNotFound, whereas an absolute path outside
      // gives NotInAChosenFolder.
      if (auto real = realPath(joined); real && isInChosenFolder(rag.folders, *real)) {
        resolved = std::move(real);
        break;
      }
    }
  }
  if (!resolved) return fail(Error::FileNotFound);
  const std::string& real = *resolved;
  if (!isInChosenFolder(rag.folders, real)) return fail(Error::NotInAChosenFolder);
  struct stat status {};
  if (::stat(real.c_str(), &status) != 0) return fail(Error::FileNotFound);
  if (!S_ISREG(status.st_mode)) return fail(Error::NotAFile);
  // Judged on the resolved path: a link "a.txt" that points to "b.bin" is refused.
  if (!isSupportedDocumentPath(real)) return fail(Error::UnsupportedFileType);

  DocumentContent content;
  content.isPdf = isPdfPath(real);
  if (content.isPdf) {
    auto text = extractPdfText(real);
    if (!text) return fail(text.error());
    content.text = std::move(*text);
    // Refreshes the status after extraction. The size reported for a PDF is that of the file, not
    // of its extracted text.
    if (::stat(real.c_str(), &status) != 0) return fail(Error::FileNotFound);
  } else {
    // The real path holds no link, so O_NOFOLLOW refuses one swapped in
    // since; the opened file is checked again through its descriptor.
    const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(Error::FileNotReadable);
    FileCloser closer{fd};
    if (::fstat(fd, &status) != 0) return fail(Error::FileNotFound);
    // O_NONBLOCK kept the open from waiting on a FIFO; such a file is turned away here, before the
    // first read.
    if (!S_ISREG(status.st_mode)) return fail(Error::NotAFile);
    // The descriptor's /proc link names the file that was actually opened, wherever it lies now,
    // so the folder check no longer depends on the earlier path lookup.
    const auto opened = realPath(fmt::format("/proc/self/fd/{}", fd));
    if (!opened || !isInChosenFolder(rag.folders, *opened)) return fail(Error::NotInAChosenFolder);
    auto text = readPlainText(fd);
    if (!text) return fail(text.error());
    // Every tool answer carries the text as JSON: it must be UTF-8.
    if (!isValidUtf8(*text)) return fail(Error::FileNotReadable);
    content.text = std::move(*text);
    // Taken again after the read, so size and time include a change made while the text was being
    // read.
    if (::fstat(fd, &status) != 0) return fail(Error::FileNotFound);
  }
  content.path = real;
  content.size = static_cast<std::uint64_t>(status.st_size);
  content.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  content.light = containingFolder(rag.folders, real).value_or(false);
  return content;
}

}  // namespace ostrel
