/*
 * Builds the database, index, export and import operations on the one virtual adminCommand, and
 * turns raw engine replies into values or errors. A reply is parsed without exceptions, checked
 * for an error status, and its result is passed on as compact JSON text; the listing and counted
 * import operations then parse that text again into their own types. Refusals gain an explanation
 * of their error name on the way. Nothing is stored between calls: an operation moves its
 * completion into the callback it hands to adminCommand, and each path through that callback
 * completes once.
 */
#include "kit/engine/graph_connection.h"

#include <algorithm>
#include <set>

#include "kit/engine/error_sentences.h"

namespace ostrel::kit {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kErrorOpening = "[\"ERROR:";
constexpr std::string_view kErrorClosing = "\"]";

// With exceptions switched off, the parser marks bad text as discarded, and that becomes none
// here. The text "null" is good JSON, so it gives a value that holds null, not none.
std::optional<Json> parseJson(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Where on an NDJSON line the names an error is about are written.
std::string_view ndjsonField(std::string_view name) {
  if (name == "EmptyPropertyKey") return "a key in field \"props\"";
  if (name == "EmptyLabel") return "field \"label\"";
  if (name == "NameTooLong" || name == "InvalidUtf8Name") return "field \"label\" or a key in field \"props\"";
  // For other names the place is not known; the empty text makes importStoppedText leave out the
  // parentheses.
  return {};
}

// A refusal's message, followed by what its code means when the message
// does not explain the code itself ("Import failed" with FileNotFound). A
// refused import line's message says so already.
std::string explainedMessage(std::string message, std::string_view code) {
  const auto explanation = explainErrorName(code);
  // An empty code also ends here, since every text starts with the empty text. Without the
  // MalformedImportLine case the refused line would be explained twice.
  if (!explanation || code == "MalformedImportLine" || message.starts_with(code)) return message;
  // The explanation follows a colon, so a closing full stop has to go first: "Import failed."
  // becomes "Import failed: " and then the clause.
  if (message.ends_with('.')) message.pop_back();
  return message + ": " + std::string(explanation->happened) + ". " + std::string(explanation->remedy) + " (" +
         std::string(code) + ")";
}

// Writes JSON on one line. The replace handler matters because the library's default throws on
// invalid UTF-8, and names and paths from the user come through here.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Passes a failure on, or ignores the value.
Completion<std::optional<std::string>> ignoringResult(Completion<void> done) {
  return [done = std::move(done)](Result<std::optional<std::string>> result) mutable {
    if (!result) return done(std::unexpected(std::move(result.error())));
    done({});
  };
}

}  // namespace

std::string adminRequest(std::string_view command, const nlohmann::json& arguments) {
  Json request = Json::object();
  // Only null turns into an empty object; other arguments go in as they are. The command
  // "list_databases" with null gives {"list_databases":{}}.
  request[std::string(command)] = arguments.is_null() ? Json::object() : arguments;
  return compact(request);
}

Result<std::optional<std::string>> adminReply(std::string_view reply) {
  auto parsed = parseJson(reply);
  if (!parsed) return std::unexpected(Error::badJson("The reply is not JSON."));
  // Good JSON that is not an object, such as [1], is read as an object without members, so it ends
  // as a success with no result. The empty object must live as long as the reference below, which
  // may be bound to it.
  const Json empty = Json::object();
  const Json& object = parsed->is_object() ? *parsed : empty;
  auto status = object.find("status");
  // The type is tested before get_ref, which throws on a mismatch. Only the exact text "error" is
  // a failure; a missing or different status goes on as a success.
  if (status != object.end() && status->is_string() && status->get_ref<const std::string&>() == "error") {
    auto coded = object.find("code");
    const std::string code = coded != object.end() && coded->is_string() ? coded->get<std::string>() : std::string();
    auto line = object.find("line");
    auto reason = object.find("reason");
    auto vertices = object.find("vertices");
    auto edges = object.find("edges");
    // All four members must be present with the right types before the import wording is used; if
    // one is not, the reply falls through to its "message". This test comes first, so a stopped
    // import that also has a message still reports its line and counts.
    if (line != object.end() && line->is_number_integer() && reason != object.end() && reason->is_string() &&
        vertices != object.end() && vertices->is_number_integer() && edges != object.end() &&
        edges->is_number_integer()) {
      return std::unexpected(Error::adminFailed(importStoppedText(line->get<std::int64_t>(),
                                                                  reason->get_ref<const std::string&>(),
                                                                  vertices->get<std::int64_t>(),
                                                                  edges->get<std::int64_t>(), code)));
    }
    auto message = object.find("message");
    if (message != object.end() && message->is_string()) {
      return std::unexpected(Error::adminFailed(explainedMessage(message->get<std::string>(), code)));
    }
    return std::unexpected(Error::adminFailed("The engine rejected the command."));
  }
  // A "result" that is JSON null counts as present and gives the text "null", not none. The
  // listing decoders then refuse it as a wrong shape.
  auto result = object.find("result");
  if (result != object.end()) return std::optional<std::string>(compact(*result));
  // Import counts arrive this way: {"status":"ok","vertices":3,"edges":2} has no "result", so it
  // gives {"edges":2,"vertices":3}, with the keys in sorted order. Once status and message are
  // left out, nothing may remain, and that is the none case.
  Json others = Json::object();
  for (const auto& [key, value] : object.items()) {
    if (key != "status" && key != "message") others[key] = value;
  }
  if (others.empty()) return std::optional<std::string>();
  return std::optional<std::string>(compact(others));
}

std::string importStoppedText(std::int64_t line, std::string_view reason, std::int64_t vertices, std::int64_t edges,
                              std::string_view code) {
  // Both openings end in a colon and a blank, and the step that inserts the place on the line
  // relies on this when it cuts two characters off.
  std::string text = line > 0 ? "The import stopped at line " + std::to_string(line) + ": " : "The import stopped: ";
  // The reason is the engine's words for a refused line ("invalid vertex
  // id"), or an error name, perhaps with the engine's words after it
  // ("EmptyPropertyKey: ...").
  std::string_view name = leadingErrorName(reason);
  // Starts as the whole reason, which is right when the name comes from the code: "invalid vertex
  // id" with MalformedImportLine keeps those words and takes the code as its name.
  std::string_view words = reason;
  if (!name.empty()) {
    // The name is cut off so that it is not said twice. "EmptyLabel: near x" leaves "near x"; a
    // name with anything but a colon and a blank after it leaves no words, and the NDJSON field
    // can take their place.
    words = reason.substr(name.size());
    words = words.starts_with(": ") ? words.substr(2) : std::string_view();
  } else if (explainErrorName(code)) {
    name = code;
  }
  if (name.empty()) {
    text += reason;
    text += ". ";
  } else {
    // Where on the line, before what happened there.
    if (words.empty() && line > 0) words = ndjsonField(name);
    if (!words.empty()) {
      text.resize(text.size() - 2);  // the ": "
      text += " (" + std::string(words) + "): ";
    }
    // The explanation is used without a test because the name has one on both ways here:
    // leadingErrorName returns only explained names, and the code was looked up before it was
    // taken.
    const auto explanation = explainErrorName(name);
    text += explanation->happened;
    text += ". ";
    text += explanation->remedy;
    text += " (" + std::string(name) + ") ";
  }
  // Only two zeros mean that nothing stayed. With 1 vertex and 0 edges the text reads "The 1
  // vertex and 0 edges imported before it stay in the database."
  if (vertices == 0 && edges == 0) return text + "Nothing was imported.";
  return text + "The " + std::to_string(vertices) + (vertices == 1 ? " vertex" : " vertices") + " and " +
         std::to_string(edges) + (edges == 1 ? " edge" : " edges") + " imported before it stay in the database.";
}

Result<std::string> queryAnswer(std::string answer) {
  // The marks take 8 and 2 bytes, so an error answer has at least 10, and the name is what lies
  // between them: ["ERROR:EmptyLabel"] has 20 bytes and gives the 10 of EmptyLabel. The answer is
  // compared as text and not parsed, so large results cost no JSON pass here.
  if (answer.size() >= kErrorOpening.size() + kErrorClosing.size() && answer.starts_with(kErrorOpening) &&
      answer.ends_with(kErrorClosing)) {
    return std::unexpected(Error::queryFailed(
        answer.substr(kErrorOpening.size(), answer.size() - kErrorOpening.size() - kErrorClosing.size())));
  }
  return answer;
}

Result<std::string> documentReply(std::string_view reply) {
  auto parsed = parseJson(reply);
  if (!parsed || !parsed->is_object()) return std::unexpected(Error::documentFailed("BadReply"));
  auto status = parsed->find("status");
  auto message = parsed->find("message");
  // Stricter than adminReply: success has to be stated, so a reply without a status is a failure
  // here.
  if (status != parsed->end() && status->is_string() && status->get_ref<const std::string&>() == "ok") {
    // The message is returned as JSON text whatever its type, so a text keeps its quotation marks.
    return message == parsed->end() ? std::string("null") : compact(*message);
  }
  if (message != parsed->end() && message->is_string()) {
    return std::unexpected(Error::documentFailed(message->get<std::string>()));
  }
  return std::unexpected(Error::documentFailed(""));
}

Result<std::vector<std::string>> decodeDatabaseNames(std::string_view json) {
  auto parsed = parseJson(json);
  if (!parsed) return std::unexpected(Error::badJson("The database list is not JSON."));
  if (!parsed->is_array()) return std::unexpected(Error::badShape("The database list is not an array of names."));
  std::vector<std::string> names;
  for (const Json& item : *parsed) {
    // One item of the wrong type fails the whole listing; the names read before it are dropped,
    // not returned as a partial list.
    if (!item.is_string()) return std::unexpected(Error::badShape("The database list is not an array of names."));
    names.push_back(item.get<std::string>());
  }
  return names;
}

Result<std::vector<IndexEntry>> decodeIndexEntries(std::string_view json) {
  auto parsed = parseJson(json);
  if (!parsed) return std::unexpected(Error::badJson("The index list is not JSON."));
  const auto bad = [] { return std::unexpected(Error::badShape("The index list is not an array of index rows.")); };
  if (!parsed->is_array()) return bad();
  std::vector<IndexEntry> entries;
  for (const Json& item : *parsed) {
    if (!item.is_object()) return bad();
    auto type = item.find("element_type");
    auto key = item.find("property_key");
    if (type == item.end() || key == item.end() || !type->is_string() || !key->is_string()) return bad();
    // Other members of a row are not read, so rows that differ only in those become equal entries.
    // GraphConnection::indexes removes such repeats.
    entries.push_back({type->get<std::string>(), key->get<std::string>()});
  }
  return entries;
}

void GraphConnection::databases(Completion<std::vector<std::string>> done) {
  adminCommand("list_databases", Json::object(),
               [done = std::move(done)](Result<std::optional<std::string>> result) mutable {
                 if (!result) return done(std::unexpected(std::move(result.error())));
                 // A reply without a result is an empty list, not an error.
                 if (!*result) return done(std::vector<std::string>());
                 auto names = decodeDatabaseNames(**result);
                 // Sorts by byte value, so "Zeta" comes before "alpha". A decoding error skips the
                 // sort and is passed on by the same call below.
                 if (names) std::sort(names->begin(), names->end());
                 done(std::move(names));
               });
}

void GraphConnection::createDatabase(std::string name, Completion<void> done) {
  adminCommand("add_database", Json{{"db_name", std::move(name)}}, ignoringResult(std::move(done)));
}

void GraphConnection::deleteDatabase(std::string name, Completion<void> done) {
  adminCommand("delete_database", Json{{"db_name", std::move(name)}}, ignoringResult(std::move(done)));
}

void GraphConnection::indexes(std::string database, Completion<std::vector<IndexEntry>> done) {
  adminCommand("list_indexes", Json{{"db_name", std::move(database)}},
               [done = std::move(done)](Result<std::optional<std::string>> result) mutable {
                 if (!result) return done(std::unexpected(std::move(result.error())));
                 if (!*result) return done(std::vector<IndexEntry>());
                 auto entries = decodeIndexEntries(**result);
                 if (!entries) return done(std::unexpected(std::move(entries.error())));
                 std::vector<IndexEntry> kept;
                 // The set only answers whether a pair was met before; the vector keeps the reply
                 // order, which the set would lose by sorting. The first of equal rows stays.
                 std::set<std::string> seen;
                 for (auto& entry : *entries) {
                   if (seen.insert(entry.elementType + "/" + entry.propertyKey).second) kept.push_back(std::move(entry));
                 }
                 done(std::move(kept));
               });
}

void GraphConnection::addIndex(std::string database, std::string elementType, std::string label,
                               std::string propertyKey, bool allowBackfill, Completion<void> done) {
  Json arguments{{"db_name", std::move(database)},
                 {"element_type", std::move(elementType)},
                 {"label", std::move(label)},
                 {"property_key", std::move(propertyKey)}};
  // Sent only when true; otherwise the request does not mention backfill at all.
  if (allowBackfill) arguments["allow_backfill"] = true;
  adminCommand("add_index", std::move(arguments),
               [done = std::move(done)](Result<std::optional<std::string>> result) mutable {
                 if (result) return done({});
                 Error error = std::move(result.error());
                 // Other refusals are adminFailed too, so the start of the text decides. This
                 // works because explainedMessage adds its words at the end and leaves an error
                 // name at the front in place. Callers can then tell this case by its kind and ask
                 // again with allowBackfill.
                 if (error.kind() == Error::Kind::adminFailed && error.text().starts_with("IndexBackfillRequired")) {
                   return done(std::unexpected(Error::indexBackfillRequired()));
                 }
                 done(std::unexpected(std::move(error)));
               });
}

void GraphConnection::exportDatabase(std::string name, std::string file, Completion<void> done) {
  adminCommand("export_file", Json{{"db_name", std::move(name)}, {"file", std::move(file)}},
               ignoringResult(std::move(done)));
}

// Sends the same command as importDatabaseCounted and drops the counts.
void GraphConnection::importDatabase(std::string name, std::string file, Completion<void> done) {
  adminCommand("import_ndjson", Json{{"db_name", std::move(name)}, {"file", std::move(file)}},
               ignoringResult(std::move(done)));
}

void GraphConnection::importDatabaseCounted(std::string name, std::string file, Completion<ImportCounts> done) {
  adminCommand("import_ndjson", Json{{"db_name", std::move(name)}, {"file", std::move(file)}},
               [done = std::move(done)](Result<std::optional<std::string>> result) mutable {
                 if (!result) return done(std::unexpected(std::move(result.error())));
                 ImportCounts counts;
                 if (*result) {
                   auto members = parseJson(**result);
                   // Anything unreadable counts as 0: text that is not JSON, a missing member or a
                   // value that is not an integer. The import has already succeeded by then, so an
                   // odd reply must not turn it into a failure.
                   auto count = [&](const char* key) -> std::int64_t {
                     if (!members || !members->is_object()) return 0;
                     auto found = members->find(key);
                     return found != members->end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
                   };
                   counts.vertices = count("vertices");
                   counts.edges = count("edges");
                 }
                 done(counts);
               });
}

}  // namespace ostrel::kit
