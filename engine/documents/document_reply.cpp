/*
 * Appends the replies of document commands to a caller's string. The ok form wraps a JSON value
 * and takes its partial text back when writing fails; the error form joins the error's name to the
 * text that documentErrorMessage picks for it.
 */
#include "engine/documents/document_reply.h"

#include "engine/storage/status_reply.h"

namespace ostrel {

Result<void> formatDocumentStatus(const Json& value, std::string& out) {
  // The string may already hold other text, so both failure paths cut it back to this length and
  // keep what was there before.
  const std::size_t start = out.size();
  try {
    out += R"({"status":"ok","message":)";
    if (auto written = writeJson(value, out); !written) {
      out.resize(start);
      return written;
    }
    out += "}\n";
    return {};
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return fail(Error::OutOfMemory);
  }
}

std::string_view documentErrorMessage(Error error) noexcept {
  switch (error) {
    case Error::ImplicitIndexBackfillRequired:
      return "ImplicitIndexBackfillRequired: document key index is missing on a populated database. Stop the "
             "server and run ostreldb-admin reindex-all or create-index before storing documents.";
    case Error::MissingDocumentLabel:
      return "Layout B document _id requires _label (the real vertex label).";
    case Error::IndexBackfillRequired:
      return "IndexBackfillRequired: database is populated. Stop the server and run ostreldb-admin create-index, "
             "or pass allow_backfill=true knowingly; the server will block during one backfill transaction.";
    default:
      return errorName(error);
  }
}

void formatDocumentError(Error error, std::string& out) {
  out += formatErrorCodeMessage(errorName(error), documentErrorMessage(error));
  out += '\n';
}

}  // namespace ostrel
