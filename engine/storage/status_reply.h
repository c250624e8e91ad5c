#pragma once
// The JSON status replies that administration, document and session
// commands answer with. Keys stand in the orders shown, with no blanks and no
// final line break:
//   {"status":"ok","result":<result>}          result inserted as JSON text
//   {"status":"ok","message":"<message>"}
//   {"status":"error","message":"<message>"}
//   {"status":"error","code":"<code>","message":"<message>"}
// Document commands answer one line each, ended by one line feed:
//   {"status":"ok","message":<JSON value>}
//   {"status":"ok","message":[<unsigned>,...]}
//   {"status":"ok","message":null}
//   {"status":"error","code":"<code>","message":"<message>"}

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

std::string formatOkResult(std::string_view resultJson);
std::string formatOkMessage(std::string_view message);
std::string formatErrorMessage(std::string_view message);
std::string formatErrorCodeMessage(std::string_view code, std::string_view message);

// Document replies, appended to `out` with their line feed; the caller
// writes them out.
void formatDocumentStatus(std::string& out, std::string_view valueJson);
void formatDocumentStatus(std::string& out, std::span<const std::uint64_t> numbers);
void formatDocumentStatus(std::string& out);  // message null
void formatDocumentError(std::string& out, std::string_view code, std::string_view message);

// Appends text as the contents of a JSON string: quotation mark and reverse
// solidus escaped, bytes below 0x20 as \n, \r, \t or \u00XX, every other
// byte unchanged.
void appendJsonStringContents(std::string& out, std::string_view text);

}  // namespace ostrel
