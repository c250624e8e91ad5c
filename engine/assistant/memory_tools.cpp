#include "engine/assistant/memory_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/memory_catalogue.h"
#include "engine/assistant/memory_names.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/text_folding.h"
#include "engine/assistant/tool_arguments.h"
#include "engine/base/log.h"
#include "engine/base/unicode_forms.h"
#include "engine/base/visible_text.h"

namespace ostrel {
namespace {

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

// {"message": <message as a JSON string>}: for answers that name a caller's text.
ToolAnswer escapedMessage(std::string_view message) { return {"{\"message\": " + quotedJson(message) + "}", false}; }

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

// The refusal of a name no memory bears.
ToolAnswer notFound(std::string_view name, bool changed = false) {
  return escapedError(changed ? fmt::format("No memory is named '{}'; nothing was changed.", name)
                              : fmt::format("No memory is named '{}'.", name));
}

// A relation's endpoints that no memory bears, named in the refusal.
Result<ToolAnswer> missingEndpoint(const BrainHooks& hooks, std::string_view database, std::string_view source,
                                   std::string_view target) {
  auto s = findMemoryId(hooks, database, source);
  if (!s) return fail(s.error());
  return notFound(*s ? target : source, true);
}

// A text holds both quote characters: the query language can write no
// literal of it, and it would be stored without them (another memory's
// name, perhaps). Such a text is refused, naming the argument.
bool holdsBothQuotes(std::string_view text) noexcept {
  return text.find('\'') != std::string_view::npos && text.find('"') != std::string_view::npos;
}

std::optional<ToolAnswer> bothQuotesIn(const Json& object, std::initializer_list<std::string_view> keys,
                                       std::string_view where) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string() || !holdsBothQuotes(value->get_ref<const std::string&>())) continue;
    return escapedError(fmt::format(
        "'{}{}' holds both an apostrophe (') and a double quote (\"): the memory cannot store such a text whole; "
        "nothing was written. Leave one of them out.",
        where, key));
  }
  return std::nullopt;
}

// The names, types, relations and edge texts of a memory tool's arguments.
std::optional<ToolAnswer> bothQuotesRefusal(const Json& arguments) {
  if (auto refusal = bothQuotesIn(arguments, {"name", "type", "source", "target", "relation", "label"}, "")) {
    return refusal;
  }
  auto propertyTexts = [](const Json* properties, std::string_view where) -> std::optional<ToolAnswer> {
    if (properties == nullptr || !properties->is_object()) return std::nullopt;
    for (const auto& [key, value] : properties->items()) {
      if (value.is_string() && holdsBothQuotes(value.get_ref<const std::string&>())) {
        return escapedError(fmt::format(
            "'{}properties.{}' holds both an apostrophe (') and a double quote (\"): the memory cannot store such a "
            "text whole; nothing was written. Leave one of them out.",
            where, key));
      }
    }
    return std::nullopt;
  };
  if (auto refusal = propertyTexts(member(arguments, "properties"), "")) return refusal;
  for (std::string_view list : {"entities", "relations"}) {
    const Json* items = member(arguments, list);
    if (items == nullptr || !items->is_array()) continue;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const std::string where = fmt::format("{}[{}].", list, i);
      if (auto refusal = bothQuotesIn((*items)[i], {"name", "type", "source", "target", "relation"}, where)) {
        return refusal;
      }
      if ((*items)[i].is_object()) {
        if (auto refusal = propertyTexts(member((*items)[i], "properties"), where)) return refusal;
      }
    }
  }
  return std::nullopt;
}

// The error name of the engine's error answer ["ERROR:<name>"].
std::string_view errorAnswerName(std::string_view answer) {
  constexpr std::string_view kPrefix = "[\"ERROR:";
  if (!answer.starts_with(kPrefix)) return "GraphError";
  answer.remove_prefix(kPrefix.size());
  return answer.substr(0, answer.find('"'));
}

ToolAnswer reservedRelation(std::string_view relation) {
  return toolErrorText(fmt::format(
      "The relation name '{}' is reserved for the memory's own edges (reserved: {}); nothing was written",
      relation, kReservedRelationList));
}

// A name, type or relation that is empty or holds no visible character
// (only spaces of any width, zero-width, format or control characters)
// names nothing: refused, naming the argument; nothing is written.
bool isBlank(std::string_view text) noexcept { return !hasVisibleCharacter(text); }

std::optional<ToolAnswer> blankRefusal(std::string_view text, std::string_view where) {
  if (!isBlank(text)) return std::nullopt;
  return escapedError(fmt::format("'{}' must not be empty or blank; nothing was written.", where));
}

bool plainKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// What a JSON value is, as a refusal names it.
std::string describeJsonValue(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  if (value.is_string()) return fmt::format("the text '{}'", value.get_ref<const std::string&>());
  return jsonText(value);
}

// A relation or type as step arguments: the text as given and its other
// Unicode forms, so an edge or type an older program stored in another
// form than NFC is found by the form given (both are compared in NFC).
std::string formLiterals(std::string_view text) {
  std::string literals;
  for (const std::string& form : memoryNameForms(text)) {
    literals += fmt::format("{}{}", literals.empty() ? "" : ", ", nameLiteral(form));
  }
  return literals;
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

// A page of the edges of a memory: the edge objects, written; how many
// edges there are in all, how many the page shows, and whether it stopped
// before its limit for its size.
struct EdgePage {
  std::string items;
  std::size_t total = 0, shown = 0;
  bool cut = false;
};

// A count the engine answers: the number alone, or first in a list.
Result<std::uint64_t> countAnswer(std::string_view answer) {
  if (isErrorAnswer(answer)) return fail(Error::GraphError);
  auto root = readJson(answer);
  if (!root) return fail(root.error());
  const Json* first = root->is_array() ? (root->empty() ? nullptr : &(*root)[0]) : &*root;
  const auto count = first != nullptr ? jsonInteger(*first) : std::nullopt;
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

Result<std::uint64_t> countOf(const BrainHooks& hooks, std::string_view database, std::string_view script) {
  auto answer = runMemoryQuery(hooks, database, script);
  if (!answer) return fail(answer.error());
  return countAnswer(*answer);
}

// The edges between a memory and other Roots, outgoing first, each way in
// the engine's order (by relation, then by the other end): the page of
// them from page.offset. Each way is counted, and only the page's stretch
// of it is read: the engine builds no edge before the stretch or after it,
// so a page costs what it shows, however many edges the memory has. The
// name and type of the Root at the other end come from `reading` when it
// holds that Root, else from the brain. Each edge shows its own
// properties.
Result<EdgePage> listEntityEdges(const BrainHooks& hooks, std::string_view database, MemoryVertexId id,
                                 std::optional<std::string_view> relation, std::optional<std::string_view> direction,
                                 MemoryPage page, const MemoryCatalogue::Reading* reading = nullptr) {
  EdgePage result;
  result.items = "[";
  // The body chain's edges are never listed.
  if (relation && *relation == "CONTINUES") {
    result.items += ']';
    return result;
  }
  const std::string relationLiteral = relation ? formLiterals(*relation) : std::string();
  struct Way {
    bool outgoing;
    std::string edges;  // the traversal to the way's edges, in order
    std::uint64_t total;
  };
  std::vector<Way> ways;
  for (const bool outgoing : {true, false}) {
    if (direction && *direction != (outgoing ? "out" : "in")) continue;
    const std::string_view near = outgoing ? "out" : "in", far = outgoing ? "in" : "out";
    Way way{outgoing, fmt::format("g.V({}).{}E({}).where({}V().hasLabel('Root'))", id, near, relationLiteral, far), 0};
    auto total = countOf(hooks, database, way.edges + ".count()");
    if (!total) return fail(total.error());
    way.total = *total;
    if (!relation && way.total > 0) {
      // An edge labelled as a body chain's between two Roots (written from
      // outside) is left out, as the chain is: the listing then walks past
      // each such edge.
      auto chained = countOf(hooks, database,
                             fmt::format("g.V({}).{}E('CONTINUES').where({}V().hasLabel('Root')).count()", id, near, far));
      if (!chained) return fail(chained.error());
      if (*chained > 0) {
        way.total -= std::min(way.total, *chained);
        way.edges += ".not(hasLabel('CONTINUES'))";
      }
    }
    result.total += way.total;
    ways.push_back(std::move(way));
  }
  std::uint64_t skip = std::min<std::uint64_t>(page.offset, result.total);
  for (const Way& way : ways) {
    if (result.cut || result.shown >= page.limit) break;
    if (skip >= way.total) {
      skip -= way.total;
      continue;
    }
    const std::uint64_t wanted = std::min<std::uint64_t>(way.total - skip, page.limit - result.shown);
    auto answer = runMemoryQuery(hooks, database,
                                 fmt::format("{}.range({}, {}).elementMap()", way.edges, skip, skip + wanted));
    skip = 0;
    if (!answer) return fail(answer.error());
    if (answer->size() < 3) continue;
    if (isErrorAnswer(*answer)) return fail(Error::GraphError);
    auto edges = readJson(*answer);
    if (!edges) return fail(edges.error());
    if (!edges->is_array()) continue;
    for (const Json& edge : *edges) {
      if (!edge.is_object()) continue;
      const Json* label = member(edge, "t.label");
      if (label == nullptr || !label->is_string()) continue;
      const Json* end = member(edge, way.outgoing ? "IN" : "OUT");
      const Json* endId = end != nullptr && end->is_object() ? member(*end, "id") : nullptr;
      auto otherId = endId != nullptr ? jsonInteger(*endId) : std::nullopt;
      if (!otherId) continue;
      std::string otherName, otherType;
      if (const CatalogueEntry* held = reading != nullptr ? reading->byId(*otherId) : nullptr; held != nullptr) {
        otherName = held->name;
        if (held->typed) otherType = held->type;
      } else {
        auto other = runMemoryQuery(hooks, database, fmt::format("g.V({}).valueMap('name', 'type')", *otherId));
        if (!other) return fail(other.error());
        auto parsed = other->size() < 3 ? Result<Json>(Json()) : readJson(*other);
        if (!parsed) return fail(parsed.error());
        if (parsed->is_array() && !parsed->empty() && (*parsed)[0].is_object()) {
          otherName = std::string(textValue(member((*parsed)[0], "name")).value_or(""));
          otherType = std::string(textValue(member((*parsed)[0], "type")).value_or(""));
        }
      }
      Json properties = Json::object();
      for (const auto& [key, value] : edge.items()) {
        if (key == "t.id" || key == "t.label" || key == "IN" || key == "OUT" || key == "timestamp") continue;
        properties[key] = value;
      }
      const std::string item = fmt::format(
          "{{\"relation\":{},\"direction\":\"{}\",\"name\":{},\"type\":{},\"edge_properties\":{}}}",
          quotedJson(label->get_ref<const std::string&>()), way.outgoing ? "out" : "in", quotedJson(otherName),
          quotedJson(otherType), jsonText(properties));
      if (!appendListItem(result.items, item, result.shown)) {
        result.cut = true;
        break;
      }
      ++result.shown;
    }
  }
  result.items += ']';
  return result;
}

// One memory as the search and the listing read it.
struct MemoryEntry {
  std::string name, type, body;
};

// Every Root with its name, type and body: the whole body with
// `wholeBodies`, else only its first chunk (enough for a preview).
Result<std::vector<MemoryEntry>> readMemories(const BrainHooks& hooks, std::string_view database,
                                              std::optional<std::string_view> type, bool wholeBodies) {
  auto answer = runMemoryQuery(
      hooks, database,
      type ? fmt::format("g.V().hasLabel('Root').has('type', within({})).valueMap('name', 'type', 'body', "
                         "'chunk_count')",
                         formLiterals(*type))
           : std::string("g.V().hasLabel('Root').valueMap('name', 'type', 'body', 'chunk_count')"));
  if (!answer) return fail(answer.error());
  auto root = readJson(*answer);
  if (!root) return fail(root.error());
  std::vector<MemoryEntry> entries;
  if (!root->is_array()) return entries;
  entries.reserve(root->size());
  for (const Json& element : *root) {
    if (!element.is_object()) continue;
    auto name = textValue(member(element, "name"));
    if (!name) continue;
    MemoryEntry entry;
    entry.name = *name;
    entry.type = textValue(member(element, "type")).value_or("");
    const auto count = integerValue(member(element, "chunk_count"));
    if (wholeBodies && count && *count > 1) {
      auto body = decodedBody(hooks, database, element, *name);
      if (!body) return fail(body.error());
      if (*body) entry.body = std::move(**body);
    } else if (auto text = textValue(member(element, "body"))) {
      // The first chunk alone decodes: chunks hold a multiple of 4 characters.
      if (auto body = decodeBase64Text(*text)) entry.body = std::move(*body);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

constexpr std::size_t kPreviewBytes = kMemoryPreviewBytes;
constexpr std::size_t kContextNeighbours = 50;
constexpr std::size_t kContextEdges = 200;

// The preview of a body around the first place a word was found (the
// folded body keeps the original's byte offsets when folding changed no
// length), else from its start.
std::string bodyPreview(std::string_view body, std::string_view foldedBody, const std::vector<std::string>& words) {
  std::size_t at = std::string_view::npos;
  if (foldedBody.size() == body.size()) {
    for (const std::string& word : words) at = std::min(at, foldedBody.find(word));
  }
  if (at == std::string_view::npos || at < kPreviewBytes / 2) return textPreview(body, kPreviewBytes);
  std::size_t from = at - kPreviewBytes / 4;
  while (from < body.size() && (static_cast<unsigned char>(body[from]) & 0xC0) == 0x80) ++from;
  return "\u2026" + textPreview(body.substr(from), kPreviewBytes);
}

struct HottestEntry {
  std::string name, type;
  std::int64_t accessCount = 0, lastAccessed = 0;
  double score = 0;
};

// ---- The reads from the catalogue -----------------------------------------

constexpr std::string_view kMatchNames[] = {"name", "name words", "text"};

Result<std::string> catalogueListPage(MemoryCatalogue& catalogue, const BrainHooks& hooks, std::string_view database,
                                      std::optional<std::string_view> type, MemoryPage page) {
  auto reading = catalogue.read(hooks, database);
  if (!reading) return fail(reading.error());
  const auto& byName = reading->byName();
  std::string out = "{\"results\":[";
  std::size_t total = 0, shown = 0, from = 0;
  bool cut = false;
  auto write = [&](const CatalogueEntry& e) {
    cut = !appendListItem(out,
                          fmt::format("{{\"name\":{},\"type\":{},\"preview\":{}}}", quotedJson(e.name),
                                      quotedJson(e.type), quotedJson(textPreview(e.body, kPreviewBytes))),
                          shown);
    if (!cut) ++shown;
  };
  // The page from its offset, in name order: the walk reaches the offset
  // and the page, never further.
  auto walk = [&](auto begin, auto end, std::size_t size, auto entryOf) {
    total = size;
    from = std::min(page.offset, total);
    auto it = begin;
    std::advance(it, static_cast<std::ptrdiff_t>(from));
    for (; it != end && shown < page.limit && !cut; ++it) write(entryOf(*it));
  };
  if (type) {
    const auto& names = reading->namesOfType(*type);
    walk(names.begin(), names.end(), names.size(),
         [&](const std::string& name) -> const CatalogueEntry& { return byName.find(name)->second; });
  } else {
    const auto& ordered = reading->inNameOrder();
    walk(ordered.begin(), ordered.end(), ordered.size(), [](const CatalogueEntry* entry) -> const CatalogueEntry& {
      return *entry;
    });
  }
  out += "],";
  out += pageMembers(total, from, shown, cut);
  out += '}';
  return out;
}

Result<std::string> catalogueFind(MemoryCatalogue& catalogue, const BrainHooks& hooks, std::string_view database,
                                  std::string_view query, MemoryPage page) {
  const std::vector<std::string> words = foldedWords(foldCase(query));
  std::string phrase;
  for (const std::string& word : words) phrase += (phrase.empty() ? "" : " ") + word;
  auto reading = catalogue.read(hooks, database);
  if (!reading) return fail(reading.error());

  // A search asked again, or for its next page, before anything changed
  // reads the hits kept of it; hits are put in order only as far as the
  // pages asked for reach. The memories named exactly the query (byte for
  // byte in NFC) come first among those whose name is the query, so the
  // kept hits are the query's as given.
  const std::string exactName = nfcText(query);
  const std::string kept = phrase + '\0' + exactName;
  Ranking* ranked = reading->ranking(kept);
  if (ranked == nullptr) {
    std::vector<RankedHit> hits = reading->find(words, phrase);
    const auto isExact = [&](const RankedHit& hit) {
      return hit.rank() == 0 && nfcText(reading->entryOf(hit).name) == exactName;
    };
    const auto exactEnd = std::stable_partition(hits.begin(), hits.end(), isExact);
    std::sort(hits.begin(), exactEnd, [&](const RankedHit& a, const RankedHit& b) { return reading->before(a, b); });
    const auto exact = static_cast<std::size_t>(exactEnd - hits.begin());
    ranked = &reading->keepRanking(kept, Ranking{std::move(hits), exact});
  }
  std::vector<RankedHit>& hits = ranked->hits;
  const std::size_t from = std::min(page.offset, hits.size());
  const std::size_t end = from + std::min(page.limit, hits.size() - from);
  if (end > ranked->ordered) {
    const auto first = hits.begin() + static_cast<std::ptrdiff_t>(ranked->ordered);
    // The page's hits are picked out in linear time, then only they are
    // sorted.
    const auto last = hits.begin() + static_cast<std::ptrdiff_t>(end);
    const auto before = [&](const RankedHit& a, const RankedHit& b) { return reading->before(a, b); };
    if (last != hits.end()) std::nth_element(first, last, hits.end(), before);
    std::sort(first, last, before);
    ranked->ordered = end;
  }
  std::string out = "{\"results\":[";
  std::size_t shown = 0;
  bool cut = false;
  for (std::size_t i = from; i < end && !cut; ++i) {
    const CatalogueEntry& entry = reading->entryOf(hits[i]);
    const std::uint32_t rank = hits[i].rank();
    const std::string preview = rank == 2 ? bodyPreview(entry.body, entry.foldedBody, words)
                                          : textPreview(entry.body, kPreviewBytes);
    cut = !appendListItem(out,
                          fmt::format("{{\"name\":{},\"type\":{},\"match\":\"{}\",\"preview\":{}}}",
                                      quotedJson(entry.name), quotedJson(entry.type), kMatchNames[rank],
                                      quotedJson(preview)),
                          shown);
    if (!cut) ++shown;
  }
  out += "],";
  out += pageMembers(hits.size(), from, shown, cut);
  out += '}';
  return out;
}

// The hottest score at `now` (whole seconds), saturating at the ends of the
// 64-bit range.
double hottestScore(std::int64_t accessCount, std::int64_t lastAccessed, std::int64_t now) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, lastAccessed, &age)) {
    age = lastAccessed < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (age < 0) age = 0;
  const double factor = static_cast<double>(accessCount) + 1.0;
  return std::exp(static_cast<double>(age) / 86400.0 * -0.1) * factor;
}

// The hottest entry as memory_hottest lists it.
std::string hottestItem(std::string_view name, std::string_view type, std::int64_t accessCount,
                        std::int64_t lastAccessed, double score) {
  return fmt::format("{{\"name\":{},\"type\":{},\"access_count\":{},\"last_accessed\":{},\"score\":{}}}",
                     quotedJson(name), quotedJson(type), accessCount, lastAccessed, jsonText(Json(score)));
}

Result<std::string> catalogueHottest(MemoryCatalogue& catalogue, const Clock& clock, const BrainHooks& hooks,
                                     std::string_view database, MemoryPage page) {
  const std::size_t n = page.offset + page.limit < page.offset ? std::numeric_limits<std::size_t>::max()
                                                                : page.offset + page.limit;
  auto reading = catalogue.read(hooks, database);
  if (!reading) return fail(reading.error());
  const std::int64_t now = clock.wallMillis() / 1000;
  // By heat the entries come in score order, except those last read after
  // now (their score stops growing at now): the first n by heat and all of
  // those are scored, and the best n of them answer.
  struct Scored {
    const CatalogueEntry* entry;
    double score;
  };
  std::vector<Scored> candidates;
  const auto& byName = reading->byName();
  for (const auto& [heat, id, name] : reading->byHeat()) {
    if (candidates.size() >= n) break;
    const CatalogueEntry& entry = byName.find(name)->second;
    if (entry.lastAccessed > now) continue;
    candidates.push_back({&entry, hottestScore(entry.accessCount, entry.lastAccessed, now)});
  }
  for (const CatalogueEntry* entry : reading->accessedAfter(now)) {
    candidates.push_back({entry, hottestScore(entry->accessCount, entry->lastAccessed, now)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->id < b.entry->id;
  });
  std::string out = "{\"results\":[";
  const std::size_t from = std::min(page.offset, candidates.size());
  const std::size_t last = std::min(n, candidates.size());
  std::size_t shown = 0;
  bool cut = false;
  for (std::size_t i = from; i < last && !cut; ++i) {
    const CatalogueEntry& e = *candidates[i].entry;
    cut = !appendListItem(out,
                          hottestItem(e.name, e.typed ? std::string_view(e.type) : std::string_view("unknown"),
                                      e.accessCount, e.lastAccessed, candidates[i].score),
                          shown);
    if (!cut) ++shown;
  }
  out += "],";
  out += pageMembers(byName.size(), std::min(page.offset, byName.size()), shown, cut);
  out += '}';
  return out;
}

// Keeps the catalogue, when there is one, current after a write of the
// memory tools (`writes` runs that committed, touching `names`).
void noteWrite(const BrainHooks& hooks, std::string_view database, std::vector<std::string> names,
               std::uint64_t writes = 1) {
  if (hooks.catalogue != nullptr) hooks.catalogue->afterWrite(hooks, database, names, writes);
}

// The edges source -relation-> target as the engine maps them (the pair is
// looked up, not walked to).
Result<Json> relationEdges(const BrainHooks& hooks, std::string_view database, MemoryVertexId source,
                           MemoryVertexId target, std::string_view relation) {
  auto answer = runMemoryQuery(hooks, database,
                               fmt::format("g.V({}).outE({}).where(inV().hasId({})).elementMap()", source,
                                           formLiterals(relation), target));
  if (!answer) return fail(answer.error());
  if (isErrorAnswer(*answer)) return fail(Error::GraphError);
  if (answer->size() < 3) return Json::array();
  auto edges = readJson(*answer);
  if (!edges) return fail(edges.error());
  return edges->is_array() ? std::move(*edges) : Json::array();
}

// Replaces the edges source -relation-> target with one edge of the given
// properties, in one run; the engine seeks the pair's edges.
Result<void> relateMemories(const BrainHooks& hooks, std::string_view database, MemoryVertexId source,
                            MemoryVertexId target, std::string_view relation, const Json* properties) {
  auto steps = edgePropertySteps(properties);
  if (!steps) return fail(steps.error());
  return runMemoryExecute(
      hooks, database,
      fmt::format("g.V({0}).sideEffect(outE({1}).where(inV().hasId({2})).drop()).addE({4}).to(V({2})){3}", source,
                  formLiterals(relation), target, *steps, nameLiteral(relation)));
}

// Runs writes of memory_save_batch whose relations report, under the side
// effect 'replaced', each edge that stood before the batch and was
// replaced: the index of the entry that replaced it and the edge's map. In
// one run through the query hook, which answers them; GraphError when the
// engine refused the run (nothing written).
using ReplacedEdges = std::vector<std::pair<std::size_t, Json>>;
Result<ReplacedEdges> runReportingWrites(const BrainHooks& hooks, std::string_view database,
                                         const std::string& script) {
  auto answer = runMemoryQuery(hooks, database, script + ".cap('replaced')");
  if (!answer) return fail(answer.error());
  if (isErrorAnswer(*answer)) return fail(Error::GraphError);
  auto reported = readJson(*answer);
  if (!reported) return fail(reported.error());
  ReplacedEdges replaced;
  const Json* list = reported->is_array() && !reported->empty() ? &(*reported)[0] : nullptr;
  if (list == nullptr || !list->is_array()) return replaced;
  for (const Json& item : *list) {
    const Json* index = item.is_object() ? member(item, "index") : nullptr;
    const Json* edge = item.is_object() ? member(item, "edge") : nullptr;
    auto number = index != nullptr ? jsonInteger(*index) : std::nullopt;
    if (!number || *number < 0) continue;
    replaced.emplace_back(static_cast<std::size_t>(*number), edge != nullptr ? *edge : Json::object());
  }
  return replaced;
}

// What a relation that stood before a write lost: its properties that the
// new edge does not hold (it holds only those given), and its old weights
// when 'weight' was not given and one of them was other than 1.0 (the new
// edge has 1.0 again).
struct LostProperties {
  std::vector<std::string> dropped, oldWeights;
};

LostProperties lostProperties(const Json& before, const Json* properties) {
  auto given = [&](const std::string& key) { return properties != nullptr && properties->contains(key); };
  auto note = [](std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
  };
  LostProperties lost;
  bool weightChanged = false;
  for (const Json& edge : before) {
    if (!edge.is_object()) continue;
    for (const auto& [key, value] : edge.items()) {
      if (key == "t.id" || key == "t.label" || key == "IN" || key == "OUT" || given(key)) continue;
      if (key != "weight") {
        note(lost.dropped, key);
        continue;
      }
      note(lost.oldWeights, jsonText(value));
      weightChanged = weightChanged || !value.is_number() || value.get<double>() != 1.0;
    }
  }
  if (!weightChanged) lost.oldWeights.clear();
  return lost;
}

// What was lost, each joined after `separator`: "not given again, so
// dropped: 'note'" and "'weight' was not given, so it is 1.0 again (it was
// 0.5)"; "" when nothing was lost.
std::string lostClauses(const LostProperties& lost, std::string_view separator) {
  std::string clauses;
  if (!lost.dropped.empty()) {
    std::string keys;
    for (const std::string& key : lost.dropped) keys += fmt::format("{}'{}'", keys.empty() ? "" : ", ", key);
    clauses += fmt::format("{}not given again, so dropped: {}", separator, keys);
  }
  if (!lost.oldWeights.empty()) {
    std::string weights;
    for (std::size_t i = 0; i < lost.oldWeights.size(); ++i) {
      weights += fmt::format("{}{}", i == 0 ? "" : i + 1 == lost.oldWeights.size() ? " and " : ", ", lost.oldWeights[i]);
    }
    clauses += fmt::format("{}'weight' was not given, so it is 1.0 again ({} {})", separator,
                           lost.oldWeights.size() == 1 ? "it was" : "they were", weights);
  }
  return clauses;
}

// What memory_relate says of a relation that stood before it: updated, and
// which of the old properties went, as the new edge holds only those given
// (a weight not given is 1.0 again: the old weights are named when one of
// them was another).
std::string relationUpdated(const Json& before, const Json* properties) {
  std::string message = before.size() > 1
                            ? fmt::format("Relationship updated: {} such relationships existed and are now one, with "
                                          "the properties given",
                                          before.size())
                            : std::string("Relationship updated: it already existed, and its properties were replaced "
                                          "by those given");
  return message + lostClauses(lostProperties(before, properties), "; ") + '.';
}

// ---- The tools ------------------------------------------------------------

// The distinct types the memory vertices carrying `name` have, in the
// engine's order (none for a name no memory carries).
Result<std::vector<std::string>> memoryTypes(const BrainHooks& hooks, std::string_view database,
                                             std::string_view name) {
  auto answer = runMemoryQuery(hooks, database,
                               fmt::format("g.V().has('name', {}).{}.values('type').dedup()", nameLiteral(name),
                                           kMemoryVertexFilter));
  if (!answer) return fail(answer.error());
  std::vector<std::string> types;
  if (answer->size() < 3 || isErrorAnswer(*answer)) return types;
  auto parsed = readJson(*answer);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return types;
  for (const Json& type : *parsed) {
    if (type.is_string()) types.push_back(type.get<std::string>());
  }
  return types;
}

Result<ToolAnswer> saveTool(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                            const Json& arguments) {
  auto strings = requiredStrings(arguments, {"name", "type"}, "'name' and 'type' must be strings");
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& values = std::get<std::vector<std::string_view>>(strings);
  std::optional<std::string_view> body;
  if (const Json* value = member(arguments, "body"); value != nullptr && !value->is_null()) {
    if (!value->is_string()) return toolErrorText("'body' must be a string");
    body = value->get_ref<const std::string&>();
  }
  if (auto refusal = blankRefusal(values[0], "name")) return *refusal;
  if (auto refusal = blankRefusal(values[1], "type")) return *refusal;
  // The types the memory had: a save of another one replaces them, and
  // the answer says so.
  auto oldTypes = memoryTypes(hooks, database, values[0]);
  if (!oldTypes) return fail(oldTypes.error());
  auto saved = saveMemoryEntity(clock, hooks, database, values[0], values[1], body);
  if (!saved) return toolErrorText(fmt::format("Save failed: {}", errorName(saved.error())));
  noteWrite(hooks, database, {std::string(values[0])});
  std::string message = "Entity saved";
  std::string replacedTypes;
  std::size_t replacedCount = 0;
  for (const std::string& old : *oldTypes) {
    if (nfcText(old) == nfcText(values[1])) continue;
    replacedTypes += fmt::format("{}'{}'", replacedTypes.empty() ? "" : " and ", old);
    ++replacedCount;
  }
  if (replacedCount > 0) {
    message += fmt::format("; its type was replaced: it was {}, it is now '{}'", replacedTypes, values[1]);
  }
  if (body && body->empty()) message += "; the empty body was not stored, so its body stays as it was";
  if (message.size() == std::string_view("Entity saved").size()) return messageAnswer("Entity saved.");
  return escapedMessage(message + '.');
}

// The most relations one run of memory_save_batch writes.
constexpr std::size_t kRelationsPerRun = 2000;

Result<ToolAnswer> saveBatchTool(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                 const Json& arguments) {
  const Json* entities = member(arguments, "entities");
  if (entities == nullptr) return toolErrorText("Missing 'entities' argument");
  if (!entities->is_array()) return toolErrorText("'entities' must be an array");
  const Json* relations = member(arguments, "relations");
  if (relations != nullptr && !relations->is_array()) return toolErrorText("'relations' must be an array");

  // The entities the batch saves: objects (or JSON texts of objects) with
  // a string name and type. A batch is written whole or not at all: the
  // first entry that is no such entity refuses it, by its index (and its
  // name when it has one) and what is wrong with it, as a relation that
  // cannot be written does.
  struct Entity {
    std::string_view name, type;
    std::optional<std::string_view> body;
  };
  std::vector<Json> parsedTexts;
  parsedTexts.reserve(entities->size());
  std::vector<Entity> valid;
  auto refuseEntry = [](std::size_t index, const Json* name, std::string_view what) {
    const std::string named =
        name != nullptr && name->is_string() ? fmt::format(" ('{}')", name->get_ref<const std::string&>()) : "";
    return escapedError(fmt::format("'entities[{}]'{} {}; every entity needs a string name and type. Nothing was "
                                    "written.",
                                    index, named, what));
  };
  for (std::size_t index = 0; index < entities->size(); ++index) {
    const Json& element = (*entities)[index];
    const Json* entity = &element;
    if (element.is_string()) {
      auto read = readJson(element.get_ref<const std::string&>());
      if (!read) {
        return refuseEntry(index, nullptr,
                           fmt::format("is a text that does not read as JSON ({})", errorName(read.error())));
      }
      entity = &parsedTexts.emplace_back(std::move(*read));
    }
    if (!entity->is_object()) {
      return refuseEntry(index, nullptr,
                         fmt::format("is {}, not an entity object", element.is_string()
                                                                        ? "a JSON text of " + describeJsonValue(*entity)
                                                                        : describeJsonValue(*entity)));
    }
    const Json* name = member(*entity, "name");
    const Json* type = member(*entity, "type");
    if (name == nullptr) return refuseEntry(index, nullptr, "has no 'name'");
    if (!name->is_string()) return refuseEntry(index, nullptr, "has a 'name' that is " + describeJsonValue(*name));
    if (type == nullptr) return refuseEntry(index, name, "has no 'type'");
    if (!type->is_string()) return refuseEntry(index, name, "has a 'type' that is " + describeJsonValue(*type));
    Entity item{name->get_ref<const std::string&>(), type->get_ref<const std::string&>(), std::nullopt};
    if (auto refusal = blankRefusal(item.name, fmt::format("entities[{}].name", index))) return *refusal;
    if (auto refusal = blankRefusal(item.type, fmt::format("entities[{}].type", index))) return *refusal;
    if (const Json* value = member(*entity, "body"); value != nullptr && !value->is_null()) {
      if (!value->is_string()) {
        return escapedError(fmt::format("'entities[{}]' ('{}') has a 'body' that is {}; a body must be a string. "
                                        "Nothing was written.",
                                        index, item.name, describeJsonValue(*value)));
      }
      item.body = value->get_ref<const std::string&>();
    }
    valid.push_back(item);
  }
  // The ids of the endpoints found in memory already (each looked up
  // once); the names the batch saves are found by name when it runs.
  std::map<std::string_view, MemoryVertexId> known;
  if (relations != nullptr) {
    std::set<std::string_view> batchNames;
    for (const Entity& entity : valid) batchNames.insert(entity.name);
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
      const std::size_t index = static_cast<std::size_t>(&relation - &(*relations)[0]);
      const std::string where = fmt::format("relations[{}].relation", index);
      if (auto refusal = blankRefusal(label->get_ref<const std::string&>(), where)) return *refusal;
      if (auto problem = edgePropertyProblem(member(relation, "properties"),
                                             fmt::format("relations[{}].properties", index))) {
        return escapedError(*problem + "; nothing was written.");
      }
      for (const Json* end : {source, target}) {
        const std::string& name = end->get_ref<const std::string&>();
        if (batchNames.contains(name) || known.contains(name)) continue;
        auto id = findMemoryId(hooks, database, name);
        if (!id) return fail(id.error());
        if (!*id) {
          return escapedError(
              fmt::format("Relation endpoint '{}' is not in this batch or in memory; nothing was written.", name));
        }
        known.emplace(name, **id);
      }
    }
  }

  const std::size_t relationCount = relations != nullptr ? relations->size() : 0;
  // The types the memories had: an entry of another type replaces them,
  // and the answer says so (the last entry of a name is what is stored).
  std::map<std::string_view, std::string_view> newType;
  for (const Entity& entity : valid) newType[entity.name] = entity.type;
  // Each memory whose type the batch replaces, with the sentence naming both.
  std::vector<std::pair<std::string, std::string>> typeChanges;
  if (!newType.empty()) {
    std::string names;
    for (const auto& [named, type] : newType) names += fmt::format("{}{}", names.empty() ? "" : ", ", nameLiteral(named));
    auto answer = runMemoryQuery(hooks, database,
                                 fmt::format("g.V().has('name', within({})).{}.valueMap('name', 'type')", names,
                                             kMemoryVertexFilter));
    if (!answer) return fail(answer.error());
    if (answer->size() >= 3 && !isErrorAnswer(*answer)) {
      auto held = readJson(*answer);
      if (!held) return fail(held.error());
      std::map<std::string, std::vector<std::string>> oldTypes;
      for (const Json& element : held->is_array() ? *held : Json::array()) {
        auto name = element.is_object() ? textValue(member(element, "name")) : std::nullopt;
        auto type = element.is_object() ? textValue(member(element, "type")) : std::nullopt;
        auto given = name ? newType.find(*name) : newType.end();
        if (given == newType.end() || !type || nfcText(*type) == nfcText(given->second)) continue;
        auto& types = oldTypes[std::string(*name)];
        if (std::find(types.begin(), types.end(), *type) == types.end()) types.emplace_back(*type);
      }
      for (const auto& [name, types] : oldTypes) {
        std::string was;
        for (const std::string& type : types) was += fmt::format("{}'{}'", was.empty() ? "" : " and ", type);
        typeChanges.emplace_back(name, fmt::format("'{}' was {}, is now '{}'", name, was, newType.at(name)));
      }
    }
  }
  // A name given more than once is one memory: its last entry replaced the
  // earlier ones, and the answer says so.
  std::map<std::string_view, std::size_t> timesNamed;
  for (const Entity& entity : valid) ++timesNamed[entity.name];
  std::string replaced;
  for (const auto& [named, times] : timesNamed) {
    if (times < 2) continue;
    replaced += fmt::format("{}'{}' ({} times)", replaced.empty() ? "" : ", ", named, times);
  }
  // An empty body is not stored, as memory_save does not store one: the
  // memory keeps the body it had, unless another entry of the batch gives
  // it one. The answer names them.
  std::set<std::string_view> emptyBodies, givenBodies;
  for (const Entity& entity : valid) {
    if (entity.body) (entity.body->empty() ? emptyBodies : givenBodies).insert(entity.name);
  }
  std::vector<std::string_view> keptBodies;
  for (std::string_view named : emptyBodies) {
    if (!givenBodies.contains(named)) keptBodies.push_back(named);
  }
  // The same relation (source, relation and target) given more than once
  // is one edge: the last entry replaced the earlier ones.
  using RelationKey = std::tuple<std::string_view, std::string_view, std::string_view>;
  auto relationKey = [&](std::size_t i) {
    const Json& relation = (*relations)[i];
    return RelationKey(relation["source"].get_ref<const std::string&>(),
                       relation["relation"].get_ref<const std::string&>(),
                       relation["target"].get_ref<const std::string&>());
  };
  std::map<RelationKey, std::size_t> timesRelated;
  // Whether entry i is the first of its relation: it alone can replace a
  // relation that stood before the batch (a later one replaces the
  // batch's own edge).
  std::vector<bool> firstOfItsRelation(relationCount);
  for (std::size_t i = 0; i < relationCount; ++i) firstOfItsRelation[i] = ++timesRelated[relationKey(i)] == 1;
  std::string repeated;
  for (const auto& [key, times] : timesRelated) {
    if (times < 2) continue;
    repeated += fmt::format("{}'{}' -{}-> '{}' ({} times)", repeated.empty() ? "" : ", ", std::get<0>(key),
                            std::get<1>(key), std::get<2>(key), times);
  }
  // The properties the relation's last entry gives: what its edge holds.
  std::map<RelationKey, const Json*> lastProperties;
  for (std::size_t i = 0; i < relationCount; ++i) lastProperties[relationKey(i)] = member((*relations)[i], "properties");
  // `stored`: the distinct relations the written entries hold; `updated`:
  // those of them that replaced a relation that stood before the batch,
  // with the edges that stood (what they lost is named, as memory_relate
  // names it). The rest were created, once each however often they were
  // given.
  using Updated = std::map<RelationKey, Json>;
  auto answer = [&](std::size_t saved, std::size_t stored, const Updated& updated) {
    const std::size_t created = stored - updated.size();
    std::string message =
        relations == nullptr ? fmt::format("{} of {} entities saved", saved, entities->size())
        : updated.empty()    ? fmt::format("{} of {} entities saved, {} of {} relations created", saved,
                                           entities->size(), created, relationCount)
                             : fmt::format("{} of {} entities saved, {} of {} relations created, {} updated", saved,
                                           entities->size(), created, relationCount, updated.size());
    if (!replaced.empty()) {
      message += fmt::format("; named more than once, so the last entry of each replaced the earlier ones: {} "
                             "({} memories written)",
                             replaced, timesNamed.size());
    }
    if (!typeChanges.empty()) {
      constexpr std::size_t kChangesNamedMost = 10;
      std::string changes;
      for (std::size_t i = 0; i < std::min(typeChanges.size(), kChangesNamedMost); ++i) {
        changes += fmt::format("{}{}", i == 0 ? "" : "; ", typeChanges[i].second);
      }
      if (typeChanges.size() > kChangesNamedMost) {
        changes += fmt::format("; and {} more", typeChanges.size() - kChangesNamedMost);
      }
      message += fmt::format("; {}: {}", typeChanges.size() == 1 ? "a type was replaced" : "types were replaced",
                             changes);
    }
    if (!keptBodies.empty()) {
      std::string names;
      for (std::string_view named : keptBodies) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", named);
      message += keptBodies.size() == 1
                     ? fmt::format("; the empty body of {} was not stored, so its body stays as it was", names)
                     : fmt::format("; the empty bodies of {} were not stored, so their bodies stay as they were", names);
    }
    if (!updated.empty()) {
      constexpr std::size_t kUpdatedNamedMost = 10;
      if (updated.size() > kUpdatedNamedMost) {
        message += fmt::format("; {} relations already existed, so they were replaced with the properties given",
                               updated.size());
      } else {
        std::string names;
        for (const auto& [key, before] : updated) {
          names += fmt::format("{}'{}' -{}-> '{}'", names.empty() ? "" : ", ", std::get<0>(key), std::get<1>(key),
                               std::get<2>(key));
        }
        message += fmt::format("; {} already existed, so {} replaced with the properties given", names,
                               updated.size() == 1 ? "it was" : "they were");
      }
      // What each lost, as memory_relate says it.
      std::size_t losing = 0;
      for (const auto& [key, before] : updated) {
        const LostProperties lost = lostProperties(before, lastProperties[key]);
        if (lost.dropped.empty() && lost.oldWeights.empty()) continue;
        if (++losing > kUpdatedNamedMost) continue;
        if (updated.size() == 1) {
          message += lostClauses(lost, "; ");
        } else {
          const std::string clauses = lostClauses(lost, ", and ");
          message += fmt::format("; of '{}' -{}-> '{}': {}", std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                 clauses.substr(std::string_view(", and ").size()));
        }
      }
      if (losing > kUpdatedNamedMost) {
        message += fmt::format("; {} more of them lost properties not given again", losing - kUpdatedNamedMost);
      }
    }
    if (!repeated.empty()) {
      message += fmt::format("; the same relation given more than once, so the last entry of each replaced the "
                             "earlier ones: {} ({} {} stored)",
                             repeated, stored, stored == 1 ? "relation" : "relations");
    }
    return escapedMessage(message + '.');
  };
  // The distinct relations among the first `entriesWritten`.
  auto storedOf = [&](std::size_t entriesWritten) {
    if (entriesWritten == relationCount) return timesRelated.size();
    std::set<RelationKey> distinct;
    for (std::size_t i = 0; i < entriesWritten; ++i) distinct.insert(relationKey(i));
    return distinct.size();
  };

  // The whole batch in one run: every upsert, then every relation, in one
  // transaction.
  const std::int64_t seconds = clock.wallMillis() / 1000;
  std::string script = "g.inject(0)";
  for (const Entity& entity : valid) {
    script += ".sideEffect(";
    script += memoryUpsertTraversal(entity.name, entity.type, entity.body, seconds);
    script += ')';
  }
  // An edge is replaced, as memory_relate replaces it: the old one is
  // looked for from the end the batch names less often, so a batch of
  // relations sharing one source (or one target) walks each other end's
  // few edges, never the shared end's many once per relation.
  std::map<std::string_view, std::size_t> asSource, asTarget;
  for (std::size_t i = 0; i < relationCount; ++i) {
    ++asSource[(*relations)[i]["source"].get_ref<const std::string&>()];
    ++asTarget[(*relations)[i]["target"].get_ref<const std::string&>()];
  }
  // The first entry of a relation hands its index to the side effect
  // 'replaced' for each edge it drops: one that stood before the batch.
  auto relationSteps = [&](std::size_t index) -> Result<std::string> {
    const Json& relation = (*relations)[index];
    auto steps = edgePropertySteps(member(relation, "properties"));
    if (!steps) return fail(steps.error());
    const std::string& sourceName = relation["source"].get_ref<const std::string&>();
    const std::string& targetName = relation["target"].get_ref<const std::string&>();
    // An endpoint by its id when it is known, else by its name.
    auto vertex = [&](const std::string& name) {
      if (auto id = known.find(name); id != known.end()) return fmt::format("V({})", id->second);
      return fmt::format("V().has('name', {}).{}.limit(1)", nameLiteral(name), kMemoryVertexFilter);
    };
    auto isVertex = [&](const std::string& name) {
      if (auto id = known.find(name); id != known.end()) return fmt::format("hasId({})", id->second);
      return fmt::format("has('name', {}).{}", nameLiteral(name), kMemoryVertexFilter);
    };
    const std::string source = vertex(sourceName), target = vertex(targetName);
    const std::string label = nameLiteral(relation["relation"].get_ref<const std::string&>());
    const std::string labels = formLiterals(relation["relation"].get_ref<const std::string&>());
    const std::string drop = firstOfItsRelation[index]
                                 ? fmt::format(".sideEffect(project('index', 'edge').by(constant({})).by(elementMap())"
                                               ".aggregate('replaced')).drop()",
                                               index)
                                 : std::string(".drop()");
    std::string out;
    if (asSource[sourceName] > asTarget[targetName]) {
      out = fmt::format(".sideEffect({}.inE({}).where(outV().{}){})", target, labels, isVertex(sourceName), drop);
    } else {
      out = fmt::format(".sideEffect({}.outE({}).where(inV().{}){})", source, labels, isVertex(targetName), drop);
    }
    out += fmt::format(".sideEffect({}.addE({}).to({}){})", source, label, target, *steps);
    return out;
  };
  // The entities and the relations in one run; a batch of more relations
  // than one run holds writes the rest in runs of kRelationsPerRun after
  // it, and says how many of them were written.
  std::size_t firstRun = std::min(relationCount, kRelationsPerRun);
  for (std::size_t i = 0; i < firstRun; ++i) {
    auto steps = relationSteps(i);
    if (!steps) return fail(steps.error());
    script += *steps;
  }
  Updated updated;
  auto noteUpdated = [&](const ReplacedEdges& replaced) {
    for (const auto& [index, edge] : replaced) {
      if (index >= relationCount) continue;
      Json& before = updated.try_emplace(relationKey(index), Json::array()).first->second;
      before.push_back(edge);
    }
  };
  if (auto written = runReportingWrites(hooks, database, script); written) {
    noteUpdated(*written);
    ensureMemoryNameIndex(hooks, database);
    std::vector<std::string> names;
    names.reserve(valid.size());
    for (const Entity& entity : valid) names.emplace_back(entity.name);
    noteWrite(hooks, database, std::move(names));
    std::size_t entriesWritten = firstRun;
    while (entriesWritten < relationCount) {
      const std::size_t end = std::min(relationCount, entriesWritten + kRelationsPerRun);
      std::string more = "g.inject(0)";
      for (std::size_t i = entriesWritten; i < end; ++i) {
        auto steps = relationSteps(i);
        if (!steps) return fail(steps.error());
        more += *steps;
      }
      auto run = runReportingWrites(hooks, database, more);
      if (!run) {
        logWarning("mcp", "memory_save_batch: relations {} to {} could not be written: {}", entriesWritten, end - 1,
                   errorLogText(run.error()));
        noteWrite(hooks, database, {}, 0);
        break;
      }
      noteUpdated(*run);
      noteWrite(hooks, database, {});
      entriesWritten = end;
    }
    return answer(valid.size(), storedOf(entriesWritten), updated);
  } else {
    logWarning("mcp", "memory_save_batch: the batch as one write failed ({}); saving item by item",
               errorLogText(written.error()));
  }

  // Item by item, so the answer says what was saved; a type change is
  // named only for a memory whose save went through.
  std::size_t saved = 0;
  std::set<std::string_view> unsaved;
  for (const Entity& entity : valid) {
    auto result = saveMemoryEntity(clock, hooks, database, entity.name, entity.type, entity.body);
    if (result) {
      ++saved;
    } else {
      unsaved.insert(entity.name);
      logWarning("mcp", "memory_save_batch: failed to save '{}': {}", entity.name, errorLogText(result.error()));
    }
  }
  std::erase_if(typeChanges, [&](const auto& change) { return unsaved.contains(change.first); });
  std::set<RelationKey> stored;
  for (std::size_t i = 0; i < relationCount; ++i) {
    const Json& relation = (*relations)[i];
    Json before;
    auto result = relateEntities(hooks, database, relation["source"].get_ref<const std::string&>(),
                                 relation["target"].get_ref<const std::string&>(),
                                 relation["relation"].get_ref<const std::string&>(), member(relation, "properties"),
                                 &before);
    if (result) {
      // What stood before the first of its entries to be written was there
      // before the batch.
      if (*result && !stored.contains(relationKey(i))) updated.emplace(relationKey(i), std::move(before));
      stored.insert(relationKey(i));
    } else {
      logWarning("mcp", "memory_save_batch: relation failed: {}", errorLogText(result.error()));
    }
  }
  noteWrite(hooks, database, {}, 0);  // item by item: read whole next time
  return answer(saved, stored.size(), updated);
}

constexpr std::string_view kRelationStrings = "'source', 'target', and 'relation' must be strings";

Result<ToolAnswer> relateTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"source", "target", "relation"}, kRelationStrings);
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  if (isReservedRelation(v[2])) return reservedRelation(v[2]);
  if (auto refusal = blankRefusal(v[2], "relation")) return *refusal;
  const Json* properties = member(arguments, "properties");
  auto source = findMemoryId(hooks, database, v[0]);
  if (!source) return fail(source.error());
  auto target = findMemoryId(hooks, database, v[1]);
  if (!target) return fail(target.error());
  if (!*source || !*target) return missingEndpoint(hooks, database, v[0], v[1]);
  if (auto problem = edgePropertyProblem(properties, "properties")) {
    return escapedError(*problem + "; nothing was written.");
  }
  // The edge that stands, if any: the answer says whether it was created
  // or replaced, and what of it went.
  auto before = relationEdges(hooks, database, **source, **target, v[2]);
  if (!before) return fail(before.error());
  if (auto related = relateMemories(hooks, database, **source, **target, v[2], properties); !related) {
    return fail(related.error());
  }
  noteWrite(hooks, database, {});
  if (before->empty()) return messageAnswer("Relationship created.");
  return escapedMessage(relationUpdated(*before, properties));
}

Result<ToolAnswer> unrelateTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"source", "target", "relation"}, kRelationStrings);
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  if (isReservedRelation(v[2])) return reservedRelation(v[2]);
  if (auto refusal = blankRefusal(v[2], "relation")) return *refusal;
  auto removed = unrelateEntities(hooks, database, v[0], v[1], v[2]);
  if (!removed) {
    if (removed.error() == Error::EndpointNotFound) return missingEndpoint(hooks, database, v[0], v[1]);
    return fail(removed.error());
  }
  noteWrite(hooks, database, {}, *removed ? 1 : 0);
  return messageAnswer(*removed ? "Relationship removed." : "No such relationship.");
}

Result<ToolAnswer> supersedeTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"name", "type"}, "'name' and 'type' must be strings");
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  if (auto refusal = blankRefusal(v[1], "type")) return *refusal;
  std::optional<std::string_view> body;
  if (const Json* value = member(arguments, "body"); value != nullptr && !value->is_null()) {
    if (!value->is_string()) return toolErrorText("'body' must be a string");
    if (!value->get_ref<const std::string&>().empty()) body = value->get_ref<const std::string&>();
  }
  auto id = findMemoryId(hooks, database, v[0]);
  if (!id) return fail(id.error());
  if (!*id) return notFound(v[0], true);
  if (body) {
    if (auto written = writeMemoryBody(hooks, database, **id, *body); !written) return fail(written.error());
  }
  auto written = runMemoryExecute(hooks, database, fmt::format("g.V({}).property('type', {})", **id, nameLiteral(v[1])));
  if (!written) return fail(written.error());
  noteWrite(hooks, database, {std::string(v[0])}, body ? 2 : 1);
  return messageAnswer(body ? "Entity superseded: new type and body." : "Entity superseded.");
}

Result<ToolAnswer> forgetTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto name = requiredString(arguments, "name");
  if (auto* refusal = std::get_if<ToolAnswer>(&name)) return *refusal;
  const std::string_view entity = std::get<std::string_view>(name);
  auto id = findMemoryId(hooks, database, entity);
  if (!id) return fail(id.error());
  if (!*id) return notFound(entity, true);
  // One run: the body chains and the memories go together.
  auto dropped = runMemoryExecute(hooks, database,
                                  fmt::format("g.V().has('name', {}).{}.{}.drop()", nameLiteral(entity),
                                              kMemoryVertexFilter, memoryChainDropStep()));
  if (!dropped) return fail(dropped.error());
  noteWrite(hooks, database, {std::string(entity)});
  return messageAnswer("Entity forgotten.");
}

Result<ToolAnswer> relabelTool(const BrainHooks& hooks, std::string_view database, const Json& arguments) {
  auto strings = requiredStrings(arguments, {"name", "label"}, "'name' and 'label' must be strings");
  if (auto* refusal = std::get_if<ToolAnswer>(&strings)) return *refusal;
  const auto& v = std::get<std::vector<std::string_view>>(strings);
  auto id = findMemoryId(hooks, database, v[0]);
  if (!id) return fail(id.error());
  if (!*id) return notFound(v[0], true);
  // Through the query hook, so a refusal of the store comes back by name.
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V({}).relabel({})", **id, nameLiteral(v[1])));
  noteWrite(hooks, database, {}, 0);  // relabelled or not: read whole next time
  if (!answer) return fail(answer.error());
  if (isErrorAnswer(*answer)) {
    const std::string_view reason = errorAnswerName(*answer);
    if (reason == "LabelsAreFinal") {
      return escapedError(fmt::format(
          "Entity '{}' keeps its label: this database fixes a vertex's label when it is created (LabelsAreFinal). "
          "Nothing was changed; use memory_supersede to change its type.",
          v[0]));
    }
    return escapedError(fmt::format("Entity '{}' was not relabeled: the database refused ({}).", v[0], reason));
  }
  return messageAnswer("Entity relabeled.");
}

ToolAnswer readAnswer(std::string text) { return {std::move(text), false}; }

constexpr std::size_t kSearchPage = 20;
constexpr std::size_t kSearchPageMost = 100;
constexpr std::size_t kListPage = 50;
constexpr std::size_t kListPageMost = 500;
constexpr std::size_t kEdgePage = 100;
constexpr std::size_t kEdgePageMost = 1000;

// An optional whole-number argument: absent or null gives `fallback`.
std::variant<std::size_t, ToolAnswer> countArgument(const Json& arguments, std::string_view name,
                                                    std::size_t fallback, std::int64_t least, std::int64_t most) {
  auto number = wholeNumberArgument(arguments, name, static_cast<std::int64_t>(fallback), least, most);
  if (auto* refusal = std::get_if<std::string>(&number)) return toolErrorText(*refusal);
  return static_cast<std::size_t>(std::get<std::int64_t>(number));
}
}  // namespace

// ---- Writes -----------------------------------------------------------------

Result<void> saveMemoryEntity(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                              std::string_view name, std::string_view type, std::optional<std::string_view> body) {
  // One run: the upsert, the type, the access count and the body. Where
  // the catalogue knows the memory, or knows no memory vertex carries the
  // name, the run goes to it by id, or makes it, without a name lookup.
  const std::int64_t seconds = clock.wallMillis() / 1000;
  std::string script;
  const auto target = hooks.catalogue != nullptr ? hooks.catalogue->saveTarget(hooks, database, name) : std::nullopt;
  if (target && *target != 0) {
    // By id, but only while the vertex still carries the name: one renamed
    // by a write the catalogue has not seen is left alone.
    script = fmt::format("g.V({}).has('name', {}).property('type', {}).increment('access_count', 1)"
                         ".property('last_accessed', {})",
                         *target, nameLiteral(name), nameLiteral(type), seconds);
  } else if (target) {
    script = fmt::format("g.addV('Root').property('name', {}).property('type', {}).property('access_count', 1)"
                         ".property('last_accessed', {})",
                         nameLiteral(name), nameLiteral(type), seconds);
  } else {
    script = "g." + memoryUpsertTraversal(name, type, body, seconds);
  }
  if (target && body && !body->empty()) {
    script += '.';
    script += memoryBodySteps(*body, *target == 0);
  }
  if (target && *target != 0) {
    // The by-id write says whether it found its vertex; when it did not,
    // the memory is saved by name.
    auto touched = runMemoryQuery(hooks, database, script + ".count()");
    if (!touched) return fail(touched.error());
    if (*touched != "0" && *touched != "[0]") {
      ensureMemoryNameIndex(hooks, database);
      return {};
    }
    logWarning("mcp", "memory_save: the memory's vertex no longer carries its name; saving it by name");
    script = "g." + memoryUpsertTraversal(name, type, body, seconds);
  }
  auto upserted = runMemoryExecute(hooks, database, script);
  if (!upserted) return upserted;
  ensureMemoryNameIndex(hooks, database);
  return {};
}

std::optional<std::string> edgePropertyProblem(const Json* properties, std::string_view where) {
  if (properties == nullptr) return std::nullopt;
  if (!properties->is_object()) {
    return fmt::format("'{}' must be an object of edge properties; it is {}", where, describeJsonValue(*properties));
  }
  for (const auto& [key, value] : properties->items()) {
    if (!plainKey(key)) {
      return fmt::format("'{}' has the key '{}', which is not a plain key: a key is 1 to 64 ASCII letters, digits "
                         "or underscores",
                         where, key);
    }
    for (std::string_view reserved : {"id", "label", "timestamp", "IN", "OUT", "inV", "outV"}) {
      if (key == reserved) {
        return fmt::format("'{}.{}' is a reserved key: id, label, IN, OUT, inV, outV and timestamp name what every "
                           "edge has of its own (its id, label, ends and time) and cannot be set",
                           where, key);
      }
    }
    const bool weight = key == "weight";
    if (isBigInteger(value)) {
      return fmt::format("'{}.{}' is {}, past the largest whole number an edge property holds "
                         "(9223372036854775807)",
                         where, key, bigIntegerText(value));
    }
    if (value.is_number()) {
      // The query language reads no signed number literal: a negative
      // value is refused rather than failing in the engine after the old
      // edge has gone.
      const bool negative =
          value.is_number_float() ? std::signbit(value.get<double>()) : jsonInteger(value).value_or(-1) < 0;
      const bool finite = !value.is_number_float() || std::isfinite(value.get<double>());
      if (negative || !finite) {
        return weight ? fmt::format("'{}.weight' must be a number of at least 0; it is {}", where, jsonText(value))
                      : fmt::format("'{}.{}' is {}: the numbers of edge properties are 0 or more", where, key,
                                    jsonText(value));
      }
      continue;
    }
    if (value.is_string()) {
      if (weight) return fmt::format("'{}.weight' must be a number of at least 0; it is {}", where,
                                     describeJsonValue(value));
      continue;
    }
    return fmt::format("'{}.{}' must be a string or a number; it is {}", where, key, describeJsonValue(value));
  }
  return std::nullopt;
}

Result<std::string> edgePropertySteps(const Json* properties) {
  if (properties == nullptr) return std::string(".property('weight', 1.0)");
  if (edgePropertyProblem(properties, "properties")) return fail(Error::InvalidEdgeProperty);
  std::string steps;
  bool weight = false;
  for (const auto& [key, value] : properties->items()) {
    if (value.is_number_float()) {
      steps += fmt::format(".property('{}', {})", key, decimalDouble(value.get<double>()));
    } else if (value.is_number()) {
      steps += fmt::format(".property('{}', {})", key, *jsonInteger(value));
    } else {
      steps += fmt::format(".property('{}', {})", key, nameLiteral(value.get_ref<const std::string&>()));
    }
    if (key == "weight") weight = true;
  }
  if (!weight) steps += ".property('weight', 1.0)";
  return steps;
}

Result<bool> relateEntities(const BrainHooks& hooks, std::string_view database, std::string_view source,
                            std::string_view target, std::string_view relation, const Json* properties,
                            Json* replaced) {
  auto s = findMemoryId(hooks, database, source);
  if (!s) return fail(s.error());
  auto t = findMemoryId(hooks, database, target);
  if (!t) return fail(t.error());
  if (!*s || !*t) return fail(Error::EndpointNotFound);
  auto before = relationEdges(hooks, database, **s, **t, relation);
  if (!before) return fail(before.error());
  if (auto related = relateMemories(hooks, database, **s, **t, relation, properties); !related) {
    return fail(related.error());
  }
  if (replaced != nullptr) *replaced = *before;
  return !before->empty();
}

Result<bool> unrelateEntities(const BrainHooks& hooks, std::string_view database, std::string_view source,
                              std::string_view target, std::string_view relation) {
  auto s = findMemoryId(hooks, database, source);
  if (!s) return fail(s.error());
  auto t = findMemoryId(hooks, database, target);
  if (!t) return fail(t.error());
  if (!*s || !*t) return fail(Error::EndpointNotFound);
  const std::string r = formLiterals(relation);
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
                                std::optional<std::string_view> relation, std::optional<std::string_view> direction,
                                MemoryPage page) {
  std::optional<MemoryCatalogue::Reading> reading;
  if (hooks.catalogue != nullptr) {
    if (auto current = hooks.catalogue->read(hooks, database)) reading.emplace(std::move(*current));
  }
  Result<std::optional<MemoryVertexId>> id = reading ? reading->onlyMemoryNamed(name) : std::nullopt;
  if (!*id) id = findMemoryId(hooks, database, name);
  if (!id) return fail(id.error());
  EdgePage edges;
  edges.items = "[]";
  if (*id) {
    auto listed = listEntityEdges(hooks, database, **id, relation, direction, page, reading ? &*reading : nullptr);
    if (!listed) return fail(listed.error());
    edges = std::move(*listed);
  }
  return fmt::format("{{\"entity\":{},\"found\":{},\"edges\":{},{}}}", quotedJson(name), *id ? "true" : "false",
                     edges.items, pageMembers(edges.total, std::min(page.offset, edges.total), edges.shown, edges.cut));
}

Result<std::string> memorySearch(const BrainHooks& hooks, std::string_view database, std::string_view query) {
  // The query in each of its Unicode forms: a name stored composed or
  // decomposed holds one of them.
  const std::vector<std::string> forms = memoryNameForms(query);
  std::string filter;
  for (const std::string& form : forms) {
    filter += fmt::format("{}has('name', containing({}))", filter.empty() ? "" : ", ", nameLiteral(form));
  }
  if (forms.size() > 1) filter = "or(" + filter + ")";
  auto answer = runMemoryQuery(hooks, database, fmt::format("g.V().hasLabel('Root').{}.valueMap()", filter));
  if (!answer) return fail(answer.error());
  return writeMemoryResults(hooks, database, *answer, true);
}

Result<std::string> memoryList(const BrainHooks& hooks, std::string_view database,
                               std::optional<std::string_view> type) {
  auto answer = runMemoryQuery(
      hooks, database,
      type ? fmt::format("g.V().hasLabel('Root').has('type', within({})).valueMap()", formLiterals(*type))
           : std::string("g.V().hasLabel('Root').valueMap()"));
  if (!answer) return fail(answer.error());
  return writeMemoryResults(hooks, database, *answer, true);
}

Result<std::string> memoryListPage(const BrainHooks& hooks, std::string_view database,
                                   std::optional<std::string_view> type, MemoryPage page) {
  // A store that cannot say when it was last written is walked each time.
  if (hooks.catalogue != nullptr) {
    auto listed = catalogueListPage(*hooks.catalogue, hooks, database, type, page);
    if (listed || listed.error() != Error::OperationUnsupported) return listed;
  }
  auto entries = readMemories(hooks, database, type, false);
  if (!entries) return fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const MemoryEntry& a, const MemoryEntry& b) { return a.name < b.name; });
  const std::size_t from = std::min(page.offset, entries->size());
  const std::size_t shown = std::min(page.limit, entries->size() - from);
  std::string out = "{\"results\":[";
  std::size_t written = 0;
  bool cut = false;
  for (std::size_t i = from; i < from + shown && !cut; ++i) {
    const MemoryEntry& e = (*entries)[i];
    cut = !appendListItem(out,
                          fmt::format("{{\"name\":{},\"type\":{},\"preview\":{}}}", quotedJson(e.name),
                                      quotedJson(e.type), quotedJson(textPreview(e.body, kPreviewBytes))),
                          written);
    if (!cut) ++written;
  }
  out += "],";
  out += pageMembers(entries->size(), from, written, cut);
  out += '}';
  return out;
}

Result<std::string> memoryFind(const BrainHooks& hooks, std::string_view database, std::string_view query,
                               MemoryPage page) {
  if (hooks.catalogue != nullptr) {
    auto found = catalogueFind(*hooks.catalogue, hooks, database, query, page);
    if (found || found.error() != Error::OperationUnsupported) return found;
  }
  const std::vector<std::string> words = foldedWords(foldCase(query));
  std::string phrase;
  for (const std::string& word : words) phrase += (phrase.empty() ? "" : " ") + word;
  const std::string exactName = nfcText(query);
  auto entries = readMemories(hooks, database, std::nullopt, true);
  if (!entries) return fail(entries.error());

  // Ranks: 0 the name is the query, 1 every word is in the name, 2 every
  // word is somewhere in the name, type or body.
  struct Hit {
    const MemoryEntry* entry;
    bool exact;  // named the query byte for byte in NFC: first among its equals
    int rank;
    std::size_t wholeWords;  // query words that are whole words of the name
    std::string preview;
  };
  std::vector<Hit> hits;
  // A query word matches a word it is or begins (as the catalogue's index
  // matches it).
  const auto holds = [](const std::vector<std::string>& words, const std::string& word) {
    return std::ranges::any_of(words, [&](const std::string& held) { return held.starts_with(word); });
  };
  for (const MemoryEntry& entry : *entries) {
    const std::vector<std::string> wholeNameWords = foldedWords(foldCase(entry.name));
    std::string namePhrase;
    for (const std::string& word : wholeNameWords) namePhrase += (namePhrase.empty() ? "" : " ") + word;
    const std::vector<std::string> nameWords = withWordParts(wholeNameWords);
    const auto inName = [&](const std::string& word) { return holds(nameWords, word); };
    int rank = 2;
    if (namePhrase == phrase) {
      rank = 0;
    } else if (std::all_of(words.begin(), words.end(), inName)) {
      rank = 1;
    }
    const std::string foldedBody = foldCase(entry.body);
    std::vector<std::string> otherWords = foldedWords(foldCase(entry.type));
    for (std::string& word : foldedWords(foldedBody)) otherWords.push_back(std::move(word));
    otherWords = withWordParts(std::move(otherWords));
    if (rank == 2) {
      const bool everywhere = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return inName(word) || holds(otherWords, word);
      });
      if (!everywhere) continue;
    }
    std::size_t whole = 0;
    for (const std::string& word : words) {
      const bool wholeInName = std::ranges::count(nameWords, word) > 0;
      whole += (wholeInName ? 2 : 0) + (!wholeInName && std::ranges::count(otherWords, word) > 0 ? 1 : 0);
    }
    hits.push_back({&entry, rank == 0 && nfcText(entry.name) == exactName, rank, whole,
                    rank == 2 ? bodyPreview(entry.body, foldedBody, words) : textPreview(entry.body, kPreviewBytes)});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.wholeWords != b.wholeWords) return a.wholeWords > b.wholeWords;
    if (a.entry->name.size() != b.entry->name.size()) return a.entry->name.size() < b.entry->name.size();
    return a.entry->name < b.entry->name;
  });
  const std::size_t from = std::min(page.offset, hits.size());
  const std::size_t shown = std::min(page.limit, hits.size() - from);
  constexpr std::string_view kMatch[] = {"name", "name words", "text"};
  std::string out = "{\"results\":[";
  std::size_t written = 0;
  bool cut = false;
  for (std::size_t i = from; i < from + shown && !cut; ++i) {
    const Hit& hit = hits[i];
    cut = !appendListItem(out,
                          fmt::format("{{\"name\":{},\"type\":{},\"match\":\"{}\",\"preview\":{}}}",
                                      quotedJson(hit.entry->name), quotedJson(hit.entry->type), kMatch[hit.rank],
                                      quotedJson(hit.preview)),
                          written);
    if (!cut) ++written;
  }
  out += "],";
  out += pageMembers(hits.size(), from, written, cut);
  out += '}';
  return out;
}

Result<std::string> memoryHottest(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                  MemoryPage page) {
  if (hooks.catalogue != nullptr) {
    auto hottest = catalogueHottest(*hooks.catalogue, clock, hooks, database, page);
    if (hottest || hottest.error() != Error::OperationUnsupported) return hottest;
  }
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
  const std::size_t from = std::min(page.offset, entries.size());
  std::size_t shown = 0;
  bool cut = false;
  for (std::size_t i = from; i < entries.size() && shown < page.limit && !cut; ++i) {
    const HottestEntry& e = entries[i];
    cut = !appendListItem(out, hottestItem(e.name, e.type, e.accessCount, e.lastAccessed, e.score), shown);
    if (!cut) ++shown;
  }
  out += "],";
  out += pageMembers(entries.size(), from, shown, cut);
  out += '}';
  return out;
}

Result<std::string> memoryContext(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                  std::string_view name, ContextPage page) {
  // The memory's id, its body and type, and the names and types of the
  // Roots at the ends of its edges come from the catalogue when it holds
  // them (current with the brain); the rest from the brain.
  std::optional<MemoryCatalogue::Reading> reading;
  if (hooks.catalogue != nullptr) {
    if (auto current = hooks.catalogue->read(hooks, database)) reading.emplace(std::move(*current));
  }
  Result<std::optional<MemoryVertexId>> id = reading ? reading->onlyMemoryNamed(name) : std::nullopt;
  if (!*id) id = findMemoryId(hooks, database, name);
  if (!id) return fail(id.error());
  if (!*id) return fail(Error::NotFound);
  std::string body;
  std::optional<std::string> type;
  const CatalogueEntry* held = reading ? reading->byId(**id) : nullptr;
  if (held != nullptr && held->name == name) {
    body = held->body;
    if (held->typed) type = held->type;
  } else {
    auto read = readMemoryBody(hooks, database, **id);
    if (!read) return fail(read.error());
    if (*read) body = std::move(**read);
    auto typeAnswer = runMemoryQuery(hooks, database, fmt::format("g.V({}).values('type')", **id));
    if (!typeAnswer) return fail(typeAnswer.error());
    auto typeText = firstResultString(*typeAnswer);
    if (!typeText) return fail(typeText.error());
    type = std::move(*typeText);
  }
  // The neighbours: the Roots at the ends of its edges, in the engine's
  // order, each with its type and the preview of its body's first chunk.
  // Only those shown are read, and one more to tell whether there are
  // more; only then are they all counted.
  struct Neighbour {
    std::string name, type, preview;
  };
  static const Json kNoElements = Json::array();
  const std::string neighbourWalk = fmt::format("g.V({}).both().hasLabel('Root').dedup()", **id);
  std::vector<Neighbour> neighbourList;
  std::size_t reached = 0;  // the neighbours read, named or not
  bool neighboursRead = false;
  if (reading) {
    auto ids = runMemoryQuery(hooks, database, fmt::format("{}.limit({}).id()", neighbourWalk, kContextNeighbours + 1));
    if (!ids) return fail(ids.error());
    auto idList = readJson(*ids);
    if (!idList) return fail(idList.error());
    neighboursRead = idList->is_array();
    for (const Json& element : neighboursRead ? *idList : kNoElements) {
      auto neighbourId = jsonInteger(element);
      const CatalogueEntry* neighbour = neighbourId ? reading->byId(*neighbourId) : nullptr;
      if (neighbour == nullptr) {  // a Root the catalogue does not hold: all from the brain
        neighboursRead = false;
        neighbourList.clear();
        break;
      }
      neighbourList.push_back({neighbour->name, neighbour->typed ? neighbour->type : std::string(),
                               neighbour->firstChunkPreview});
    }
    reached = neighbourList.size();
  }
  if (!neighboursRead) {
    auto neighbours = runMemoryQuery(hooks, database,
                                     fmt::format("{}.limit({}).valueMap('name', 'type', 'body')", neighbourWalk,
                                                 kContextNeighbours + 1));
    if (!neighbours) return fail(neighbours.error());
    auto parsed = readJson(*neighbours);
    if (!parsed) return fail(parsed.error());
    reached = parsed->is_array() ? parsed->size() : 0;
    for (const Json& element : parsed->is_array() ? *parsed : kNoElements) {
      auto other = element.is_object() ? textValue(member(element, "name")) : std::nullopt;
      if (!other) continue;
      std::string preview;
      if (auto text = textValue(member(element, "body"))) {
        if (auto decoded = decodeBase64Text(*text)) preview = textPreview(*decoded, kPreviewBytes);
      }
      neighbourList.push_back(
          {std::string(*other), std::string(textValue(member(element, "type")).value_or("")), std::move(preview)});
    }
  }
  std::size_t neighbourCount = neighbourList.size();
  if (reached > kContextNeighbours) {
    auto counted = countOf(hooks, database, neighbourWalk + ".count()");
    if (!counted) return fail(counted.error());
    neighbourCount = std::max<std::size_t>(neighbourCount, *counted);
  }
  auto listed = listEntityEdges(hooks, database, **id, std::nullopt, std::nullopt, MemoryPage{0, kContextEdges},
                                reading ? &*reading : nullptr);
  if (!listed) return fail(listed.error());
  // The access is written with the read: one write by the vertex's id
  // when the catalogue knows it is the only memory of the name, else the
  // count of every memory vertex of the name (a failure is only logged).
  const bool onlyOne = reading && reading->onlyMemoryNamed(name) == *id;
  reading.reset();  // the catalogue's lock, before the write
  const std::int64_t seconds = clock.wallMillis() / 1000;
  if (onlyOne) {
    const std::string count =
        fmt::format("g.V({}).increment('access_count', 1).property('last_accessed', {})", **id, seconds);
    if (auto counted = runMemoryExecute(hooks, database, count); counted) {
      hooks.catalogue->afterAccess(hooks, database, name, seconds);
    } else {
      logWarning("mcp", "the access of '{}' could not be counted: {}", name, errorLogText(counted.error()));
      noteWrite(hooks, database, {}, 0);
    }
  } else if (auto bumped = bumpAccessStats(clock, hooks, database, name); !bumped) {
    logWarning("mcp", "bumpAccessStats failed for '{}': {}", name, errorLogText(bumped.error()));
    noteWrite(hooks, database, {}, 0);
  } else {
    noteWrite(hooks, database, {std::string(name)});
  }
  // The body from the offset asked for, cut at a character boundary.
  const std::size_t from = std::min(page.bodyOffset, body.size());
  std::string_view part = truncateUtf8(std::string_view(body).substr(from), page.bodyLimit);
  const std::size_t next = from + part.size();
  std::string out = fmt::format("{{\"entity\":{{\"name\":{},\"type\":{},\"body\":{},\"body_bytes\":{}",
                                quotedJson(name), quotedJson(type.value_or("unknown")), quotedJson(part), body.size());
  if (from > 0 || next < body.size()) {
    out += fmt::format(",\"body_offset\":{},\"body_next_offset\":{}", from,
                       next < body.size() ? fmt::format("{}", next) : std::string("null"));
  }
  out += "},\"neighbors\":[";
  for (std::size_t i = 0; i < std::min(neighbourList.size(), kContextNeighbours); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{\"name\":{},\"type\":{},\"preview\":{}}}", quotedJson(neighbourList[i].name),
                       quotedJson(neighbourList[i].type), quotedJson(neighbourList[i].preview));
  }
  out += "],\"edges\":";
  out += listed->items;
  const std::size_t edgeCount = listed->total;
  if (neighbourCount > kContextNeighbours || listed->shown < edgeCount) {
    out += fmt::format(",\"neighbors_total\":{},\"edges_total\":{},\"more\":\"Only the first {} neighbors and {} "
                       "edges are shown; memory_edges pages through the edges with limit and offset (the next "
                       "ones from offset {}).\"",
                       neighbourCount, edgeCount, std::min(neighbourList.size(), kContextNeighbours), listed->shown,
                       listed->shown);
  }
  out += '}';
  return out;
}

namespace {

// One memory tool by name, its memory names as stored.
Result<std::optional<ToolAnswer>> dispatchMemoryTool(const Clock& clock, const BrainHooks& hooks,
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
      std::string asked = value->get<std::string>();
      for (char& c : asked) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (asked != "out" && asked != "in" && asked != "both") {
        return Answer(toolErrorText("'direction' must be out, in or both"));
      }
      if (asked != "both") direction = asked == "out" ? "out" : "in";
    }
    auto limit = countArgument(arguments, "limit", kEdgePage, 1, kEdgePageMost);
    if (auto* refusal = std::get_if<ToolAnswer>(&limit)) return Answer(*refusal);
    auto offset = countArgument(arguments, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (auto* refusal = std::get_if<ToolAnswer>(&offset)) return Answer(*refusal);
    return wrapRead(memoryEdges(hooks, database, std::get<std::string_view>(entity), relation, direction,
                                MemoryPage{std::get<std::size_t>(offset), std::get<std::size_t>(limit)}));
  }
  if (name == "federation_search") {
    auto query = requiredString(arguments, "query");
    if (auto* refusal = std::get_if<ToolAnswer>(&query)) return Answer(*refusal);
    return wrapRead(memorySearch(hooks, database, std::get<std::string_view>(query)));
  }
  if (name == "memory_search") {
    auto query = requiredString(arguments, "query");
    if (auto* refusal = std::get_if<ToolAnswer>(&query)) return Answer(*refusal);
    if (foldedWords(foldCase(std::get<std::string_view>(query))).empty()) {
      return Answer(toolErrorText("'query' holds no word to search for; memory_list lists every memory"));
    }
    auto limit = countArgument(arguments, "limit", kSearchPage, 1, kSearchPageMost);
    if (auto* refusal = std::get_if<ToolAnswer>(&limit)) return Answer(*refusal);
    auto offset = countArgument(arguments, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (auto* refusal = std::get_if<ToolAnswer>(&offset)) return Answer(*refusal);
    return wrapRead(memoryFind(hooks, database, std::get<std::string_view>(query),
                               MemoryPage{std::get<std::size_t>(offset), std::get<std::size_t>(limit)}));
  }
  if (name == "memory_list") {
    std::optional<std::string_view> type;
    if (const Json* value = member(arguments, "type"); value != nullptr && value->is_string() &&
                                                        !value->get_ref<const std::string&>().empty()) {
      type = value->get_ref<const std::string&>();
    }
    auto limit = countArgument(arguments, "limit", kListPage, 1, kListPageMost);
    if (auto* refusal = std::get_if<ToolAnswer>(&limit)) return Answer(*refusal);
    auto offset = countArgument(arguments, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (auto* refusal = std::get_if<ToolAnswer>(&offset)) return Answer(*refusal);
    return wrapRead(
        memoryListPage(hooks, database, type, MemoryPage{std::get<std::size_t>(offset), std::get<std::size_t>(limit)}));
  }
  if (name == "memory_hottest") {
    auto n = countArgument(arguments, "n", 10, 1, std::numeric_limits<std::int64_t>::max());
    if (auto* refusal = std::get_if<ToolAnswer>(&n)) return Answer(*refusal);
    auto offset = countArgument(arguments, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (auto* refusal = std::get_if<ToolAnswer>(&offset)) return Answer(*refusal);
    return wrapRead(
        memoryHottest(clock, hooks, database, MemoryPage{std::get<std::size_t>(offset), std::get<std::size_t>(n)}));
  }
  if (name == "memory_context") {
    auto entity = requiredString(arguments, "name");
    if (auto* refusal = std::get_if<ToolAnswer>(&entity)) return Answer(*refusal);
    auto offset = countArgument(arguments, "body_offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (auto* refusal = std::get_if<ToolAnswer>(&offset)) return Answer(*refusal);
    auto context = memoryContext(clock, hooks, database, std::get<std::string_view>(entity),
                                 ContextPage{std::get<std::size_t>(offset)});
    if (!context && context.error() == Error::NotFound) return Answer(notFound(std::get<std::string_view>(entity)));
    return wrapRead(std::move(context));
  }
  return Answer();
}

}  // namespace

Result<std::optional<ToolAnswer>> runMemoryTool(const Clock& clock, const BrainHooks& hooks,
                                                std::string_view database, std::string_view name,
                                                const Json& arguments) {
  using Answer = std::optional<ToolAnswer>;
  if (name.starts_with("memory_") || name.starts_with("federation_")) {
    if (auto refusal = bothQuotesRefusal(arguments)) return Answer(std::move(*refusal));
  }
  // A memory name given in another Unicode form than the one it is stored
  // under is taken as the stored one; a save says so.
  auto stored = withStoredMemoryNames(hooks, database, name, arguments);
  if (!stored) return fail(stored.error());
  auto answer = dispatchMemoryTool(clock, hooks, database, name, stored->arguments ? *stored->arguments : arguments);
  const bool saves = name == "memory_save" || name == "federation_save" || name == "memory_save_batch";
  if (!answer || !*answer || (*answer)->isError || stored->renamed.empty() || !saves) return answer;
  auto said = readJson((*answer)->text);
  const Json* message = said && said->is_object() ? member(*said, "message") : nullptr;
  if (message == nullptr || !message->is_string()) return answer;
  std::string text = message->get<std::string>();
  if (text.ends_with('.')) text.pop_back();
  text += renamedMemoriesClause(stored->renamed) + '.';
  if (said->size() == 1) {
    (*answer)->text = "{\"message\": " + quotedJson(text) + "}";
  } else {
    (*said)["message"] = validUtf8(text);  // the answer's other members kept
    (*answer)->text = jsonText(*said);
  }
  return answer;
}

}  // namespace ostrel
