#pragma once
// What a note of the assistant can be about: a document concept, one
// section of a read document, or a memory node. Validates the note tools'
// "about" argument, finds its vertex in the brain database and renders a
// target for the tools' answers, with the small value readers the note
// tools share.
//
// Every text spliced into a script goes through quotedLiteral (concept
// keys, document paths, section pids) or nameLiteral (memory names).
//
// Thread safety: runs on the caller's thread; resolveNoteTarget only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/assistant/gremlin_literals.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

enum class AboutKind { conceptName, section, memory };

// The validated "about" argument; `text` is the concept name, the section's
// document path or the memory name exactly as given.
struct AboutTarget {
  AboutKind kind = AboutKind::conceptName;
  std::string text;
  std::int64_t index = 0;  // sections only, >= 0
};

// The parse of "about": no target, a target, or `bad` when the value is not
// an object naming exactly one valid target.
struct AboutParse {
  std::optional<AboutTarget> target;
  bool bad = false;
};

// Missing or null: no target. Otherwise exactly one of "concept" (a string
// not blank), "memory" (a string of at least one byte) or "section" ({path:
// non-empty string, index: integer >= 0}); any present key that is invalid
// makes the whole value bad.
AboutParse parseAboutTarget(const Json* value);

struct ResolvedNoteTarget {
  std::int64_t id = 0;
  std::string kind;   // "concept", "section" or "memory"
  std::string name;   // concept display name or memory name
  std::string path;   // section only
  std::int64_t index = 0;
  std::string title;  // section only, decoded
  // Sections only: where the note points into the document.
  std::string pid;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string hash;
  std::string quote;
  bool hasAnchor = false;
  bool found = false;
};

// The target's vertex and what a note keeps about it; found false when
// there is none (never a failure). Fails with the error of a script run.
Result<ResolvedNoteTarget> resolveNoteTarget(NoteToolContext& context, const AboutTarget& target);

// How a note's target appears in an answer; null when not present.
struct NoteTargetSummary {
  std::string kind;
  std::optional<std::string> name, path;
  std::optional<std::int64_t> index;
  std::optional<std::string> title, label;
  std::optional<std::int64_t> id;
  bool present = false;
};
Json writeNoteTarget(const NoteTargetSummary& summary);

// "That <kind word> was not found; nothing was written".
std::string targetNotFound(std::string_view kindWord);
std::string conceptNameQuery(std::int64_t id);
std::string allConceptsQuery();
// "|text|", unescaped.
std::string pipeWrapped(std::string_view text);
// A key as a pipe set stores it: percentEscape, and "|" as %7C so that a
// key can never split its set.
std::string pipeSetEntry(std::string_view key);

// An integer, a whole finite float below 2^53 in magnitude, or a string of
// a decimal 64-bit integer (underscores between digits skipped).
std::optional<std::int64_t> noteInteger(const Json& value);
std::optional<std::int64_t> optionalIntField(const Json& object, std::string_view key);
// noteInteger of the first element of an array, or of the value itself.
std::optional<std::int64_t> firstInteger(const Json& value);
// The object, or an array's first element when it is an object.
const Json* firstObject(const Json& value);
// The string, or an array's first element when it is a string.
const std::string* firstString(const Json& value);

// At most `maxCharacters` characters counted by UTF-8 lead bytes; a
// sequence running past the end is cut at the end.
std::string_view firstCharacters(std::string_view text, std::size_t maxCharacters) noexcept;

}  // namespace ostrel
