// The check an NDJSON file gets before it is handed to the engine's import:
// the first line that is not UTF-8 text, not a JSON object, or an element
// whose label holds control characters (a sign of a damaged file), named by
// its number, which the engine's import does not give back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ostrel::kit {

struct NDJSONProblem {
  std::int64_t line = 0;  // counting from 1
  std::string reason;
  bool overLineBound = false;  // the line is longer than NDJSONCheck::kMaxLineBytes

  // "line <n>: <reason>"
  std::string description() const;

  friend bool operator==(const NDJSONProblem&, const NDJSONProblem&) = default;
};

// What the import's check read of a file: its first problem, if any, and
// the vertex and edge lines that passed before it (every element of the
// file when there is no problem: the elements the engine's import will
// write).
struct NDJSONImportCheck {
  std::optional<NDJSONProblem> problem;
  std::int64_t vertices = 0;
  std::int64_t edges = 0;

  friend bool operator==(const NDJSONImportCheck&, const NDJSONImportCheck&) = default;
};

struct NDJSONCheck {
  // The chunk size the app reads with.
  static constexpr std::size_t kAppChunkSize = 8 * 1024 * 1024;
  // The longest line (without its line feed) the engine's NDJSON import
  // takes; a longer one is a problem here too (its reason names the bound).
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
  static_assert(kMaxLineBytes == 67'108'864);

  // Reads the file in chunks of `chunkSize` bytes (at least 1) and returns
  // its first problem, or nothing when every line passes. Lines are split at
  // line feeds; blank lines (spaces, tabs, carriage returns only) pass but
  // count; a line longer than kMaxLineBytes is a problem as soon as the
  // reading passes the bound. Memory holds one chunk and the unfinished line
  // before it (at most the bound). Fails
  // with the system's error when the file cannot be opened or read.
  // Synchronous: blocks the caller while it reads.
  static std::expected<std::optional<NDJSONProblem>, std::error_code> firstProblem(
      const std::filesystem::path& file, std::size_t chunkSize);

  // The same check, and also each line the engine's NDJSON import would
  // refuse, so that nothing is written from a file the import would stop
  // on: a "type" other than "V" or "E"; a vertex whose "id" is not a whole
  // number above 0 or was used by an earlier vertex line, or without a
  // text "label"; an edge whose "out" or "in" is not a whole number above 0
  // or names no vertex of an earlier line (the import joins edges through
  // the file's own ids only, so a vertex that is already in the database
  // does not count), or without a text "label"; "props" that is not an
  // object; an edge "weight" that is not a number, or a "timestamp" that is
  // not a whole number (each unless "props" has a member of that name).
  // Memory also holds the file's vertex ids.
  static std::expected<std::optional<NDJSONProblem>, std::error_code> firstImportProblem(
      const std::filesystem::path& file, std::size_t chunkSize);

  // The same check, with the counts of the vertex and edge lines it passed.
  static std::expected<NDJSONImportCheck, std::error_code> importCheck(const std::filesystem::path& file,
                                                                       std::size_t chunkSize);
};

}  // namespace ostrel::kit
