#pragma once
// Carries out document commands (document_command.h) on a database
// selection and writes their replies (document_reply.h). The C document
// entry gives each call a fresh selection; a line-protocol connection keeps
// one, so that "use" changes the database of the commands that follow it.
//
// Every op but use and server_info needs a selected database
// (NoDatabaseSelected). Replies, by op:
//   use                  "Database switched"
//   store                the document's id (layout A an integer, layout B
//                        {"_label","_id"})
//   store_many           the ids in item order
//   retrieve             the document with its children inline (by "id"),
//                        or the document holding "key" = "value" (null when
//                        none does)
//   delete               "Vertex deleted"
//   query                a CQL statement's result: GET the document found
//                        (children inline WITH CHILDREN, else references),
//                        UPSERT {}
//   ls                   every document (of "label"), children as references
//   register_index       "Index registered"
//   is_index_registered  true or false
//   server_info          {"version","features"}
//   database_info        {"database","id_format"}
// A failed command writes nothing and returns its error; nothing of it stays
// in the database.
//
// Thread safety: runs on its caller's thread; commands on one or several
// databases may run at once. Writes take the service's lock exclusively,
// retrieve shared; ls, is_index_registered and CQL GET rely on their read
// transaction alone.

#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/document_command.h"
#include "engine/documents/document_json.h"
#include "engine/storage/registry.h"
#include "engine/storage/service.h"

namespace ostrel {

// Parses the command text and runs it; appends the ok reply to `reply`.
Result<void> executeDocumentCommand(std::string_view text, DatabaseSelection& selection, std::string& reply,
                                    const Clock& clock = systemClock());

// Runs a command that is already parsed (it may be changed while it runs).
Result<void> executeDocumentCommand(DocumentCommand& command, DatabaseSelection& selection, std::string& reply,
                                    const Clock& clock = systemClock());

// The whole reply line of one command: its ok reply or its error reply.
// For the line protocol. Throws std::bad_alloc.
std::string runDocumentCommand(std::string_view text, DatabaseSelection& selection);

// Runs one CQL statement on the service: the value a query command replies
// with. EmptyQuery, SyntaxError, InvalidJson (UPSERT of text that is not
// JSON), VertexNotFound (GET finding nothing), and the errors of the store
// and the read. The lexer's token trace goes to the trace sink when one is
// set (cql_lexer.h).
Result<Json> runCqlStatement(Service& service, std::string_view query, const Clock& clock = systemClock());

}  // namespace ostrel
