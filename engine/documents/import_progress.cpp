/*
 * Builds the texts that report an import and sends progress as a binary frame.
 * writeImportProgressFrame() assembles header, string value and text in one buffer before it
 * touches the sink, so running out of memory cannot leave half a frame written.
 */
#include "engine/documents/import_progress.h"

#include <fmt/format.h>

#include <new>

#include "engine/base/endian.h"

namespace ostrel {

std::string formatImportSummary(const ImportSummary& summary) {
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the values.
  return fmt::format(R"({{"total_records":{},"errors":{},"batches":{},"elapsed_ns":{}}})", summary.totalRecords,
                     summary.errors, summary.batches, summary.elapsedNanos);
}

std::string formatNameRefusal(Error error, std::uint64_t line, std::string_view field) {
  return fmt::format("{}: line {}, field {}", errorName(error), line, field);
}

std::string formatImportProgress(std::uint64_t records, std::uint64_t batches) {
  return fmt::format(R"({{"progress":true,"records":{},"batches":{}}})", records, batches);
}

std::string formatImportFailed(std::uint64_t errorCount) {
  return fmt::format("Import failed: {} record(s) were skipped", errorCount);
}

Result<void> writeImportProgressFrame(FrameSink& sink, const RequestId& requestId, std::uint64_t records,
                                      std::uint64_t batches) {
  std::string frame;
  try {
    std::string text = formatImportProgress(records, batches);
    // The 5 extra bytes are the tag and a four-byte big-endian length. For 10000 records and 1
    // batch the text has 45 bytes, so the header is given a body of 50.
    frame.resize(kOstrHeaderBytes + 5 + text.size());
    writeOstrHeader(frame.data(), kOstrValueFrame, requestId, 0, static_cast<std::uint32_t>(5 + text.size()));
    frame[kOstrHeaderBytes] = 5;  // string value tag
    storeBig(frame.data() + kOstrHeaderBytes + 1, static_cast<std::uint32_t>(text.size()));
    text.copy(frame.data() + kOstrHeaderBytes + 5, text.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (auto written = sink.writeAll(frame); !written) return written;
  return sink.flush();
}

}  // namespace ostrel
