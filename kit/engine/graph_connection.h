#pragma once
// GraphConnection: the one protocol through which the app reaches a graph,
// whether the engine in this process (Engine) or a server elsewhere
// (RemoteConnection). It has two operations, a Gremlin query and one
// administration command; the database, index, export and import
// operations are written once over the administration command.
//
// Also here: the request text of an administration command and the checks
// that turn engine answers and replies into results or errors.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/engine/error.h"

namespace ostrel::kit {

// One row of an index listing. Its identity is elementType + "." +
// propertyKey.
struct IndexEntry {
  std::string elementType;
  std::string propertyKey;

  std::string id() const { return elementType + "." + propertyKey; }
  bool operator==(const IndexEntry&) const = default;
};

// What an NDJSON import wrote: its vertices and edges.
struct ImportCounts {
  std::int64_t vertices = 0;
  std::int64_t edges = 0;
  friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

class GraphConnection {
 public:
  virtual ~GraphConnection() = default;

  // Runs a Gremlin script on `database`; the answer is the engine's JSON
  // text. An answer of the form ["ERROR:<name>"] fails with queryFailed.
  virtual void query(std::string script, std::string database, Completion<std::string> done) = 0;

  // Runs one administration command with its arguments (a JSON object). The
  // result is the JSON text of the reply's "result" member, or none.
  virtual void adminCommand(std::string command, nlohmann::json arguments,
                            Completion<std::optional<std::string>> done) = 0;

  // The database names, sorted ascending.
  void databases(Completion<std::vector<std::string>> done);
  void createDatabase(std::string name, Completion<void> done);
  void deleteDatabase(std::string name, Completion<void> done);
  // The indexes of `database` in reply order, without repeats.
  void indexes(std::string database, Completion<std::vector<IndexEntry>> done);
  // Fails with indexBackfillRequired when the database holds data and
  // allowBackfill is false.
  void addIndex(std::string database, std::string elementType, std::string label, std::string propertyKey,
                bool allowBackfill, Completion<void> done);
  // The file is a path on the machine that runs the engine.
  void exportDatabase(std::string name, std::string file, Completion<void> done);
  void importDatabase(std::string name, std::string file, Completion<void> done);
  // The same, with what it wrote; counts of zero when the engine's reply
  // does not give them. A failure that stopped the import part way says
  // where, why and what stayed (adminReply).
  void importDatabaseCounted(std::string name, std::string file, Completion<ImportCounts> done);
};

// The request text: compact JSON {"<command>":<arguments>} (an empty object
// when `arguments` is null). Invalid UTF-8 in texts is replaced.
std::string adminRequest(std::string_view command, const nlohmann::json& arguments);

// The administration reply check: an "error" status fails with adminFailed
// (its "message", or "The engine rejected the command."; a message that
// does not start with the reply's "code" is followed by what that code
// means and what to do, when it is an error name with an explanation,
// as in "Import failed: the file isn't there. Choose ... (FileNotFound)");
// anything else is
// a success whose result is the JSON text of "result", when present, else
// of an object of the members other than "status" and "message", when
// there are any (the counts of an import). An import that stopped part
// way (an error with "reason", "line", "vertices" and "edges") fails with
// importStoppedText as its message. Text that is not JSON fails with
// badJson.
Result<std::optional<std::string>> adminReply(std::string_view reply);

// Where an import stopped, why, and what it left in the database:
// "The import stopped at line <line>: <reason>. <kept>", where <kept> is
// "Nothing was imported." or "The <v> vertices and <e> edges imported
// before it stay in the database."; for line 0, "The import stopped:
// <reason>. <kept>". A reason that is an error name (or starts with one,
// followed by ": " and the engine's words), or a refusal whose `code` is
// an error name (MalformedImportLine for a line the import can't read),
// reads as where on the line (the engine's words, else the NDJSON field
// the name is about), what happened, what to do and the name:
//   The import stopped at line 2 (a key in field "props"): a property key
//   is empty. Give every property a name of at least one character.
//   (EmptyPropertyKey) Nothing was imported.
std::string importStoppedText(std::int64_t line, std::string_view reason, std::int64_t vertices, std::int64_t edges,
                              std::string_view code = {});

// The query answer check: ["ERROR:<name>"] fails with queryFailed(name);
// any other answer comes back unchanged.
Result<std::string> queryAnswer(std::string answer);

// The document reply check: an "ok" status gives the JSON text of
// "message" (null when absent); another status fails with documentFailed
// carrying "message" when it is a text; a reply that is not a JSON object
// fails with documentFailed("BadReply").
Result<std::string> documentReply(std::string_view reply);

// Reads a listing as JSON array of texts, or of index rows.
Result<std::vector<std::string>> decodeDatabaseNames(std::string_view json);
Result<std::vector<IndexEntry>> decodeIndexEntries(std::string_view json);

}  // namespace ostrel::kit
