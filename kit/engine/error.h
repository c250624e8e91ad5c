#pragma once
// The kit's failures. Every failure the kit reports for the engine, for a
// remote server or for their connection protocol is one engine error case
// (openFailed .. indexBackfillRequired); the last kinds carry failures of
// the platform (the file system, the JSON reader) with their description.
// FailureMessage turns any of them into the sentence the app shows.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::kit {

class Error {
 public:
  // In this order; the engine cases come first.
  enum class Kind : std::uint8_t {
    openFailed,             // text: the data folder's path
    queryFailed,            // text: the engine's error name, or empty
    serveFailed,            // code: the start code; text: the error text for code 3
    adminFailed,            // text: the message
    connectionFailed,       // text: the reason
    documentFailed,         // text: the reason
    mcpFailed,              // code: the start code; text: the error text for code 3
    closed,
    executeFailed,
    anotherEngineServing,
    indexBackfillRequired,
    // Not engine errors: a platform failure with its description.
    fileSystem,  // creating or reading a folder or file
    badJson,     // an answer or reply that is not JSON
    badShape,    // JSON of the wrong shape for what was asked
  };

  static Error openFailed(std::string path) { return Error(Kind::openFailed, 0, std::move(path)); }
  // `detail`: the engine's sentence of where in the script and what failed
  // (ostreldb_last_error_detail), when it has one.
  static Error queryFailed(std::string reason, std::string detail = {}) {
    return Error(Kind::queryFailed, 0, std::move(reason), std::move(detail));
  }
  static Error serveFailed(std::int32_t code, std::string reason) { return Error(Kind::serveFailed, code, std::move(reason)); }
  static Error adminFailed(std::string message) { return Error(Kind::adminFailed, 0, std::move(message)); }
  static Error connectionFailed(std::string reason) { return Error(Kind::connectionFailed, 0, std::move(reason)); }
  static Error documentFailed(std::string reason) { return Error(Kind::documentFailed, 0, std::move(reason)); }
  static Error mcpFailed(std::int32_t code, std::string reason) { return Error(Kind::mcpFailed, code, std::move(reason)); }
  static Error closed() { return Error(Kind::closed, 0, {}); }
  static Error executeFailed() { return Error(Kind::executeFailed, 0, {}); }
  static Error anotherEngineServing() { return Error(Kind::anotherEngineServing, 0, {}); }
  static Error indexBackfillRequired() { return Error(Kind::indexBackfillRequired, 0, {}); }
  static Error fileSystem(std::string description) { return Error(Kind::fileSystem, 0, std::move(description)); }
  static Error badJson(std::string description) { return Error(Kind::badJson, 0, std::move(description)); }
  static Error badShape(std::string description) { return Error(Kind::badShape, 0, std::move(description)); }

  Kind kind() const noexcept { return kind_; }
  // True for the engine cases, false for the platform kinds.
  bool isEngineError() const noexcept { return kind_ <= Kind::indexBackfillRequired; }
  // The start code of serveFailed and mcpFailed, else 0.
  std::int32_t code() const noexcept { return code_; }
  // The carried text (path, reason, message or description), else empty.
  const std::string& text() const noexcept { return text_; }
  // For queryFailed: the engine's sentence that says where in the script
  // and what failed, such as
  //   UnrecognizedGremlinStep at position 6: no step named 'outt'
  // (it begins with the error name); empty when the engine gave none.
  const std::string& detail() const noexcept { return detail_; }

  // The case name ("queryFailed", ..., "fileSystem").
  std::string_view caseName() const noexcept;

  // The textual form used in messages: the case name alone for a case
  // without values, else the case name and its labelled values, such as
  //   serveFailed(code: 4, reason: "")
  // For the platform kinds: their description.
  std::string describe() const;

  // The detail is commentary for people: two errors of one case, code and
  // text are equal whatever their details say.
  bool operator==(const Error& other) const noexcept {
    return kind_ == other.kind_ && code_ == other.code_ && text_ == other.text_;
  }

 private:
  Error(Kind kind, std::int32_t code, std::string text, std::string detail = {})
      : kind_(kind), code_(code), text_(std::move(text)), detail_(std::move(detail)) {}

  Kind kind_;
  std::int32_t code_;
  std::string text_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// How an asynchronous kit operation reports: called exactly once, with the
// value or the error, on the thread that finished the work (the engine
// thread, for the bridge). Host programs hop to their own thread from here.
template <class T>
using Completion = std::move_only_function<void(Result<T>)>;

// The sentences the app shows for failures.
namespace FailureMessage {

inline constexpr std::string_view noConnection =
    "There is no connection to an engine. Open a workspace, or connect to a server.";

// The sentence for an error met while reading `database`. An engine error
// name with an explanation (error_sentences.h) reads as what happened and
// what to do, with the name after it.
std::string describe(const Error& error, std::string_view database);

std::string unknownDatabase(std::string_view database);
std::string unreadableAnswer(std::string_view database);

}  // namespace FailureMessage

}  // namespace ostrel::kit
