#pragma once
// A document command: one JSON object that asks the document layer to do
// one thing (select a database; store, fetch, list or delete documents; run
// a CQL statement; register or test a property index; describe the server
// or the database). Commands arrive as the argument of the C document entry
// and as lines of the server's line protocol; both parse them here.
//
//   {"op": "store", "label": "Person", "entity": {...}}
//
// Member names are case-sensitive; members with other names are skipped; a
// JSON null counts as absent for every member but "op".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// The numbers are part of the command format: {"op":6} is ls.
enum class DocumentOp : std::uint8_t {
  use = 0,
  store = 1,
  store_many = 2,
  retrieve = 3,
  delete_ = 4,
  query = 5,
  ls = 6,
  register_index = 7,
  is_index_registered = 8,
  server_info = 9,
  database_info = 10,
};

// "use", "store", ... "database_info".
std::string_view documentOpName(DocumentOp op) noexcept;

struct DocumentCommand {
  DocumentOp op = DocumentOp::use;
  std::optional<std::string> database;      // use
  std::optional<Json> id;                   // store, retrieve, delete
  std::optional<std::string> label;         // store, store_many, ls, index ops
  std::optional<Json> entity;               // store
  std::optional<std::string> query;         // query: the CQL text
  std::optional<std::string> key;           // retrieve, store_many: the key member's name
  std::optional<Json> value;                // retrieve: the key value
  std::optional<std::string> elementType;   // index ops: "vertex" or "edge"
  std::optional<std::string> propertyKey;   // index ops
  std::optional<bool> allowBackfill;        // register_index
  std::optional<Json> entities;             // store_many

  DocumentCommand() = default;
  DocumentCommand(DocumentCommand&&) = default;
  DocumentCommand& operator=(DocumentCommand&&) = default;
  DocumentCommand(const DocumentCommand&) = default;
  DocumentCommand& operator=(const DocumentCommand&) = default;
  // Large values go without an allocation (releaseJson).
  ~DocumentCommand();
};

// Parses one command text. Errors, the first one met in text order:
// SyntaxError (malformed JSON, text after the object), UnexpectedEndOfInput
// (the text ends inside the object, the empty text included),
// UnexpectedToken (not an object; a string member, "allow_backfill" or "op"
// holding a value of the wrong kind), DuplicateField (a member given
// twice), MissingField (no "op"), InvalidEnumTag ("op" names no op and is
// no op number), NestingTooDeep (a value nested past kMaxJsonDepth),
// OutOfMemory.
Result<DocumentCommand> parseDocumentCommand(std::string_view text);

// The value of "op": a string or a number whose text is an op name or an op
// number (0 to 10, in decimal without sign, point or exponent; "-0" is
// none). `numberText` is the number's text as written when the value is a
// number. UnexpectedToken for any other kind of value, InvalidEnumTag for
// any other text.
Result<DocumentOp> parseDocumentOp(const Json& value, std::string_view numberText);

}  // namespace ostrel
