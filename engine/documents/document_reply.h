#pragma once
// The replies of document commands: one JSON status object without white
// space, ended by one line feed (which ends the line on the line protocol).
//   {"status":"ok","message":<JSON value>}\n
//   {"status":"error","code":"<error name>","message":"<text>"}\n

#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// Appends the ok reply carrying the value. Fails only with OutOfMemory.
Result<void> formatDocumentStatus(const Json& value, std::string& out);

// Appends the error reply for the error: code is its name, message the
// name too, except for three errors whose message tells the operator what
// to do (ImplicitIndexBackfillRequired, MissingDocumentLabel,
// IndexBackfillRequired). Throws std::bad_alloc.
void formatDocumentError(Error error, std::string& out);

// The message an error reply carries.
std::string_view documentErrorMessage(Error error) noexcept;

}  // namespace ostrel
