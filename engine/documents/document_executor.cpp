/*
 * Carries out document commands and CQL statements on the selected database and writes the reply
 * text. runDocumentCommand has the text parsed, an Executor runs the command and yields a JSON
 * value, and that value or the error is formatted into the reply. Handlers that touch a database
 * call selectService first, since it fills the service_ that graph() dereferences; use and
 * serverInfo do without it. The query op goes through runCqlStatement, which picks GET or UPSERT
 * by the first token. Failures travel as Result values, and a std::bad_alloc thrown while a
 * command runs becomes OutOfMemory.
 */
#include "engine/documents/document_executor.h"

#include <charconv>
#include <memory>
#include <new>

#include "engine/documents/cql_lexer.h"
#include "engine/documents/document_id.h"
#include "engine/documents/document_readback.h"
#include "engine/documents/document_reply.h"
#include "engine/documents/document_store.h"

namespace ostrel {
namespace {

// Reported by server_info in this order, whichever database is selected.
constexpr std::string_view kServerFeatures[] = {
    "register_index_backfill",      "register_index_optin_backfill", "is_index_registered",
    "index_numeric_normalized",     "traversal_cancel_on_disconnect", "store_many",
    "document_label_counter_id",    "database_info",
};

std::string_view trimStatement(std::string_view text) noexcept {
  // The length is given because the set ends in a zero byte, which a view built from the bare
  // literal would leave out.
  constexpr std::string_view kTrimmed(" \n\r\t\0", 5);
  const std::size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  // For "  GET x \n" the first kept byte is at 2 and the last at 6, so 6 - 2 + 1 = 5 bytes remain:
  // "GET x".
  return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// Relies on the order of CqlTag: identifier and every tag declared before it pass as names. Moving
// a tag across identifier changes what GET accepts as a name or key.
bool isNameToken(const CqlToken& token) noexcept { return token.tag <= CqlTag::identifier; }

// A GET value: a string literal, or a number read as a signed 64-bit
// integer when it is one and as a float otherwise.
Result<PropertyValue> cqlValue(const CqlToken& token) {
  if (token.tag == CqlTag::string_literal) return PropertyValue::string(token.text);
  if (token.tag != CqlTag::number_literal) return fail(Error::SyntaxError);
  const char* begin = token.text.data();
  const char* end = begin + token.text.size();
  std::int64_t integer = 0;
  // The whole text must be consumed: "42" becomes an integer, while "12.5" stops at the point and
  // goes on to the float reading. So does 9223372036854775808, one past the largest signed 64-bit
  // value.
  if (auto [stop, code] = std::from_chars(begin, end, integer); code == std::errc() && stop == end) {
    return PropertyValue::integer(integer);
  }
  double real = 0;
  if (auto [stop, code] = std::from_chars(begin, end, real); code == std::errc() && stop == end) {
    return PropertyValue::floatValue(real);
  }
  return fail(Error::SyntaxError);
}

// GET <name> WHERE <key> = <value> [WITH CHILDREN], read in a read
// transaction: a lookup never needs to block the database's writers.
Result<Json> runGet(Service& service, CqlLexer& lexer) {
  if (!isNameToken(lexer.nextToken())) return fail(Error::SyntaxError);  // the name is not used
  if (lexer.nextToken().tag != CqlTag::where) return fail(Error::SyntaxError);
  const CqlToken key = lexer.nextToken();
  if (!isNameToken(key)) return fail(Error::SyntaxError);
  if (lexer.nextToken().tag != CqlTag::equals) return fail(Error::SyntaxError);
  auto value = cqlValue(lexer.nextToken());
  if (!value) return fail(value.error());
  bool withChildren = false;
  // The clause is optional: another token here leaves withChildren false, but after WITH only
  // CHILDREN is accepted.
  if (lexer.nextToken().tag == CqlTag::with) {
    if (lexer.nextToken().tag != CqlTag::children) return fail(Error::SyntaxError);
    withChildren = true;
  }

  GraphStore& store = service.graph();
  // Opened once the statement has been read, so a syntax error costs no transaction. The lookup
  // and the reader share it, and it is declared before the reader so that it outlives it.
  auto txn = store.beginReadTxn();
  if (!txn) return fail(txn.error());
  auto found = store.findVertexByKey(*txn, key.text, *value);
  if (!found) return fail(found.error());
  // The outer result carries a store error, the inner one whether a vertex matched. No match is an
  // error here, whereas the retrieve op answers a key without a match with null.
  if (!*found) return fail(Error::VertexNotFound);
  DocumentReader reader(store, *txn);
  return reader.readDocumentObject(**found, withChildren);
}

// Stores the JSON document that follows the keyword. afterKeyword is an offset into statement, so
// both must come from the same trimmed text. The reply is an empty object, not the document's id.
Result<Json> runUpsert(Service& service, std::string_view statement, std::size_t afterKeyword, const Clock& clock) {
  std::string_view rest = statement.substr(afterKeyword);
  // When nothing but blanks is left, find_first_not_of gives npos; the min cuts it to the size,
  // since removing more than the view holds is undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
  auto document = readJson(rest);
  if (!document) {
    Error error = document.error();
    // Malformed or cut-off JSON is reported as InvalidJson, to tell it from a SyntaxError in the
    // CQL itself; other errors keep their code.
    return fail(error == Error::SyntaxError || error == Error::UnexpectedEndOfInput ? Error::InvalidJson : error);
  }
  auto stored = storeDocument(service, true, std::nullopt, *document, clock);
  if (!stored) return fail(stored.error());
  return Json::object();
}

// Runs one command. It keeps references, so the command, selection and clock must outlive it, and
// store() writes into the command's entity, so the command may be changed by a run.
class Executor {
 public:
  Executor(DocumentCommand& command, DatabaseSelection& selection, const Clock& clock)
      : command_(command), selection_(selection), clock_(clock) {}

  Result<Json> run() {
    switch (command_.op) {
      case DocumentOp::use: return use();
      case DocumentOp::store: return store();
      case DocumentOp::store_many: return storeMany();
      case DocumentOp::retrieve: return retrieve();
      case DocumentOp::delete_: return remove();
      case DocumentOp::query: return query();
      case DocumentOp::ls: return list();
      case DocumentOp::register_index: return registerIndex();
      case DocumentOp::is_index_registered: return isIndexRegistered();
      case DocumentOp::server_info: return serverInfo();
      case DocumentOp::database_info: return databaseInfo();
    }
    // Reached when op holds a number outside the enum; the switch has no default, so compilers can
    // warn about an op without a case.
    return fail(Error::InvalidEnumTag);
  }

 private:
  // Fetches the selection's current service into service_, whose shared ownership keeps it alive
  // while the handler works. Must succeed before graph() or *service_ is used.
  Result<void> selectService() {
    auto current = selection_.current();
    if (!current) return fail(current.error());
    service_ = std::move(*current);
    return {};
  }

  GraphStore& graph() { return service_->graph(); }

  Result<Json> use() {
    if (!command_.database) return fail(Error::MissingDatabaseName);
    if (auto switched = selection_.switchDatabase(*command_.database); !switched) return fail(switched.error());
    return Json("Database switched");
  }

  Result<Json> store() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    if (!command_.entity) return fail(Error::MissingProperties);
    Json& entity = *command_.entity;
    if (!entity.is_object()) return fail(Error::InvalidRequest);
    // True for databases whose document ids pair a label with a counter ("label_counter_v1" in
    // databaseInfo); in the others an id is one integer.
    const bool layoutB = usesDocumentLabelIds(graph());
    if (command_.id && !layoutB) {
      auto vertex = resolveDocumentIdValue(graph(), *command_.id);
      if (!vertex) return fail(vertex.error());
      // Replaces any "_id" the entity brought along, so the command's id decides which vertex is
      // meant.
      entity["_id"] = static_cast<std::uint64_t>(*vertex);
    } else if (command_.id) {
      auto parts = parseDocumentIdObject(*command_.id);
      if (!parts) return fail(parts.error());
      // The entity may repeat the parts of the command's id but not contradict them: label "City"
      // beside an id labelled "Person" is refused here, and counter 8 beside 7 by the next test.
      if (const Json* label = jsonMember(entity, "_label"); label != nullptr && jsonString(*label) != parts->label) {
        return fail(Error::DocumentLabelMismatch);
      }
      if (const Json* counter = jsonMember(entity, "_id");
          counter != nullptr && jsonInteger(*counter) != static_cast<std::int64_t>(parts->counter)) {
        return fail(Error::DocumentIdMismatch);
      }
      entity["_label"] = parts->label;
      entity["_id"] = static_cast<std::int64_t>(parts->counter);
    } else if (layoutB && jsonMember(entity, "_id") != nullptr) {
      // An "_id" in layout B is a whole document id.
      if (auto parts = parseDocumentIdObject(entity); !parts) return fail(parts.error());
    }
    auto vertex = storeDocument(*service_, true, command_.label, entity, clock_);
    if (!vertex) return fail(vertex.error());
    return documentIdJson(graph(), *vertex);
  }

  Result<Json> storeMany() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    if (!command_.entities) return fail(Error::MissingProperties);
    const Json& items = *command_.entities;
    if (!items.is_array()) return fail(Error::InvalidRequest);
    const bool layoutB = usesDocumentLabelIds(graph());
    if (layoutB) {
      // Every item is checked before anything is stored.
      for (const Json& item : items) {
        if (!item.is_object()) return fail(Error::InvalidRequest);
        if (jsonMember(item, "_id") != nullptr) {
          auto parts = parseDocumentIdObject(item);
          if (!parts) return fail(parts.error());
          if (command_.label && parts->label != *command_.label) return fail(Error::DocumentLabelMismatch);
        } else if (const Json* label = jsonMember(item, "_label")) {
          // An item without "_id" may still name a label, which must be a string and agree with
          // the command's label if there is one. An item with neither member passes.
          auto text = jsonString(*label);
          if (!text) return fail(Error::InvalidDocumentLabel);
          if (command_.label && *text != *command_.label) return fail(Error::DocumentLabelMismatch);
        }
      }
    }
    auto vertices = storeDocuments(*service_, command_.label, command_.key, items, clock_);
    if (!vertices) return fail(vertices.error());
    Json ids = Json::array();
    if (!layoutB) {
      // In this layout the vertex number is itself the id, so no read back is needed.
      for (VertexId vertex : *vertices) ids.push_back(static_cast<std::uint64_t>(vertex));
      return ids;
    }
    // Label and counter are looked up from the stored vertices, so this starts after
    // storeDocuments has returned; one transaction serves the whole list.
    auto txn = graph().beginReadTxn();
    if (!txn) return fail(txn.error());
    for (VertexId vertex : *vertices) {
      auto id = documentIdJson(graph(), *txn, vertex);
      if (!id) return fail(id.error());
      ids.push_back(std::move(*id));
    }
    return ids;
  }

  Result<Json> retrieve() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    // An id takes precedence: key and value are then ignored. Without it both are required, and
    // one alone gives MissingId.
    if (command_.id) return retrieveDocumentById(*service_, *command_.id);
    if (!command_.key || !command_.value) return fail(Error::MissingId);
    auto document = retrieveDocumentByKey(*service_, *command_.key, *command_.value);
    if (!document) return fail(document.error());
    return *document ? std::move(**document) : Json(nullptr);
  }

  Result<Json> remove() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    // Deletion goes by id alone; a key and value in the command do not stand in for it.
    if (!command_.id) return fail(Error::MissingId);
    if (auto deleted = deleteDocument(*service_, *command_.id); !deleted) return fail(deleted.error());
    return Json("Vertex deleted");
  }

  Result<Json> query() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    if (!command_.query) return fail(Error::MissingQuery);
    return runCqlStatement(*service_, *command_.query, clock_);
  }

  Result<Json> list() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    auto txn = graph().beginReadTxn();
    if (!txn) return fail(txn.error());
    // Without a label every vertex is listed. The transaction is declared first so that it
    // outlives the cursor and the reader working in it.
    auto vertices = command_.label ? graph().verticesWithLabel(*txn, *command_.label, nullptr)
                                   : graph().allVertices(*txn, nullptr);
    if (!vertices) return fail(vertices.error());
    DocumentReader reader(graph(), *txn);
    Json documents = Json::array();
    VertexId vertex = 0;
    while (true) {
      // next() writes the vertex through its argument and returns whether there was one, so its
      // error has to be tested before its flag.
      auto more = (*vertices)->next(vertex);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto document = reader.readDocumentObject(vertex, false);
      if (!document) return fail(document.error());
      documents.push_back(std::move(*document));
    }
    return documents;
  }

  Result<Json> registerIndex() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    if (!command_.propertyKey) return fail(Error::MissingProperties);
    // An absent element type means "vertex", and existing data is backfilled only on request. The
    // element type and label defaults must match those in isIndexRegistered, or a test with the
    // same members would ask about another index.
    auto registered = service_->registerIndex(command_.elementType.value_or("vertex"), command_.label.value_or(""),
                                              *command_.propertyKey, command_.allowBackfill.value_or(false));
    if (!registered) return fail(registered.error());
    return Json("Index registered");
  }

  Result<Json> isIndexRegistered() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    if (!command_.propertyKey) return fail(Error::MissingProperties);
    auto txn = graph().beginReadTxn();
    if (!txn) return fail(txn.error());
    auto registered = graph().isIndexRegistered(*txn, command_.elementType.value_or("vertex"),
                                                command_.label.value_or(""), *command_.propertyKey);
    if (!registered) return fail(registered.error());
    return Json(*registered);
  }

  Result<Json> serverInfo() {
    Json features = Json::array();
    for (std::string_view feature : kServerFeatures) features.push_back(feature);
    Json info = Json::object();
    info["version"] = "unknown";
    info["features"] = std::move(features);
    return info;
  }

  Result<Json> databaseInfo() {
    if (auto selected = selectService(); !selected) return fail(selected.error());
    Json info = Json::object();
    info["database"] = selection_.name();
    info["id_format"] = usesDocumentLabelIds(graph()) ? "label_counter_v1" : "legacy_integer";
    return info;
  }

  DocumentCommand& command_;
  DatabaseSelection& selection_;
  const Clock& clock_;
  std::shared_ptr<Service> service_;
};

}  // namespace

Result<Json> runCqlStatement(Service& service, std::string_view query, const Clock& clock) {
  const std::string_view statement = trimStatement(query);
  // Tracing uses a lexer of its own and runs to the end, the eof token included, before execution
  // starts. The lexer below therefore still begins at the first token.
  if (const CqlTraceSink* trace = cqlTraceSink()) {
    CqlLexer traced(statement, trace);
    while (true) {
      CqlToken token = traced.nextToken();
      (*trace)(cqlTokenTraceLine(token));
      if (token.tag == CqlTag::eof) break;
    }
  }
  CqlLexer lexer(statement);
  const CqlToken first = lexer.nextToken();
  switch (first.tag) {
    case CqlTag::eof: return fail(Error::EmptyQuery);
    // The position is read after the first token was taken, so it points behind the keyword.
    // runGet instead continues with the same lexer.
    case CqlTag::upsert: return runUpsert(service, statement, lexer.position(), clock);
    case CqlTag::get: return runGet(service, lexer);
    default: return fail(Error::SyntaxError);
  }
}

Result<void> executeDocumentCommand(DocumentCommand& command, DatabaseSelection& selection, std::string& reply,
                                    const Clock& clock) {
  try {
    auto value = Executor(command, selection, clock).run();
    if (!value) return fail(value.error());
    return formatDocumentStatus(*value, reply);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<void> executeDocumentCommand(std::string_view text, DatabaseSelection& selection, std::string& reply,
                                    const Clock& clock) {
  auto command = parseDocumentCommand(text);
  if (!command) return fail(command.error());
  return executeDocumentCommand(*command, selection, reply, clock);
}

std::string runDocumentCommand(std::string_view text, DatabaseSelection& selection) {
  std::string reply;
  if (auto done = executeDocumentCommand(text, selection, reply); !done) {
    // Formatting may have failed partway; clearing keeps a partial status from preceding the error
    // text.
    reply.clear();
    formatDocumentError(done.error(), reply);
  }
  return reply;
}

}  // namespace ostrel
