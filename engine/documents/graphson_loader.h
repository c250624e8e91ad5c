#pragma once
// Loads a file of GraphSON elements, one wrapped element per line:
//   {"@type":"g:Vertex","@value":{"id":..,"label":..,"properties":{..}}}
//   {"@type":"g:Edge","@value":{"label":..,"outV":..,"inV":..,"properties":{..}}}
// The file is read twice, vertices first and edges second, so an edge
// finds its endpoints wherever its line stands. The file's vertex ids only
// connect edges; the engine gives every vertex an id of its own.
//
// Counted as failed (once per pass that reads the line): an over-long line,
// a line that is not JSON or names a member twice, a vertex or edge that
// fails its checks. A line that is valid JSON but no element this loader
// understands (a bare value, the adjacency-list form, another "@type") is
// counted once, in the vertex pass, so a file of such lines never loads as
// a success with nothing in it. A failed line writes nothing.
//
// Log scope "graphson_loader".

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/documents/import_json.h"
#include "engine/documents/import_progress.h"
#include "engine/documents/import_records.h"

namespace ostrel {

enum class GraphsonPass : std::uint8_t { vertices = 1, edges = 2 };

// Both passes; the summary adds them. Fails with the first error that ends
// a pass (open, read, transaction or store failures); batches committed
// before stay.
Result<ImportSummary> loadGraphson(const LoaderOptions& options, const std::string& path);

// One pass over the file.
Result<PassCounters> graphsonPass(const LoaderOptions& options, const std::string& path, GraphsonPass pass,
                                  IdMap& ids);

// The id text of a vertex "id" or an edge's "outV"/"inV": an integer in
// decimal, a fraction or exponent truncated toward zero, a string whole, a
// typed object by its "@value"; InvalidId for anything else or a number
// outside the signed 64-bit range. 7, "7" and {"@type":"g:Int64","@value":7}
// are one id.
Result<std::string> graphsonVertexId(const ImportJson& value);

// A GraphSON value as a stored property: null, booleans, integers that fit
// 64 bits (others as double), strings, and the typed numbers g:Int32,
// g:Int64, g:Long, g:Date (integer, truncated), g:Double and g:Float
// (double), g:VertexProperty and g:Property by their "value". None for what
// does not convert (arrays, other objects), which is passed over.
// Throws std::bad_alloc.
std::optional<PropertyValue> readGraphsonValue(const ImportJson& value);

// The checked vertex of a "g:Vertex" line: MissingValue, InvalidVertex,
// InvalidId, NameTooLong, InvalidUtf8Name. Throws std::bad_alloc.
Result<ImportedVertex> readGraphsonVertex(const ImportJson& line);

// The checked edge of a "g:Edge" line, its ends looked up in `ids`:
// MissingValue, InvalidEdge, MissingOutV, MissingInV, InvalidId,
// UnknownOutVertex, UnknownInVertex, NameTooLong, InvalidUtf8Name.
// Throws std::bad_alloc.
Result<ImportedEdge> readGraphsonEdge(const ImportJson& line, const IdMap& ids);

}  // namespace ostrel
