/*
 * Turns a cited place into content to show, in two stages. loadPlaceContent runs readPlace on the
 * global thread pool, which probes the path, reads the bytes and sorts them into PDF or text. The
 * resulting FileRead is then posted to the application object's thread, where finish builds the
 * PlaceContent and the callback runs. Failures travel as a kind rather than as an error: a
 * FileRead starts out unreadable and keeps that kind until a later step has succeeded.
 */
#include "app/models/place_content.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPdfDocument>
#include <QPointer>
#include <QStringDecoder>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ostrel::app {
namespace PlaceFiles {

Probe probe(const std::string& path) {
  struct stat info {};
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist there and it counts
  // as missing. Other errors, such as a denied permission, leave open whether the file exists and
  // give unreadable.
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? Probe::missing : Probe::unreadable;
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxBytes) return Probe::unreadable;
  return Probe::readable;
}

std::optional<std::string> readRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the checks below
  // are made on the opened file, so a swap after probe() changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    // Closes the descriptor on each return below, including the early failures.
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxBytes) return std::nullopt;
  std::string bytes;
  // The size was checked just above, which bounds this allocation. An empty file skips the loop
  // and yields an empty string, which callers must keep apart from nullopt.
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // shrank while read
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  // Grown while read: more than was checked is never read.
  char extra = 0;
  // With a checked size of 100 and 100 bytes filled, a 101st byte means the file grew, and a
  // cut-off copy would be wrong. A file that reports size 0 yet delivers data is refused the same
  // way.
  if (filled == static_cast<std::size_t>(info.st_size) && ::read(fd, &extra, 1) > 0) return std::nullopt;
  return bytes;
}

bool isPDF(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // tolower is undefined for negative values, so bytes above 0x7F must arrive as unsigned char.
  std::ranges::transform(tail, tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".pdf";
}

int pageIndex(const kit::PDFPageMap& map, std::int64_t start, std::int64_t end, int pageCount) {
  const auto contentStart = kit::SectionText::contentStart(map.text, start, end);
  const std::int64_t page = map.page(contentStart).value_or(0);
  // For 12 pages the range is 0 to 11, so a mapped page of 14 becomes 11. The inner max keeps the
  // upper bound at 0 for a count of 0, since clamp requires low <= high.
  return static_cast<int>(std::clamp<std::int64_t>(page, 0, std::max(pageCount - 1, 0)));
}

}  // namespace PlaceFiles

namespace {

bool validUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  // The decoder works lazily: converting its result to QString is what runs the decoding, so
  // hasError means nothing until this variable exists.
  const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !decoder.hasError();
}

// What the background read found, before the GUI thread opens a PDF.
struct FileRead {
  PlaceContent::Kind kind = PlaceContent::Kind::unreadable;
  std::string bytes;                   // pdf: the file; text: the file's text
  std::optional<kit::PDFPageMap> map;  // pdf only
};

FileRead readPlace(const kit::DocumentPlace& place) {
  FileRead read;
  switch (PlaceFiles::probe(place.path)) {
    case PlaceFiles::Probe::missing: read.kind = PlaceContent::Kind::missing; return read;
    case PlaceFiles::Probe::unreadable: return read;
    case PlaceFiles::Probe::readable: break;
  }
  auto bytes = PlaceFiles::readRegular(place.path);
  if (!bytes) return read;
  if (PlaceFiles::isPDF(place.path)) {
    read.map = kit::PDFText::cachedPageMap(place.path);
    // Without a cached page map the section cannot be tied to a page, so the PDF stays unreadable
    // although its bytes were read.
    if (!read.map) return read;
    read.kind = PlaceContent::Kind::pdf;
  } else {
    if (!validUtf8(*bytes)) return read;
    read.kind = PlaceContent::Kind::text;
  }
  read.bytes = std::move(*bytes);
  return read;
}

PlaceContent finish(const kit::DocumentPlace& place, FileRead read) {
  if (read.kind == PlaceContent::Kind::text) {
    PlaceContent content = PlaceContent::of(PlaceContent::Kind::text);
    // The place's offsets count into the UTF-8 bytes while QString counts UTF-16 units: "é" takes
    // two of the former and one of the latter.
    content.range = kit::SectionText::utf16Range(read.bytes, place.start, place.end);
    content.changed = !place.matches(read.bytes);
    content.text = QString::fromUtf8(read.bytes.data(), static_cast<qsizetype>(read.bytes.size()));
    return content;
  }
  if (read.kind != PlaceContent::Kind::pdf) return PlaceContent::of(read.kind);
  auto document = std::make_shared<QPdfDocument>();
  // The document reads from the buffer after load returns, so the buffer is its child and lives as
  // long as it does.
  auto* buffer = new QBuffer(document.get());
  buffer->setData(QByteArray(read.bytes.data(), static_cast<qsizetype>(read.bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  document->load(buffer);
  if (document->status() != QPdfDocument::Status::Ready || document->pageCount() <= 0)
    return PlaceContent::of(PlaceContent::Kind::unreadable);
  PlaceContent content = PlaceContent::of(PlaceContent::Kind::pdf);
  content.pageIndex = PlaceFiles::pageIndex(*read.map, place.start, place.end, document->pageCount());
  content.snippet = QString::fromStdString(
      kit::SectionText::firstLine(read.map->text, place.start, place.end, PlaceFiles::kSnippetLength));
  // Compared with the extracted text in the page map, not with the PDF's own bytes.
  content.changed = !place.matches(read.map->text);
  content.document = std::move(document);
  return content;
}

}  // namespace

void loadPlaceContent(kit::DocumentPlace place, bool remote, QObject* context,
                      std::function<void(PlaceContent)> done) {
  QPointer<QObject> guard(context);
  if (remote) {
    // Queued even though the answer is known, so the callback never runs inside this call, just as
    // with a local file.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done = std::move(done)] {
          if (guard) done(PlaceContent::of(PlaceContent::Kind::unreadable));
        },
        Qt::QueuedConnection);
    return;
  }
  QThreadPool::globalInstance()->start([guard, place = std::move(place), done = std::move(done)]() mutable {
    // Shared so that the non-mutable lambda below can still move the bytes out through the pointer
    // instead of copying them.
    auto read = std::make_shared<FileRead>(readPlace(place));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, place = std::move(place), read, done = std::move(done)] {
          if (guard) done(finish(place, std::move(*read)));
        },
        Qt::QueuedConnection);
  });
}

}  // namespace ostrel::app
