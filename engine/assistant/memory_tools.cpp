#include "engine/assistant/memory_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/base/log.h"

namespace ostrel {
namespace {

constexpr std::string_view kInvalidPropertiesMessage =
    "'properties' must be an object of string or number values with plain keys (letters, digits, underscore); "
    "'weight' must be a number.";

// A text property as a property map gives it: a string, or a non-empty
// array whose first element is one.
std::optional<std::string_view> textValue(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    return jsonString((*value)[0]);
  }
  return jsonString(*value);
}

// An integer property: an integer, or a string of decimal digits, alone or
// first in an array.
std::optional<std::int64_t> integerValue(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const Json* first = value;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    first = &(*value)[0];
  }
  if (auto integer = jsonInteger(*first)) return integer;
  auto text = jsonString(*first);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t number = 0;
  auto [end, code] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (code != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

// {"error": <message as a JSON string>}: for refusals that carry a caller's text.
ToolAnswer escapedError(std::string_view message) {
  return {"{\"error\": " + jsonText(Json(validUtf8(message))) + "}", true};
}

std::string quotedJson(std::string_view text) { return jsonText(Json(validUtf8(text))); }

const Json* member(const Json& object, std::string_view name) { return jsonMember(object, name); }

std::variant<std::string_view, ToolAnswer> requiredString(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (value == nullptr) return toolErrorText(fmt::format("Missing '{}' argument", name));
  if (!value->is_string()) return toolErrorText(fmt::format("'{}' must be a string", name));
  return std::string_view(value->get_ref<const std::string&>());
}

// Two or three required strings with the shared "must be strings" refusal.
std::variant<std::vector<std::string_view>, ToolAnswer> requiredStrings(const Json& arguments,
                                                                        std::initializer_list<std::string_view> names,
                                                                        std::string_view notStrings) {
  for (std::string_view name : names) {
    if (member(arguments, name) == nullptr) return toolErrorText(fmt::format("Missing '{}' argument", name));
  }
  std::vector<std::string_view> values;
  for (std::string_view name : names) {
    const Json* value = member(arguments, name);
    if (!value->is_string()) return toolErrorText(notStrings);
    values.emplace_back(value->get_ref<const std::string&>());
  }
  return values;
}

ToolAnswer reservedRelation(std::string_view relation) {
  return toolErrorText(fmt::format("The relation name '{}' is reserved for the memory's own edges", relation));
}

bool plainKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The shortest positional decimal that reads back as the same double,
// always with a fraction so the engine keeps it a float.
std::string decimalDouble(double value) {
  char buffer[512];
  auto [end, code] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, code == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The decoded body put into a property map, or none to leave it.
Result<std::optional<std::string>> decodedBody(const BrainHooks& hooks, std::string_view database, const Json& element,
                                               std::string_view name) {
  const auto count = integerValue(member(element, "chunk_count"));
  if (!(count && *count > 1)) {
    if (auto text = textValue(member(element, "body"))) {
      if (auto body = decodeBase64Text(*text)) return std::optional<std::string>(std::move(*body));
    }
  }
  auto id = findMemoryId(hooks, database, name);
  if (!id) return fail(id.error());
  if (!*id) return std::optional<std::string>();
  return readMemoryBody(hooks, database, **id);
}

// The property-map answer with every body decoded, alone or as
// {"results":...}.
Result<std::string> writeMemoryResults(const BrainHooks& hooks, std::string_view database, std::string_view answer,
                                       bool wrap) {
  auto root = readJson(answer);
  if (!root) return fail(root.error());
  if (root->is_array()) {
    for (Json& element : *root) {
      if (!element.is_object() || !element.contains("body")) continue;
      auto name = textValue(member(element, "name"));
      if (!name) continue;
      auto body = decodedBody(hooks, database, element, *name);
      if (!body) return fail(body.error());
      if (!*body) continue;
      Json& slot = element["body"];
      if (slot.is_array() && !slot.empty()) {
        slot[0] = validUtf8(**body);
      } else {
        slot = validUtf8(**body);
      }
    }
  }
  std::string text = wrap ? "{\"results\":" : "";
  text += jsonText(*root);
  if (wrap) text += '}';
  return text;
}

Result<std::string> listEntityEdges(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                                    std::optional<std::string_view> relation,
                                    std::optional<std::string_view> direction) {
  const std::string relationLiteral = relation ? nameLiteral(*relation) : std::string();
  std::string out = "[";
  bool first = true;
  for (std::string_view way : {"out", "in"}) {
    if (direction && *direction != way) continue;
    const bool outgoing = way == "out";
    auto answer = runMemoryQuery(
        hooks, database, fmt::format("g.V({}).{}E({}).elementMap()", id, outgoing ? "out" : "in", relationLiteral));
    if (!answer) return fail(answer.error());
    if (answer->size() < 3) continue;
    auto edges = readJson(*answer);
    if (!edges) return fail(edges.error());
    if (!edges->is_array()) continue;
    for (const Json& edge : *edges) {
      if (!edge.is_object()) continue;
      const Json* label = member(edge, "t.label");
      if (label == nullptr || !label->is_string() || *label == "CONTINUES") continue;
      const Json* end = member(edge, outgoing ? "IN" : "OUT");
      if (end == nullptr || !end->is_object()) continue;
      const Json* endId = member(*end, "id");
      auto otherId = endId != nullptr ? jsonInteger(*endId) : std::nullopt;
      if (!otherId) continue;

      auto other = runMemoryQuery(hooks, database,
                                  fmt::format("g.V({}).hasLabel('Root').valueMap('name', 'type')", *otherId));
      if (!other) return fail(other.error());
      if (other->size() < 3) continue;
      auto otherMap = readJson(*other);
      if (!otherMap) return fail(otherMap.error());
      if (!otherMap->is_array() || otherMap->empty() || !(*otherMap)[0].is_object()) continue;
      auto otherName = textValue(member((*otherMap)[0], "name"));
      if (!otherName) continue;
      const std::string_view otherType = textValue(member((*otherMap)[0], "type")).value_or("");

      const Json* source = &edge;
      Json outgoingMap;
      if (!outgoing) {
        auto mirrored = runMemoryQuery(
            hooks, database,
            fmt::format("g.V({}).outE({}).where(inV().hasId({})).elementMap()", *otherId,
                        nameLiteral(label->get_ref<const std::string&>()), id));
        if (!mirrored) return fail(mirrored.error());
        if (mirrored->size() >= 3) {
          auto parsed = readJson(*mirrored);
          if (!parsed) return fail(parsed.error());
          if (parsed->is_array() && !parsed->empty() && (*parsed)[0].is_object()) {
            outgoingMap = std::move((*parsed)[0]);
            source = &outgoingMap;
          }
        }
      }
      Json properties = Json::object();
      for (const auto& [key, value] : source->items()) {
        if (key == "t.id" || key == "t.label" || key == "IN" || key == "OUT" || key == "timestamp") continue;
        properties[key] = value;
      }
      if (!first) out += ',';
      first = false;
      out += "{\"relation\":";
      out += jsonText(*label);
      out += ",\"direction\":\"";
      out += way;
      out += "\",\"name\":";
      out += quotedJson(*otherName);
      out += ",\"type\":";
      out += quotedJson(otherType);
      out += ",\"edge_properties\":";
      out += jsonText(properties);
      out += '}';
    }
  }
  out += ']';
  return out;
}

struct HottestEntry {
  std::string name, type;
  std::int64_t accessCount = 0, lastAccessed = 0;
  double score = 0;
};

// ---- The tools ------------------------------------------------------------

Result<ToolAnswer> saveTool(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                            const Json& arguments) {
  auto strings = requiredStrings(arguments, {"name", "type"}, "'name' and 'type' must be strings");
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& values = std::get<std::vector<std::string_view>>(strings);
  std::optional<std::string_view> body;
  if (const Json* value = member(arguments, "body"); value != nullptr && value->is_string()) {
    body = value->get_ref<const std::string&>();
  }
  auto saved = saveMemoryEntity(clock, hooks, database, values[0], values[1], body);
  if (!saved) return toolErrorText(fmt::format("Save failed: {}", errorName(saved.error())));
  return messageAnswer("Entity saved.");
}

bool namedInBatch(const Json& entities, std::string_view name) {
  for (const Json& entity : entities) {
    if (!entity.is_object()) continue;
    const Json* value = member(entity, "name");
    if (value != nullptr && value->is_string() && value->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

Result<ToolAnswer> saveBatchTool(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                 const Json& arguments) {
  const Json* entities = member(arguments, "entities");
  if (entities == nullptr) return toolErrorText("Missing 'entities' argument");
  if (!entities->is_array()) return toolErrorText("'entities' must be an array");
  const Json* relations = member(arguments, "relations");
  if (relations != nullptr && !relations->is_array()) return toolErrorText("'relations' must be an array");

  if (relations != nullptr) {
    for (const Json& relation : *relations) {
      if (!relation.is_object()) return toolErrorText("each relation must be an object with source, target, relation");
      const Json* source = member(relation, "source");
      const Json* target = member(relation, "target");
      const Json* label = member(relation, "relation");
      if (source == nullptr || target == nullptr || label == nullptr || !source->is_string() ||
          !target->is_string() || !label->is_string()) {
        return toolErrorText("each relation needs string source, target and relation");
      }
      if (isReservedRelation(label->get_ref<const std::string&>())) {
        return reservedRelation(label->get_ref<const std::string&>());
      }
      if (const Json* properties = member(relation, "properties"); properties != nullptr) {
        if (!edgePropertySteps(properties)) {
          return toolErrorText("a relation has invalid 'properties'; nothing was written");
        }
      }
      for (const Json* end : {source, target}) {
        const std::string& name = end->get_ref<const std::string&>();
        if (namedInBatch(*entities, name)) continue;
        auto id = findMemoryId(hooks, database, name);
        if (!id) return fail(id.error());
        if (!*id) {
          return escapedError(
              fmt::format("Relation endpoint '{}' is not in this batch or in memory; nothing was written.", name));
        }
      }
    }
  }

  std::size_t saved = 0;
  for (const Json& element : *entities) {
    Json parsed;
    const Json* entity = &element;
    if (element.is_string()) {
      auto read = readJson(element.get_ref<const std::string&>());
      if (!read) continue;
      parsed = std::move(*read);
      entity = &parsed;
    }
    if (!entity->is_object()) continue;
    const Json* name = member(*entity, "name");
    const Json* type = member(*entity, "type");
    if (name == nullptr || type == nullptr || !name->is_string() || !type->is_string()) continue;
    std::optional<std::string_view> body;
    if (const Json* value = member(*entity, "body"); value != nullptr && value->is_string()) {
      body = value->get_ref<const std::string&>();
    }
    auto result = saveMemoryEntity(clock, hooks, database, name->get_ref<const std::string&>(),
                                   type->get_ref<const std::string&>(), body);
    if (result) {
      ++saved;
    } else {
      logWarning("mcp", "memory_save_batch: failed to save '{}': {}", name->get_ref<const std::string&>(),
                 errorLogText(result.error()));
    }
  }
  if (relations == nullptr) {
    return messageAnswer(fmt::format("{} of {} entities saved.", saved, entities->size()));
  }
  std::size_t created = 0;
  for (const Json& relation : *relations) {
    auto result = relateEntities(hooks, database, relation["source"].get_ref<const std::string&>(),
                                 relation["target"].get_ref<const std::string&>(),
                                 relation["relation"].get_ref<const std::string&>(), member(relation, "properties"));
    if (result) {
      ++created;
    } else {
      logWarning("mcp", "memory_save_batch: relation failed: {}", errorLogText(result.error()));
    }
  }
  return messageAnswer(fmt::format("{} of {} entities saved, {} of {} relations created.", saved, entities->size(),
                                   created, relations->size()));
}

constexpr std::string_view kRelationStrings = "'source', 'target', and 'relation' must be strings";

Result<ToolAnswer> relateTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"source", "target", "relation"}, kRelationStrings);
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  if (isReservedRelation(v[2])) return reservedRelation(v[2]);
  auto related = relateEntities(hooks, database, v[0], v[1], v[2], member(arguments, "properties"));
  if (!related) {
    if (related.error() == Error::EndpointNotFound) return toolErrorText("Source or target entity not found.");
    if (related.error() == Error::InvalidEdgeProperty) return toolErrorText(kInvalidPropertiesMessage);
    return fail(related.error());
  }
  return messageAnswer("Relationship created.");
}

Result<ToolAnswer> unrelateTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"source", "target", "relation"}, kRelationStrings);
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  if (isReservedRelation(v[2])) return reservedRelation(v[2]);
  auto removed = unrelateEntities(hooks, database, v[0], v[1], v[2]);
  if (!removed) {
    if (removed.error() == Error::EndpointNotFound) return toolErrorText("Source or target entity not found.");
    return fail(removed.error());
  }
  return messageAnswer(*removed ? "Relationship removed." : "No such relationship.");
}

Result<ToolAnswer> supersedeTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"name", "type"}, "'name' and 'type' must be strings");
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  auto written = runMemoryExecute(hooks, database,
                                  fmt::format("g.V().has('name', {}).{}.property('type', {})", nameLiteral(v[0]),
                                              kMemoryVertexFilter, nameLiteral(v[1])));
  if (!written) return fail(written.error());
  return messageAnswer("Entity superseded.");
}

Result<ToolAnswer> forgetTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto name = requiredString(arguments, "name");
  if (auto* refusal = std::get_if<ToolAnswer>(&name)) return *refusal;
  const std::string_view entity = std::get<std::string_view>(name);
  auto id = findMemoryId(hooks, database, entity);
  if (!id) return fail(id.error());
  if (*id) {
    auto answer = runMemoryQuery(hooks, database, fmt::format("g.V({}).values('chunk_count')", **id));
    if (!answer) return fail(answer.error());
    auto count = firstResultInteger(*answer);
    if (!count) return fail(count.error());
    if (auto dropped = dropRopeLeaves(hooks, database, **id, count->value_or(1)); !dropped) {
      return fail(dropped.error());
    }
  }
  auto dropped = runMemoryExecute(
      hooks, database, fmt::format("g.V().has('name', {}).{}.drop()", nameLiteral(entity), kMemoryVertexFilter));
  if (!dropped) return fail(dropped.error());
  return messageAnswer("Entity forgotten.");
}

Result<ToolAnswer> relabelTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"name", "label"}, "'name' and 'label' must be strings");
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  auto written = runMemoryExecute(hooks, database,
                                  fmt::format("g.V().has('name', {}).{}.relabel({})", nameLiteral(v[0]),
                                              kMemoryVertexFilter, nameLiteral(v[1])));
  if (!written) return fail(written.error());
  return messageAnswer("Entity relabeled.");
}

ToolAnswer readAnswer(std::string text) { return {std::move(text), false}; }

}  // namespace

// ---- Writes -----------------------------------------------------------------

Result<void> saveMemoryEntity(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                              std::string_view name, std::string_view type, std::optional<std::string_view> body) {
  const std::string n = nameLiteral(name);
  auto upserted = runMemoryExecute(
      hooks, database,
      fmt::format("g.V().has('name', {0}).{1}.fold().coalesce(unfold(), addV('Root').property('name', {0}))"
                  ".property('type', {2})",
                  n, kMemoryVertexFilter, nameLiteral(type)));
  if (!upserted) return upserted;
  if (body && !body->empty()) {
    auto id = findMemoryId(hooks, database, name);
    if (!id) return fail(id.error());
    if (!*id) return fail(Error::EntityNotFoundAfterUpsert);
    if (auto written = writeMemoryBody(hooks, database, **id, *body); !written) return written;
  }
  if (auto bumped = bumpAccessStats(clock, hooks, database, name); !bumped) {
    logWarning("mcp", "bumpAccessStats failed for '{}': {}", name, errorLogText(bumped.error()));
  }
  return {};
}

Result<std::string> edgePropertySteps(const Json* properties) {
  if (properties == nullptr) return std::string(".property('weight', 1.0)");
  if (!properties->is_object()) return fail(Error::InvalidEdgeProperty);
  std::string steps;
  bool weight = false;
  for (const auto& [key, value] : properties->items()) {
    if (!plainKey(key)) return fail(Error::InvalidEdgeProperty);
    for (std::string_view refused : {"id", "label", "timestamp", "IN", "OUT", "inV", "outV"}) {
      if (key == refused) return fail(Error::InvalidEdgeProperty);
    }
    if (value.is_number_float()) {
      const double number = value.get<double>();
      // The query language reads no signed number literal: a negative
      // value is refused rather than failing in the engine after the old
      // edge has gone.
      if (!std::isfinite(number) || std::signbit(number)) return fail(Error::InvalidEdgeProperty);
      steps += fmt::format(".property('{}', {})", key, decimalDouble(number));
      if (key == "weight") weight = true;
    } else if (value.is_number_integer()) {
      auto integer = jsonInteger(value);
      if (!integer || *integer < 0) return fail(Error::InvalidEdgeProperty);
      steps += fmt::format(".property('{}', {})", key, *integer);
      if (key == "weight") weight = true;
    } else if (value.is_string()) {
      if (key == "weight") return fail(Error::InvalidEdgeProperty);
      steps += fmt::format(".property('{}', {})", key, nameLiteral(value.get_ref<const std::string&>()));
    } else {
      return fail(Error::InvalidEdgeProperty);
    }
  }
  if (!weight) steps += ".property('weight', 1.0)";
  return steps;
}

Result<void> relateEntities(const BrainHooks& hooks, std::string_view database, std::string_view source,
                            std::string_view target, std::string_view relation, const Json* properties) {
  auto s = findMemoryId(hooks, database, source);
  if (!s) return fail(s.error());
  auto t = findMemoryId(hooks, database, target);
  if (!t) return fail(t.error());
  if (!*s || !*t) return fail(Error::EndpointNotFound);
  auto steps = edgePropertySteps(properties);
  if (!steps) return fail(steps.error());
  const std::string r = nameLiteral(relation);
  if (auto dropped = runMemoryExecute(hooks, database,
                                      fmt::format("g.V({}).outE({}).where(inV().hasId({})).drop()", **s, r, **t));
      !dropped) {
    return dropped;
  }
  return runMemoryExecute(hooks, database, fmt::format("g.V({}).addE({}).to({}){}", **s, r, **t, *steps));
}

Result<bool> unrelateEntities(const BrainHooks& hooks, std::string_view database, std::string_view source,
                              std::string_view target, std::string_view relation) {
  auto s = findMemoryId(hooks, database, source);
  if (!s) return fail(s.error());
  auto t = findMemoryId(hooks, database, target);
  if (!t) return fail(t.error());
  if (!*s || !*t) return fail(Error::EndpointNotFound);
  const std::string r = nameLiteral(relation);
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V({}).outE({}).where(inV().hasId({})).id()", **s, r, **t));
  if (!answer) return fail(answer.error());
  auto edge = firstResultInteger(*answer);
  if (!edge) return fail(edge.error());
  if (!*edge) return false;
  auto dropped =
      runMemoryExecute(hooks, database, fmt::format("g.V({}).outE({}).where(inV().hasId({})).drop()", **s, r, **t));
  if (!dropped) return fail(dropped.error());
  return true;
}

// ---- Reads ------------------------------------------------------------------

Result<std::string> memoryEdges(const BrainHooks& hooks, std::string_view database, std::string_view name,
                                std::optional<std::string_view> relation, std::optional<std::string_view> direction) {
  auto id = findMemoryId(hooks, database, name);
  if (!id) return fail(id.error());
  std::string edges = "[]";
  if (*id) {
    auto listed = listEntityEdges(hooks, database, **id, relation, direction);
    if (!listed) return fail(listed.error());
    edges = std::move(*listed);
  }
  return fmt::format("{{\"entity\":{},\"found\":{},\"edges\":{}}}", quotedJson(name), *id ? "true" : "false", edges);
}

Result<std::string> memorySearch(const BrainHooks& hooks, std::string_view database, std::string_view query) {
  auto answer = runMemoryQuery(
      hooks, database, fmt::format("g.V().hasLabel('Root').has('name', containing({})).valueMap()", nameLiteral(query)));
  if (!answer) return fail(answer.error());
  return writeMemoryResults(hooks, database, *answer, true);
}

Result<std::string> memoryList(const BrainHooks& hooks, std::string_view database,
                               std::optional<std::string_view> type) {
  auto answer = runMemoryQuery(
      hooks, database,
      type ? fmt::format("g.V().hasLabel('Root').has('type', {}).valueMap()", nameLiteral(*type))
           : std::string("g.V().hasLabel('Root').valueMap()"));
  if (!answer) return fail(answer.error());
  return writeMemoryResults(hooks, database, *answer, true);
}

Result<std::string> memoryHottest(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                  std::uint64_t n) {
  auto answer =
      runMemoryQuery(hooks, database, "g.V().hasLabel('Root').valueMap('name', 'type', 'access_count', 'last_accessed')");
  if (!answer) return fail(answer.error());
  auto root = readJson(*answer);
  if (!root) return fail(root.error());
  const std::int64_t now = clock.wallMillis() / 1000;
  std::vector<HottestEntry> entries;
  if (root->is_array()) {
    for (const Json& element : *root) {
      if (!element.is_object()) continue;
      auto name = textValue(member(element, "name"));
      if (!name) continue;
      HottestEntry entry;
      entry.name = *name;
      entry.type = textValue(member(element, "type")).value_or("unknown");
      entry.accessCount = integerValue(member(element, "access_count")).value_or(0);
      entry.lastAccessed = integerValue(member(element, "last_accessed")).value_or(0);
      // Saturating: neither the age nor the count can wrap at the ends of
      // the 64-bit range.
      std::int64_t age = 0;
      if (__builtin_sub_overflow(now, entry.lastAccessed, &age)) {
        age = entry.lastAccessed < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
      }
      if (age < 0) age = 0;
      const double factor = static_cast<double>(entry.accessCount) + 1.0;
      entry.score = std::exp(static_cast<double>(age) / 86400.0 * -0.1) * factor;
      entries.push_back(std::move(entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HottestEntry& a, const HottestEntry& b) { return a.score > b.score; });
  std::string out = "{\"results\":[";
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(n, entries.size()));
  for (std::size_t i = 0; i < shown; ++i) {
    const HottestEntry& e = entries[i];
    if (i > 0) out += ',';
    out += fmt::format("{{\"name\":{},\"type\":{},\"access_count\":{},\"last_accessed\":{},\"score\":{}}}",
                       quotedJson(e.name), quotedJson(e.type), e.accessCount, e.lastAccessed, jsonText(Json(e.score)));
  }
  out += "]}";
  return out;
}

Result<std::string> memoryContext(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                  std::string_view name) {
  const std::string l = nameLiteral(name);
  auto id = findMemoryId(hooks, database, name);
  if (!id) return fail(id.error());
  std::string body;
  if (*id) {
    auto read = readMemoryBody(hooks, database, **id);
    if (!read) return fail(read.error());
    if (*read) body = std::move(**read);
  }
  auto typeAnswer =
      runMemoryQuery(hooks, database, fmt::format("g.V().has('name', {}).{}.values('type')", l, kMemoryVertexFilter));
  if (!typeAnswer) return fail(typeAnswer.error());
  auto type = firstResultString(*typeAnswer);
  if (!type) return fail(type.error());
  auto neighbours = runMemoryQuery(
      hooks, database,
      fmt::format("g.V().has('name', {}).{}.both().hasLabel('Root').dedup().valueMap()", l, kMemoryVertexFilter));
  if (!neighbours) return fail(neighbours.error());
  auto neighboursText = writeMemoryResults(hooks, database, *neighbours, false);
  if (!neighboursText) return fail(neighboursText.error());
  if (auto bumped = bumpAccessStats(clock, hooks, database, name); !bumped) {
    logWarning("ffi", "bumpAccessStats failed for '{}': {}", name, errorLogText(bumped.error()));
  }
  std::string edges = "[]";
  if (*id) {
    auto listed = listEntityEdges(hooks, database, **id, std::nullopt, std::nullopt);
    if (!listed) return fail(listed.error());
    edges = std::move(*listed);
  }
  return fmt::format("{{\"entity\":{{\"name\":{},\"type\":{},\"body\":{}}},\"neighbors\":{},\"edges\":{}}}",
                     quotedJson(name), quotedJson(type->value_or("unknown")), quotedJson(body), *neighboursText,
                     edges);
}

Result<std::optional<ToolAnswer>> runMemoryTool(const Clock& clock, const BrainHooks& hooks,
                                                std::string_view database, std::string_view name,
                                                const Json& arguments) {
  using Answer = std::optional<ToolAnswer>;
  auto wrap = [](Result<ToolAnswer>&& answer) -> Result<Answer> {
    if (!answer) return fail(answer.error());
    return Answer(std::move(*answer));
  };
  auto wrapRead = [](Result<std::string>&& text) -> Result<Answer> {
    if (!text) return fail(text.error());
    return Answer(readAnswer(std::move(*text)));
  };
  if (name == "memory_save" || name == "federation_save") return wrap(saveTool(clock, hooks, database, arguments));
  if (name == "memory_save_batch") return wrap(saveBatchTool(clock, hooks, database, arguments));
  if (name == "memory_relate") return wrap(relateTool(hooks, database, arguments));
  if (name == "memory_unrelate") return wrap(unrelateTool(hooks, database, arguments));
  if (name == "memory_supersede") return wrap(supersedeTool(hooks, database, arguments));
  if (name == "memory_forget") return wrap(forgetTool(hooks, database, arguments));
  if (name == "memory_relabel") return wrap(relabelTool(hooks, database, arguments));
  if (name == "memory_edges") {
    auto entity = requiredString(arguments, "name");
    if (auto* refusal = std::get_if<ToolAnswer>(&entity)) return Answer(*refusal);
    std::optional<std::string_view> relation, direction;
    if (const Json* value = member(arguments, "relation"); value != nullptr && value->is_string()) {
      relation = value->get_ref<const std::string&>();
    }
    if (const Json* value = member(arguments, "direction"); value != nullptr && value->is_string()) {
      if (*value != "out" && *value != "in") return Answer(toolErrorText("'direction' must be out or in"));
      direction = value->get_ref<const std::string&>();
    }
    return wrapRead(memoryEdges(hooks, database, std::get<std::string_view>(entity), relation, direction));
  }
  if (name == "memory_search" || name == "federation_search") {
    auto query = requiredString(arguments, "query");
    if (auto* refusal = std::get_if<ToolAnswer>(&query)) return Answer(*refusal);
    return wrapRead(memorySearch(hooks, database, std::get<std::string_view>(query)));
  }
  if (name == "memory_list") {
    std::optional<std::string_view> type;
    if (const Json* value = member(arguments, "type"); value != nullptr && value->is_string() &&
                                                        !value->get_ref<const std::string&>().empty()) {
      type = value->get_ref<const std::string&>();
    }
    return wrapRead(memoryList(hooks, database, type));
  }
  if (name == "memory_hottest") {
    std::uint64_t n = 10;
    if (const Json* value = member(arguments, "n"); value != nullptr) {
      if (auto count = jsonInteger(*value); count && *count >= 1) n = static_cast<std::uint64_t>(*count);
    }
    return wrapRead(memoryHottest(clock, hooks, database, n));
  }
  if (name == "memory_context") {
    auto entity = requiredString(arguments, "name");
    if (auto* refusal = std::get_if<ToolAnswer>(&entity)) return Answer(*refusal);
    return wrapRead(memoryContext(clock, hooks, database, std::get<std::string_view>(entity)));
  }
  return Answer();
}

}  // namespace ostrel
