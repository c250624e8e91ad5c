/*
 * Puts failures into words at two levels. An Error describes itself as its case name with
 * labelled, quoted values, and FailureMessage builds sentences for people around a database name.
 * For query failures the sentence depends on the reason: a few fragments are searched for first,
 * then the whole reason is looked up in the table of explained names. A failure with no sentence
 * of its own falls back on the error's self-description.
 */
#include "kit/engine/error.h"

#include <fmt/format.h>

#include "kit/engine/error_sentences.h"

namespace ostrel::kit {
namespace {

// A carried text in double quotation marks, with the quotation mark, the
// backslash and control characters escaped.
std::string escapedQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 is negative and would
    // count as below 0x20. As 195 it is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string_view Error::caseName() const noexcept {
  switch (kind_) {
    case Kind::openFailed: return "openFailed";
    case Kind::queryFailed: return "queryFailed";
    case Kind::serveFailed: return "serveFailed";
    case Kind::adminFailed: return "adminFailed";
    case Kind::connectionFailed: return "connectionFailed";
    case Kind::documentFailed: return "documentFailed";
    case Kind::mcpFailed: return "mcpFailed";
    case Kind::closed: return "closed";
    case Kind::executeFailed: return "executeFailed";
    case Kind::anotherEngineServing: return "anotherEngineServing";
    case Kind::indexBackfillRequired: return "indexBackfillRequired";
    case Kind::fileSystem: return "fileSystem";
    case Kind::badJson: return "badJson";
    case Kind::badShape: return "badShape";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "unknown";
}

std::string Error::describe() const {
  switch (kind_) {
    case Kind::openFailed: return fmt::format("openFailed(path: {})", escapedQuote(text_));
    case Kind::queryFailed: return fmt::format("queryFailed(reason: {})", escapedQuote(text_));
    case Kind::serveFailed: return fmt::format("serveFailed(code: {}, reason: {})", code_, escapedQuote(text_));
    case Kind::adminFailed: return fmt::format("adminFailed(message: {})", escapedQuote(text_));
    case Kind::connectionFailed: return fmt::format("connectionFailed(reason: {})", escapedQuote(text_));
    case Kind::documentFailed: return fmt::format("documentFailed(reason: {})", escapedQuote(text_));
    case Kind::mcpFailed: return fmt::format("mcpFailed(code: {}, reason: {})", code_, escapedQuote(text_));
    case Kind::fileSystem:
    case Kind::badJson:
    case Kind::badShape: return text_;
    // Takes the kinds that carry no values. A new kind with a code or text needs its own case
    // above, or its values vanish from the message.
    default: return std::string(caseName());
  }
}

namespace FailureMessage {

std::string describe(const Error& error, std::string_view database) {
  const std::string name(database);
  if (error.kind() == Error::Kind::queryFailed) {
    const std::string& reason = error.text();
    // Tested before the table lookup, which also knows LmdbEnvOpenFailed but would answer with its
    // more general sentence. LmdbEnvNotOpen contains neither fragment and goes on to the table.
    if (contains(reason, "LmdbEnvOpenFailed") || contains(reason, "EnvOpen")) {
      return "The engine could not open the database " + name + " (" + reason +
             "). Another program may have its files open, or the files may be damaged.";
    }
    if (contains(reason, "MapFull") || contains(reason, "MAP_FULL")) {
      return "The database " + name + " is full for its size limit (" + reason + ").";
    }
    // An empty reason matches no table entry and would otherwise end the last sentence in a bare
    // ": .".
    if (reason.empty()) {
      return "The engine could not read the database " + name +
             " and gave no reason. Most often another program has its files open (a standalone ostreldb, for "
             "example, which can be a different engine version), or its files are damaged.";
    }
    // The lookup needs the reason to be exactly one name. A reason with more words around the name
    // takes the plain sentence below.
    if (const auto explanation = explainErrorName(reason)) {
      return "The engine could not read the database " + name + ": " + std::string(explanation->happened) + ". " +
             std::string(explanation->remedy) + " (" + reason + ")";
    }
    return "The engine could not read the database " + name + ": " + reason + ".";
  }
  if (error.kind() == Error::Kind::connectionFailed) {
    return "The server could not be reached (" + error.text() + "), so " + name + " can't be read.";
  }
  if (error.kind() == Error::Kind::closed) return "The engine is closed, so " + name + " can't be read.";
  // An engine error's description ends in a name or a bracket, so the full stop is added here. A
  // platform description is free text and keeps its own ending.
  if (error.isEngineError()) return "The database " + name + " could not be read: " + error.describe() + ".";
  return "The database " + name + " could not be read: " + error.describe();
}

std::string unknownDatabase(std::string_view database) {
  return "The database " + std::string(database) + " is not in this workspace's data folder.";
}

std::string unreadableAnswer(std::string_view database) {
  return "The engine answered for " + std::string(database) + " but the answer was not a list of label counts.";
}

}  // namespace FailureMessage

}  // namespace ostrel::kit
