/*
 * Turns lines of GraphSON text into stored vertices and edges, in two passes joined by an IdMap.
 * loadGraphson gives the pass driver a callback that runs graphsonPass, which in turn hands each
 * line and its transaction to handleLine. That function parses the line, decides by "@type"
 * whether it belongs to the pass, converts it with readGraphsonVertex or readGraphsonEdge, and
 * writes only after the checks have passed. The same map must reach both passes, since the edge
 * reader fails on an end it cannot find there.
 */
#include "engine/documents/graphson_loader.h"

#include <new>

#include "engine/base/log.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "graphson_loader";
constexpr std::string_view kVertexType = "g:Vertex";
constexpr std::string_view kEdgeType = "g:Edge";

// A missing label or one that is not a string gives the fallback. An empty string is still a
// string and comes back empty, which leaves it to refuseEmptyNames.
std::string_view labelOr(const ImportJson& value, std::string_view fallback) {
  const ImportJson* label = value.find("label");
  return label != nullptr && label->kind() == ImportJson::Kind::string ? label->text() : fallback;
}

// The "@value" of a typed object, when "@type" is a string; else null.
const ImportJson* typedValue(const ImportJson& value, std::string_view& type) {
  if (!value.isObject()) return nullptr;
  const ImportJson* typeMember = value.find("@type");
  if (typeMember == nullptr || typeMember->kind() != ImportJson::Kind::string) return nullptr;
  // Set before "@value" is looked up, so `type` may be filled although the result is null; callers
  // test the pointer first.
  type = typeMember->text();
  return value.find("@value");
}

// g:Int32, g:Int64, g:Long and g:Date: the integer itself, or a fraction
// truncated toward zero; none outside the signed 64-bit range. A 32-bit
// type is not narrowed.
std::optional<PropertyValue> typedInteger(const ImportJson& number) {
  if (number.kind() != ImportJson::Kind::number) return std::nullopt;
  // Integer text stays off the double path, which would lose digits above 2^53: 9007199254740993
  // would turn into 9007199254740992.
  if (number.isIntegerText()) {
    if (auto exact = number.asInt64()) return PropertyValue::integer(*exact);
    return std::nullopt;
  }
  // Reached by fractions and exponents: 3.9 gives 3, -3.9 gives -3 and 1e3 gives 1000.
  if (auto truncated = truncateToInt64(number.asDouble())) return PropertyValue::integer(*truncated);
  return std::nullopt;
}

// Vertex properties: one value, or an array of which the first counts.
std::vector<std::pair<std::string_view, PropertyValue>> readVertexProperties(const ImportJson* properties) {
  // The keys are views of the parsed line's member names, so the result must not outlive that
  // line.
  std::vector<std::pair<std::string_view, PropertyValue>> out;
  if (properties == nullptr || !properties->isObject()) return out;
  for (const auto& [key, member] : properties->members()) {
    const ImportJson* value = &member;
    if (member.kind() == ImportJson::Kind::array) {
      // An empty array stores no property. Otherwise only the front item is tried: ["red","blue"]
      // stores "red", and a front item that does not convert drops the property without a look at
      // the second.
      if (member.items().empty()) continue;
      value = &member.items().front();
    }
    if (auto converted = readGraphsonValue(*value)) out.emplace_back(key, std::move(*converted));
  }
  return out;
}

// Edge properties: the first 64 that convert.
std::vector<std::pair<std::string_view, PropertyValue>> readEdgeProperties(const ImportJson* properties) {
  std::vector<std::pair<std::string_view, PropertyValue>> out;
  if (properties == nullptr || !properties->isObject()) return out;
  for (const auto& [key, member] : properties->members()) {
    // Counts converted properties, so members that were passed over take no place under the limit.
    if (out.size() == kMaxImportedEdgeProperties) break;
    // Unlike a vertex property, an array is not unwrapped here; readGraphsonValue gives none for
    // it and the member is left out.
    if (auto converted = readGraphsonValue(member)) out.emplace_back(key, std::move(*converted));
  }
  return out;
}

Result<LineOutcome> handleLine(GraphStore& store, Transaction& txn, std::string_view text, GraphsonPass pass,
                               IdMap& ids, NameRefusal& refusal) {
  auto line = ImportJson::parse(text);
  // Parsing precedes any look at the type, so a malformed line fails in the vertex pass and again
  // in the edge pass.
  if (!line) return LineOutcome::failed;
  const ImportJson* type = line->isObject() ? line->find("@type") : nullptr;
  bool element = type != nullptr && type->kind() == ImportJson::Kind::string &&
                 (type->text() == kVertexType || type->text() == kEdgeType);
  if (!element) return pass == GraphsonPass::vertices ? LineOutcome::failed : LineOutcome::passedOver;

  try {
    if (pass == GraphsonPass::vertices) {
      if (type->text() != kVertexType) return LineOutcome::passedOver;
      auto vertex = readGraphsonVertex(*line);
      // The reader's error is dropped here; the outcome says only that the line failed. Empty
      // names are the exception, described through `refusal`.
      if (!vertex) return LineOutcome::failed;
      if (refuseEmptyNames(store, vertex->label, vertex->properties, "label", "properties", refusal)) {
        return LineOutcome::failed;
      }
      return writeImportedVertex(store, txn, *vertex, ids);
    }
    // The type is one of the two known ones by now, so this passes over the vertex lines that the
    // first pass handled.
    if (type->text() != kEdgeType) return LineOutcome::passedOver;
    auto edge = readGraphsonEdge(*line, ids);
    if (!edge) return LineOutcome::failed;
    if (refuseEmptyNames(store, edge->label, edge->properties, "label", "properties", refusal)) {
      return LineOutcome::failed;
    }
    return writeImportedEdge(store, txn, *edge);
  } catch (const std::bad_alloc&) {
    // Thrown while converting, before anything was written.
    return LineOutcome::failed;
  }
}

}  // namespace

Result<std::string> graphsonVertexId(const ImportJson& value) {
  switch (value.kind()) {
    case ImportJson::Kind::number:
      if (value.isIntegerText()) {
        // The digits serve as the id only when they fit: 9223372036854775808 is one past the
        // largest signed value and is refused.
        if (value.asInt64()) return std::string(value.text());
        return fail(Error::InvalidId);
      }
      if (auto truncated = truncateToInt64(value.asDouble())) return std::to_string(*truncated);
      return fail(Error::InvalidId);
    case ImportJson::Kind::string:
      // Taken byte for byte, so "07" and 7 are different ids.
      return std::string(value.text());
    case ImportJson::Kind::object:
      // "@type" is not consulted. The recursion ends because the parser limits how deeply objects
      // nest.
      if (const ImportJson* inner = value.find("@value")) return graphsonVertexId(*inner);
      return fail(Error::InvalidId);
    default:
      return fail(Error::InvalidId);
  }
}

std::optional<PropertyValue> readGraphsonValue(const ImportJson& value) {
  switch (value.kind()) {
    case ImportJson::Kind::null:
      return PropertyValue::null();
    case ImportJson::Kind::boolean:
      return PropertyValue::boolean(value.asBoolean());
    case ImportJson::Kind::number:
      // A bare integer too large for 64 bits falls through to a double, whereas the same number
      // inside g:Int64 gives none in typedInteger.
      if (auto exact = value.asInt64()) return PropertyValue::integer(*exact);
      return PropertyValue::doubleValue(value.asDouble());
    case ImportJson::Kind::string:
      return PropertyValue::string(value.text());
    case ImportJson::Kind::array:
      return std::nullopt;
    case ImportJson::Kind::object:
      break;
  }
  std::string_view type;
  const ImportJson* inner = typedValue(value, type);
  if (inner == nullptr) return std::nullopt;
  if (type == "g:Int32" || type == "g:Int64" || type == "g:Long" || type == "g:Date") return typedInteger(*inner);
  if (type == "g:Double" || type == "g:Float") {
    // Text such as "NaN" is no JSON number, so the property is passed over and not stored as a
    // string.
    if (inner->kind() != ImportJson::Kind::number) return std::nullopt;
    return PropertyValue::doubleValue(inner->asDouble());
  }
  if (type == "g:VertexProperty" || type == "g:Property") {
    if (!inner->isObject()) return std::nullopt;
    const ImportJson* held = inner->find("value");
    if (held == nullptr) return std::nullopt;
    // The held value may itself be typed: a g:VertexProperty whose "value" is
    // {"@type":"g:Int32","@value":5} gives the integer 5.
    return readGraphsonValue(*held);
  }
  return std::nullopt;
}

Result<ImportedVertex> readGraphsonVertex(const ImportJson& line) {
  const ImportJson* value = line.find("@value");
  if (value == nullptr) return fail(Error::MissingValue);
  if (!value->isObject()) return fail(Error::InvalidVertex);
  ImportedVertex vertex;
  vertex.label = labelOr(*value, "vertex");
  // The id is optional, but one that is present and unusable fails the whole vertex.
  if (const ImportJson* id = value->find("id")) {
    auto text = graphsonVertexId(*id);
    if (!text) return fail(text.error());
    vertex.fileId = std::move(*text);
  }
  vertex.properties = readVertexProperties(value->find("properties"));
  if (auto checked = checkImportedNames(vertex.label, vertex.properties); !checked) return fail(checked.error());
  return vertex;
}

Result<ImportedEdge> readGraphsonEdge(const ImportJson& line, const IdMap& ids) {
  const ImportJson* value = line.find("@value");
  if (value == nullptr) return fail(Error::MissingValue);
  if (!value->isObject()) return fail(Error::InvalidEdge);
  ImportedEdge edge;
  edge.label = labelOr(*value, "edge");
  const ImportJson* outV = value->find("outV");
  if (outV == nullptr) return fail(Error::MissingOutV);
  const ImportJson* inV = value->find("inV");
  if (inV == nullptr) return fail(Error::MissingInV);
  // Both ends are converted before either is looked up, so an unusable "inV" is reported as
  // InvalidId even if the "outV" vertex is unknown.
  auto outText = graphsonVertexId(*outV);
  if (!outText) return fail(outText.error());
  auto inText = graphsonVertexId(*inV);
  if (!inText) return fail(inText.error());
  // The map is keyed by the text from graphsonVertexId, the same function that made fileId, so an
  // edge naming "7" finds a vertex written with 7. A vertex line rejected before its write added
  // nothing to the map, and an edge that relies on it fails here.
  auto out = ids.find(*outText);
  if (out == ids.end()) return fail(Error::UnknownOutVertex);
  auto in = ids.find(*inText);
  if (in == ids.end()) return fail(Error::UnknownInVertex);
  edge.out = out->second;
  edge.in = in->second;
  edge.properties = readEdgeProperties(value->find("properties"));
  if (auto checked = checkImportedNames(edge.label, edge.properties); !checked) return fail(checked.error());
  return edge;
}

Result<PassCounters> graphsonPass(const LoaderOptions& options, const std::string& path, GraphsonPass pass,
                                  IdMap& ids) {
  GraphStore& store = *options.store;
  // The lambda borrows `store`, `ids` and `pass` by reference, so it must not be kept beyond this
  // call.
  return runImportPass(options, path, PassSettings{kScope, PassLogStyle::json, false, pass == GraphsonPass::edges},
                       [&](Transaction& txn, std::string_view line, NameRefusal& refusal) {
                         return handleLine(store, txn, line, pass, ids, refusal);
                       });
}

Result<ImportSummary> loadGraphson(const LoaderOptions& options, const std::string& path) {
  // Pass 1 reads vertices and any other number edges, in step with the two names given before the
  // callback.
  return loadInTwoPasses(options, path, kScope, "vertices", "edges", [&](int pass, IdMap& ids) {
    return graphsonPass(options, path, pass == 1 ? GraphsonPass::vertices : GraphsonPass::edges, ids);
  });
}

}  // namespace ostrel
