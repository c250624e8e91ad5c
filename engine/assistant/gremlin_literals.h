#pragma once
// Putting outside text into Gremlin scripts. The engine's lexer reads a
// string literal from an opening apostrophe or double quote up to the next
// byte equal to it and knows no escape sequences, so a literal can never
// hold its own quote character: every text an assistant or a document
// supplies goes into a script only through one of these operations.
//
//   nameLiteral    memory tools: chooses the quote, changes nothing else
//                  (a text holding both quote characters loses them).
//   quotedLiteral  document tools: the percent-escaped text in apostrophes,
//                  read back with percentDecode.
//   urlEncode      note tools: the URL-encoded text, read back with
//                  percentDecode.
//
// Case folding is ASCII only; no operation checks UTF-8 except
// truncateUtf8, which cuts on character boundaries.
//
// Thread safety: pure functions, except runGremlinChecked, which runs a
// script through the hooks on the caller's thread.

#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// The text between apostrophes, unchanged.
std::string quoteGremlinString(std::string_view text);

// 'text' when the text has no apostrophe, "text" when it has one but no
// double quote, else the text without either quote between apostrophes.
std::string nameLiteral(std::string_view text);

// Bytes 0x00-0x1F, '"', '%', '\'', '\\' and 0x7F become %XX (upper-case
// hex); the result never holds a quote character.
std::string percentEscape(std::string_view text);
// percentEscape between apostrophes.
std::string quotedLiteral(std::string_view text);
// Undoes percentEscape and urlEncode: "%" and two hex digits (either case)
// give their byte; any other "%" is kept.
std::string percentDecode(std::string_view text);
// Keeps A-Z a-z 0-9 - . _ ~, writes every other byte as %XX.
std::string urlEncode(std::string_view text);

// Lower-cased (ASCII), whitespace runs as one blank, leading and trailing
// whitespace dropped, then the trim set (blank . , ; : ! ? ( ) [ ] { } " ' `
// * _) removed from both ends.
std::string normalizeName(std::string_view text);
// normalizeName without one leading "the ", "an " or "a " when at least two
// bytes follow it.
std::string conceptKey(std::string_view text);

// At most `maxBytes` bytes, never cut inside a UTF-8 sequence.
std::string_view truncateUtf8(std::string_view text, std::size_t maxBytes) noexcept;

// The per-call context of the note tools: how a script reaches the brain
// database, and the last Gremlin failure in readable form.
struct NoteToolContext {
  const HookContext* hookContext = nullptr;
  const EngineHooks* hooks = nullptr;
  std::string_view database;
  std::string lastGremlinError;
};

// Runs `script` with hookQuery and parses its answer: null for an empty
// answer. An error answer (["ERROR:...) fails with GraphError and leaves
// "<answer cut to 120 bytes> <- <script cut to 160 bytes>" in
// lastGremlinError; a hook failure or an answer that is not JSON is
// returned as its error.
Result<Json> runGremlinChecked(NoteToolContext& context, std::string_view script);

// True when a hook answer is the engine's error answer: at least eight
// bytes beginning with ["ERROR:.
bool isErrorAnswer(std::string_view answer) noexcept;

}  // namespace ostrel
