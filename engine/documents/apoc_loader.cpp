/*
 * Parses a line, checks it into a vertex or edge record, and only then writes that record to the
 * store. Both passes run through the same line handler and the same kind of id map: node records
 * are written together with the map, and relationship lines find their end vertices through it. A
 * line that cannot be used becomes a failed or passed-over outcome, while whatever the write step
 * reports is handed up as it is.
 */
#include "engine/documents/apoc_loader.h"

#include <new>

#include "engine/base/log.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "apoc_loader";
constexpr std::string_view kNodeType = "node";
constexpr std::string_view kRelationshipType = "relationship";

// "labels" as a string, or an array whose first element is a string; else
// "node". Further labels are not kept.
std::string_view nodeLabel(const ImportJson& line) {
  const ImportJson* labels = line.find("labels");
  if (labels == nullptr) return "node";
  // An empty string is returned as it stands, not replaced by "node"; the refusal of empty names
  // is decided later, in handleLine.
  if (labels->kind() == ImportJson::Kind::string) return labels->text();
  if (labels->kind() == ImportJson::Kind::array && !labels->items().empty() &&
      labels->items().front().kind() == ImportJson::Kind::string) {
    return labels->items().front().text();
  }
  return "node";
}

// The keys in the result are views, so the parsed line must outlive it. Members that convert keep
// the order in which the line lists them.
std::vector<std::pair<std::string_view, PropertyValue>> readProperties(const ImportJson* properties,
                                                                        std::size_t limit) {
  std::vector<std::pair<std::string_view, PropertyValue>> out;
  if (properties == nullptr || !properties->isObject()) return out;
  for (const auto& [key, member] : properties->members()) {
    // The limit counts converted members only: with a limit of 2, an array followed by three
    // numbers yields the first two numbers. What lies beyond is dropped without failing the line.
    if (out.size() == limit) break;
    if (auto converted = jsonScalarToProperty(member)) out.emplace_back(key, std::move(*converted));
  }
  return out;
}

Result<LineOutcome> handleLine(GraphStore& store, Transaction& txn, std::string_view text, ApocPass pass, IdMap& ids,
                               NameRefusal& refusal) {
  auto line = ImportJson::parse(text);
  if (!line) return LineOutcome::failed;
  // Only objects have members to look up; a line holding a bare array or number gets a null type
  // and is treated like one of unknown type.
  const ImportJson* type = line->isObject() ? line->find("type") : nullptr;
  bool element = type != nullptr && type->kind() == ImportJson::Kind::string &&
                 (type->text() == kNodeType || type->text() == kRelationshipType);
  if (!element) return pass == ApocPass::nodes ? LineOutcome::failed : LineOutcome::passedOver;

  try {
    if (pass == ApocPass::nodes) {
      if (type->text() != kNodeType) return LineOutcome::passedOver;
      auto node = readApocNode(*line);
      if (!node) return LineOutcome::failed;
      // The two strings name the JSON members the label and the properties came from, which is why
      // a node says "labels" and a relationship "label".
      if (refuseEmptyNames(store, node->label, node->properties, "labels", "properties", refusal)) {
        return LineOutcome::failed;
      }
      // Reached only after all checks have passed, so a failed line leaves no half-written vertex
      // behind.
      return writeImportedVertex(store, txn, *node, ids);
    }
    if (type->text() != kRelationshipType) return LineOutcome::passedOver;
    auto relationship = readApocRelationship(*line, ids);
    if (!relationship) return LineOutcome::failed;
    if (refuseEmptyNames(store, relationship->label, relationship->properties, "label", "properties", refusal)) {
      return LineOutcome::failed;
    }
    return writeImportedEdge(store, txn, *relationship);
  } catch (const std::bad_alloc&) {
    // Thrown while converting, before anything was written.
    return LineOutcome::failed;
  }
}

}  // namespace

Result<std::string> apocEndpointId(const ImportJson& value) {
  if (value.kind() == ImportJson::Kind::string) return std::string(value.text());
  // The number's own text serves as the id, with no conversion to a machine integer, so it matches
  // a quoted id with the same digits. A number not written as an integer falls through to
  // InvalidId.
  if (value.kind() == ImportJson::Kind::number && value.isIntegerText()) return std::string(value.text());
  return fail(Error::InvalidId);
}

std::optional<PropertyValue> jsonScalarToProperty(const ImportJson& value) {
  switch (value.kind()) {
    case ImportJson::Kind::null:
      return PropertyValue::null();
    case ImportJson::Kind::boolean:
      return PropertyValue::boolean(value.asBoolean());
    case ImportJson::Kind::number:
      // Integers are tried first to keep them exact: 9223372036854775807 stays an integer, while
      // 9223372036854775808 no longer fits and becomes a double, as 2.5 does.
      if (auto exact = value.asInt64()) return PropertyValue::integer(*exact);
      return PropertyValue::doubleValue(value.asDouble());
    case ImportJson::Kind::string:
      return PropertyValue::string(value.text());
    case ImportJson::Kind::array:
    case ImportJson::Kind::object:
      break;
  }
  return std::nullopt;
}

// Checks the id before anything else, so a node without a usable id is reported as such even if
// its names are bad too.
Result<ImportedVertex> readApocNode(const ImportJson& line) {
  const ImportJson* id = line.find("id");
  if (id == nullptr) return fail(Error::MissingId);
  auto text = apocEndpointId(*id);
  if (!text) return fail(text.error());
  ImportedVertex vertex;
  vertex.fileId = std::move(*text);
  vertex.label = nodeLabel(line);
  // Nodes have no cap on properties, unlike relationships.
  vertex.properties = readProperties(line.find("properties"), SIZE_MAX);
  // Sees only the properties that were kept: an over-long key whose value is an array has already
  // been passed over and does not fail the line.
  if (auto checked = checkImportedNames(vertex.label, vertex.properties); !checked) return fail(checked.error());
  return vertex;
}

Result<ImportedEdge> readApocRelationship(const ImportJson& line, const IdMap& ids) {
  const ImportJson* label = line.find("label");
  if (label == nullptr) return fail(Error::MissingLabel);
  if (label->kind() != ImportJson::Kind::string) return fail(Error::InvalidLabel);
  const ImportJson* start = line.find("start");
  if (start == nullptr) return fail(Error::MissingStart);
  if (!start->isObject()) return fail(Error::InvalidStart);
  const ImportJson* end = line.find("end");
  if (end == nullptr) return fail(Error::MissingEnd);
  if (!end->isObject()) return fail(Error::InvalidEnd);
  const ImportJson* startId = start->find("id");
  if (startId == nullptr) return fail(Error::MissingStartId);
  auto startText = apocEndpointId(*startId);
  if (!startText) return fail(startText.error());
  const ImportJson* endId = end->find("id");
  if (endId == nullptr) return fail(Error::MissingEndId);
  auto endText = apocEndpointId(*endId);
  if (!endText) return fail(endText.error());
  // Lookups wait until both ids have been read, so a line with an unknown start and a malformed
  // end id reports InvalidId, not UnknownStartNode.
  auto out = ids.find(*startText);
  if (out == ids.end()) return fail(Error::UnknownStartNode);
  auto in = ids.find(*endText);
  if (in == ids.end()) return fail(Error::UnknownEndNode);

  ImportedEdge edge;
  edge.label = label->text();
  // From here on the edge carries the engine's vertex ids, not the file's: it leaves the start
  // node and enters the end node.
  edge.out = out->second;
  edge.in = in->second;
  // Properties past the cap are left out and the edge is still loaded.
  edge.properties = readProperties(line.find("properties"), kMaxImportedEdgeProperties);
  if (auto checked = checkImportedNames(edge.label, edge.properties); !checked) return fail(checked.error());
  return edge;
}

Result<PassCounters> apocPass(const LoaderOptions& options, const std::string& path, ApocPass pass, IdMap& ids) {
  // Needs options.store to be set, since it is dereferenced before the pass starts.
  GraphStore& store = *options.store;
  return runImportPass(options, path, PassSettings{kScope, PassLogStyle::json, false, pass == ApocPass::relationships},
                       [&](Transaction& txn, std::string_view line, NameRefusal& refusal) {
                         return handleLine(store, txn, line, pass, ids, refusal);
                       });
}

Result<ImportSummary> loadApoc(const LoaderOptions& options, const std::string& path) {
  // Pass 1 has to be the nodes: a relationship whose ends are not yet in the map fails as unknown.
  return loadInTwoPasses(options, path, kScope, "nodes", "relationships", [&](int pass, IdMap& ids) {
    return apocPass(options, path, pass == 1 ? ApocPass::nodes : ApocPass::relationships, ids);
  });
}

}  // namespace ostrel
