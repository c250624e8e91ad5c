#pragma once
// Loads a file in the APOC JSON layout, one node or relationship per line:
//   {"type":"node","id":"1","labels":["Person"],"properties":{..}}
//   {"type":"relationship","label":"KNOWS","start":{"id":"1"},"end":{"id":"2"},"properties":{..}}
// The file is read twice, nodes first and relationships second, so a
// relationship finds its nodes wherever its line stands. The file's node
// ids only connect relationships; the engine gives every vertex its own.
//
// Counted as failed (once per pass that reads the line): an over-long line,
// a line that is not JSON or names a member twice, a node or relationship
// that fails its checks. A line that is valid JSON but neither a node nor a
// relationship is counted once, in the node pass. A failed line writes
// nothing.
//
// Log scope "apoc_loader".

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/documents/import_json.h"
#include "engine/documents/import_progress.h"
#include "engine/documents/import_records.h"

namespace ostrel {

enum class ApocPass : std::uint8_t { nodes = 1, relationships = 2 };

// Both passes; the summary adds them. Fails with the first error that ends
// a pass; batches committed before stay.
Result<ImportSummary> loadApoc(const LoaderOptions& options, const std::string& path);

Result<PassCounters> apocPass(const LoaderOptions& options, const std::string& path, ApocPass pass, IdMap& ids);

// The id text of a node's "id" or a relationship end's "id": an integer in
// its decimal form, a string whole; InvalidId otherwise (7 and "7" are one
// id).
Result<std::string> apocEndpointId(const ImportJson& value);

// A JSON scalar as a stored property: null, booleans, integers that fit 64
// bits (other numbers as double), strings. None for arrays and objects,
// which are passed over. Throws std::bad_alloc.
std::optional<PropertyValue> jsonScalarToProperty(const ImportJson& value);

// The checked vertex of a node line: MissingId, InvalidId, NameTooLong,
// InvalidUtf8Name. Throws std::bad_alloc.
Result<ImportedVertex> readApocNode(const ImportJson& line);

// The checked edge of a relationship line, its ends looked up in `ids`, the
// checks in this order: MissingLabel, InvalidLabel, MissingStart,
// InvalidStart, MissingEnd, InvalidEnd, MissingStartId, MissingEndId,
// InvalidId, UnknownStartNode, UnknownEndNode; then NameTooLong,
// InvalidUtf8Name. Throws std::bad_alloc.
Result<ImportedEdge> readApocRelationship(const ImportJson& line, const IdMap& ids);

}  // namespace ostrel
