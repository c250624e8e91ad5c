/*
 * Runs one import command from opening the database to the text of its status reply. The request
 * picks one of three loaders, which share a LoaderOptions pointing at the opened service; CSV also
 * needs a plan read from its header before rows load. Each loader's outcome goes through
 * `finished`, which empties the log after a load without errors and lets replyFor word the reply.
 * Refusals and load failures are thus ordinary Results holding an error text, and only exhausted
 * memory fails the call.
 */
#include "engine/documents/file_import.h"

#include <fmt/format.h>

#include <new>

#include "engine/base/log.h"
#include "engine/documents/apoc_loader.h"
#include "engine/documents/csv_loader.h"
#include "engine/documents/graphson_loader.h"
#include "engine/storage/status_reply.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "server_admin";

std::string replyFor(const Result<ImportSummary>& outcome) {
  if (!outcome) return formatErrorMessage(errorName(outcome.error()));
  if (outcome->errors > 0) {
    logError(kScope, "import_file: {} records failed", outcome->errors);
    const NameRefusal& refused = outcome->firstNameRefusal;
    if (refused.line == 0) return formatErrorMessage(formatImportFailed(outcome->errors));
    // A record passed over for an empty name says which, and where.
    const std::string detail = formatNameRefusal(refused.error, refused.line, refused.field);
    logError(kScope, "import_file: {}", detail);
    std::string reply = formatErrorCodeMessage(errorName(refused.error), formatImportFailed(outcome->errors));
    // The formatted reply is a complete object; its closing brace comes off so that two members
    // can follow, and the last append restores it. The detail quotes the field name, hence the
    // escaping.
    reply.pop_back();
    reply += fmt::format(R"(,"line":{},"detail":")", refused.line);
    appendJsonStringContents(reply, detail);
    reply += "\"}";
    return reply;
  }
  return formatOkResult(formatImportSummary(*outcome));
}

}  // namespace

Result<std::string> runFileImport(Registry& registry, const FileImportRequest& request,
                                  const ImportProgressReporter& progress, const Clock& clock) {
  try {
    // The open comes before the argument checks, so a request refused below has already opened its
    // database.
    auto service = registry.openService(request.databaseName);
    if (!service) {
      logError(kScope, "import_file: failed to open database '{}': {}", request.databaseName,
               errorLogText(service.error()));
      return formatErrorMessage("Failed to open database");
    }
    // A batch of 0 records could never be committed.
    std::uint64_t batchSize = request.batchSize.value_or(kDefaultImportBatchSize);
    if (batchSize == 0) return formatErrorMessage(errorName(Error::InvalidNumber));

    LoaderOptions options;
    options.store = &(*service)->graph();
    options.service = service->get();
    options.clock = &clock;
    options.batchSize = batchSize;
    options.progress = progress;
    const std::string file(request.file);

    // A completed load empties the write-ahead log (Service::emptyLog).
    auto finished = [&](const Result<ImportSummary>& outcome) {
      // A load with skipped records leaves the log as it is. A failure to empty it is only logged,
      // because the records are loaded by then.
      if (outcome && outcome->errors == 0) {
        if (auto emptied = (*service)->emptyLog(); !emptied) {
          logWarning(kScope, "import_file: the write-ahead log of '{}' was not emptied after the load: {}",
                     request.databaseName, errorLogText(emptied.error()));
        }
      }
      return replyFor(outcome);
    };
    if (request.importType == "graphson") return finished(loadGraphson(options, file));
    if (request.importType == "apoc") return finished(loadApoc(options, file));
    if (request.importType != "csv") return formatErrorMessage("unknown import_type; use csv, graphson, or apoc");

    options.bufferSize = kCsvImportBufferBytes;
    options.progressInterval = kCsvImportProgressInterval;
    if (!request.label) return formatErrorMessage("csv import requires label");
    if (request.label->empty()) return formatErrorMessage("csv import label must not be empty");
    if (!request.entityType) return formatErrorMessage("csv import requires entity_type");
    // The match is exact: "edge" selects edges, and any other value loads vertices.
    CsvEntityKind kind = *request.entityType == "edge" ? CsvEntityKind::edges : CsvEntityKind::vertices;
    auto plan = readCsvHeader(file, *request.label, kind, csvDelimiter(request.delimiter));
    if (!plan) return formatErrorMessage(errorName(plan.error()));
    return finished(importCsv(options, file, *plan));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
