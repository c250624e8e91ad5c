#pragma once
// Notes on graph elements: a "Note" vertex joined by an "annotates" edge to
// what it is about, optionally pinned to a range of a document section; and
// NoteScript, the Gremlin texts that write and read them. Every text value
// put into a script is percent-encoded outside the unreserved characters,
// so no value can end its quotes, whatever the note says.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kit/graph/graph_data.h"

namespace ostrel::kit {

// Seconds since 1970-01-01 00:00:00 UTC, fractions kept.
using NoteTime = std::chrono::sys_time<std::chrono::duration<double>>;

struct NoteAnchor {
  std::string documentID;  // the "pid" of the document's vertices
  std::int64_t sectionIndex = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string textHash;  // empty: none known
  std::string quote;

  // An anchor for a whole Section vertex; none without a usable "pid" and
  // "sidx".
  static std::optional<NoteAnchor> fromSection(const PropertyMap& section, std::string textHash);

  friend bool operator==(const NoteAnchor&, const NoteAnchor&) = default;
};

struct Note {
  enum class Author : std::uint8_t { user, assistant };
  struct Target {
    std::int64_t id = 0;
    std::string label;
    friend bool operator==(const Target&, const Target&) = default;
  };

  static constexpr std::string_view label = "Note";
  static constexpr std::string_view edgeLabel = "annotates";

  std::int64_t id = 0;
  std::string text;
  Author author = Author::user;
  NoteTime created{};
  NoteTime updated{};
  std::optional<Target> target;
  std::optional<NoteAnchor> anchor;
  std::optional<NoteTime> done;

  // A note from its vertex's properties; none without "ntext".
  static std::optional<Note> fromProperties(std::int64_t id, const PropertyMap& properties);

  std::string title() const;
  bool isDetached() const { return !target && anchor.has_value(); }

  // The JSON form; times as seconds since 1970.
  nlohmann::json toJson() const;
  static std::optional<Note> fromJson(const nlohmann::json& json);

  friend bool operator==(const Note&, const Note&) = default;
};

std::string_view name(Note::Author author) noexcept;
std::optional<Note::Author> noteAuthorNamed(std::string_view text) noexcept;

namespace NoteScript {

inline constexpr std::size_t maxTextBytes = 20000;
inline constexpr std::size_t titleLength = 80;
inline constexpr std::size_t quoteLength = 200;

// The text to store: trimmed, cut to maxTextBytes on a character boundary;
// none when blank.
std::optional<std::string> cleaned(std::string_view text);
std::string encode(std::string_view text);
// Percent-decoded, or unchanged when it does not decode.
std::string decode(std::string_view text);
// The first non-blank line, trimmed, at most titleLength characters.
std::string title(std::string_view text);

std::optional<std::string> create(std::string_view text, Note::Author author, std::optional<std::int64_t> targetID,
                                  const std::optional<NoteAnchor>& anchor, NoteTime now);
std::optional<std::string> update(std::int64_t id, std::string_view text, NoteTime now);
std::string setDone(std::int64_t id, bool done, NoteTime now);
std::string remove(std::int64_t id);
std::string notes(std::int64_t aboutVertex);
std::string targets(std::span<const std::int64_t> noteIDs);
std::string section(const NoteAnchor& anchor);
std::string reattach(std::int64_t noteID, std::int64_t vertexID);
const std::string& allNotes();
const std::string& detached();
const std::string& counts();

}  // namespace NoteScript
}  // namespace ostrel::kit
