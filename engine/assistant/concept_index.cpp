/*
 * Connects memory nodes to concepts through "about" edges and reads them back, by building Gremlin
 * scripts and running them through a NoteToolContext made afresh for each call. On the saving side
 * the node is found by name, its old edges are dropped, all concepts are loaded into an in-memory
 * index, and each given name is resolved there before an edge is added. On the reading side the
 * edges are followed to concept names and the sections mentioning them, and the outcome is spliced
 * into an answer that is already JSON text. Stored text is percent-escaped, so it is decoded
 * before it is compared or shown.
 */
#include "engine/assistant/concept_index.h"

#include <unordered_set>

#include <fmt/format.h>

#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/memory_names.h"
#include "engine/assistant/note_targets.h"

namespace ostrel {
namespace {

// Null stands for a missing key as well as for a value that is not a string. The pointer leads
// into `object`, so it is good only while that object lives unchanged.
const std::string* stringField(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::int64_t intField(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value != nullptr && value->is_number_integer() && !value->is_number_unsigned() ? value->get<std::int64_t>()
                                                                                          : 0;
}

std::string decodedField(const Json& object, std::string_view key) {
  const std::string* value = stringField(object, key);
  return value != nullptr ? percentDecode(*value) : std::string();
}

// Once a first non-blank character exists, a last one must too, so the length cannot underflow: "
// ab " gives first 2, last 3 and length 2. The view shares the caller's buffer.
std::string_view trimBlank(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// A failed script leaves its message in the context that ran it, so a caller that wants
// lastGremlinError must keep this object and pass the same one to every helper.
NoteToolContext ragToolContext(const RagContext& rag) {
  NoteToolContext context;
  context.hookContext = rag.brain.context;
  context.hooks = rag.brain.hooks;
  context.database = rag.brainDatabase;
  return context;
}

// Two levels of outcome: an error means a script failed, while a success holding an empty optional
// means that no form of the name matched. Callers must test both.
Result<std::optional<std::int64_t>> findRootByName(NoteToolContext& context, std::string_view name) {
  // Memory names are written with nameLiteral; the same literal finds them,
  // in each Unicode form the name may be stored in.
  for (const std::string& form : memoryNameForms(name)) {
    // Forms are tried in the order memoryNameForms gives them and the first hit ends the search. A
    // failing script ends it too, rather than going on to the next form.
    auto answer =
        runGremlinChecked(context, fmt::format("g.V().hasLabel('Root').has('name', {}).id()", nameLiteral(form)));
    if (!answer) return fail(answer.error());
    if (answer->is_number_integer()) return std::optional<std::int64_t>(answer->get<std::int64_t>());
    // When several nodes carry the name, the first id of the array is taken.
    if (answer->is_array() && !answer->empty() && answer->front().is_number_integer()) {
      return std::optional<std::int64_t>(answer->front().get<std::int64_t>());
    }
  }
  return std::optional<std::int64_t>();
}

// Reads every concept with one script, so that many names can be resolved without a query for
// each. An answer that is no array gives an empty index, and elements without an integer "t.id"
// are passed over.
Result<ConceptIndex> loadConceptIndex(NoteToolContext& context) {
  auto answer = runGremlinChecked(context, allConceptsQuery());
  if (!answer) return fail(answer.error());
  ConceptIndex index;
  if (!answer->is_array()) return index;
  for (const Json& element : *answer) {
    if (!element.is_object()) continue;
    const Json* idValue = jsonMember(element, "t.id");
    if (idValue == nullptr || !idValue->is_number_integer()) continue;
    const std::int64_t id = idValue->get<std::int64_t>();
    if (const std::string* key = stringField(element, "ckey")) index.byKey[percentDecode(*key)] = id;
    const std::string* aliases = stringField(element, "aliases");
    const std::string_view stored = aliases != nullptr ? std::string_view(*aliases) : std::string_view();
    // Kept exactly as stored, still escaped and with its bars. A concept without aliases gets an
    // empty entry, so each indexed id is present here.
    index.aliasesById[id] = std::string(stored);
    std::size_t at = 0;
    // Splits on bars and ignores empty pieces: "|ab|c|" yields "ab" and "c", and the round at
    // position 6, the end, adds nothing. Decoding comes after the split because an alias may hold
    // an escaped bar (%7C), which would otherwise cut it in two.
    while (at <= stored.size()) {
      const auto bar = std::min(stored.find('|', at), stored.size());
      if (bar > at) index.byKey[percentDecode(stored.substr(at, bar - at))] = id;
      at = bar + 1;
    }
  }
  return index;
}

// An empty optional means the script ran but gave no string, for instance because the concept has
// no name. The caller has to decode the text.
Result<std::optional<std::string>> conceptName(NoteToolContext& context, std::int64_t id) {
  auto answer = runGremlinChecked(context, conceptNameQuery(id));
  if (!answer) return fail(answer.error());
  if (answer->is_array() && !answer->empty() && answer->front().is_string()) {
    return std::optional<std::string>(answer->front().get<std::string>());
  }
  return std::optional<std::string>();
}

Result<std::vector<SectionRef>> conceptMentions(NoteToolContext& context, std::int64_t id) {
  // The limit applies before the checks below, so sections skipped there are not made up for and
  // fewer than 12 may come back.
  auto answer = runGremlinChecked(context, fmt::format("g.V({}).in('mentions').limit(12).elementMap()", id));
  if (!answer) return fail(answer.error());
  std::vector<SectionRef> sections;
  if (!answer->is_array()) return sections;
  for (const Json& element : *answer) {
    if (!element.is_object()) continue;
    const std::string* pid = stringField(element, "pid");
    if (pid == nullptr) continue;
    // A section holds only its document's pid, so the path takes one more query for each section.
    auto path = runGremlinChecked(
        context, fmt::format("g.V().hasLabel('Document').has('pid', {}).values('dpath')", quotedLiteral(*pid)));
    if (!path) return fail(path.error());
    // A section whose document or path cannot be found is left out, while a failed script gives up
    // the whole list.
    if (!path->is_array() || path->empty() || !path->front().is_string()) continue;
    SectionRef section;
    section.path = percentDecode(path->front().get_ref<const std::string&>());
    section.index = intField(element, "sidx");
    section.title = decodedField(element, "stitle");
    section.summary = decodedField(element, "summary");
    section.start = intField(element, "start");
    section.end = intField(element, "end");
    sections.push_back(std::move(section));
  }
  return sections;
}

Json writeSectionRef(const std::vector<SectionRef>& sections) {
  Json array = Json::array();
  for (const SectionRef& section : sections) {
    Json object = Json::object();
    // Decoded text can hold arbitrary bytes, so each text field passes through validUtf8 before it
    // enters the JSON.
    object["path"] = validUtf8(section.path);
    object["index"] = section.index;
    object["title"] = validUtf8(section.title);
    object["summary"] = validUtf8(section.summary);
    object["start"] = section.start;
    object["end"] = section.end;
    array.push_back(std::move(object));
  }
  return array;
}

Result<std::optional<ToolAnswer>> linkMemoryAbout(const RagContext& rag, const Json& arguments,
                                                  std::string_view saveAnswer) {
  if (!arguments.is_object()) return std::optional<ToolAnswer>();
  const Json* about = jsonMember(arguments, "about");
  // A missing or null "about" leaves the existing links alone. An empty array is different: it
  // goes on, drops the old links and adds none.
  if (about == nullptr || about->is_null()) return std::optional<ToolAnswer>();
  if (!about->is_array()) return std::optional<ToolAnswer>(toolErrorText("'about' must be an array of concept names"));
  const std::string* name = stringField(arguments, "name");
  if (name == nullptr) return std::optional<ToolAnswer>(toolErrorText("Missing 'name' argument"));

  NoteToolContext context = ragToolContext(rag);
  // Gathers every early return in one place, so that the errors of all the steps are turned into
  // tool answers once, after the call.
  auto run = [&]() -> Result<ToolAnswer> {
    auto root = findRootByName(context, *name);
    if (!root) return fail(root.error());
    if (!*root) return toolErrorText("The memory node was not found after saving");
    // The given array is the complete new set, so a concept it does not name loses its link.
    auto dropped = runGremlinChecked(context, fmt::format("g.V({}).outE('about').drop()", **root));
    if (!dropped) return fail(dropped.error());
    auto index = loadConceptIndex(context);
    if (!index) return fail(index.error());
    Json linked = Json::array();
    Json unresolved = Json::array();
    std::unordered_set<std::int64_t> linkedIds;
    for (const Json& element : *about) {
      // Elements that are not strings, and blank ones, are passed over and show up in neither list
      // of the answer.
      if (!element.is_string()) continue;
      const std::string_view given = trimBlank(element.get_ref<const std::string&>());
      if (given.empty()) continue;
      // Only the looked-up key is cut, to 100 by truncateUtf8; an unresolved name is reported as
      // given, merely trimmed.
      const std::string key = conceptKey(truncateUtf8(given, 100));
      const auto found = index->byKey.find(key);
      if (found == index->byKey.end()) {
        unresolved.push_back(validUtf8(given));
        continue;
      }
      const std::int64_t conceptId = found->second;
      // A key and an alias can lead to the same concept. The second one adds neither another edge
      // nor another entry under "linked".
      if (!linkedIds.insert(conceptId).second) continue;
      auto added = runGremlinChecked(context, fmt::format("g.V({}).addE('about').to({})", **root, conceptId));
      if (!added) return fail(added.error());
      auto stored = conceptName(context, conceptId);
      if (!stored) return fail(stored.error());
      // The answer shows the concept's stored name, which may differ from the alias that was
      // given; the key stands in when no name could be read.
      linked.push_back(validUtf8(*stored ? percentDecode(**stored) : key));
    }
    std::string message = "Entity saved.";
    // Carries over the message of the save when its answer is a JSON object with such a text, and
    // otherwise keeps the default sentence.
    if (auto saved = readJson(saveAnswer); saved && saved->is_object()) {
      if (const std::string* text = stringField(*saved, "message")) message = *text;
    }
    Json answer = Json::object();
    answer["message"] = validUtf8(message);
    // A braced list of pairs that each start with a string becomes a JSON object here, not an
    // array of arrays.
    answer["about"] = Json{{"linked", std::move(linked)}, {"unresolved", std::move(unresolved)}};
    return ToolAnswer{jsonText(answer), false};
  };
  auto answer = run();
  if (answer) return std::optional<ToolAnswer>(std::move(*answer));
  // Script errors become an answer the client can read, with the message kept in `context`. Only
  // running out of memory leaves this function as a failure.
  if (answer.error() == Error::GraphError) return std::optional<ToolAnswer>(graphErrorJson(context.lastGremlinError));
  if (answer.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
  return std::optional<ToolAnswer>(formatToolError(answer.error()));
}

// Each early return gives none, and nothing has been written by then, so the caller can simply use
// the answer it already has.
std::optional<std::string> memoryContextWithAbout(const RagContext& rag, const Json& arguments,
                                                  std::string_view contextAnswer) {
  if (!arguments.is_object()) return std::nullopt;
  const std::string* name = stringField(arguments, "name");
  if (name == nullptr) return std::nullopt;
  NoteToolContext context = ragToolContext(rag);
  auto root = findRootByName(context, *name);
  if (!root || !*root) return std::nullopt;
  auto ids = runGremlinChecked(context, fmt::format("g.V({}).out('about').id()", **root));
  if (!ids || !ids->is_array() || ids->empty()) return std::nullopt;
  Json concepts = Json::array();
  for (const Json& id : *ids) {
    if (!id.is_number_integer()) continue;
    auto stored = conceptName(context, id.get<std::int64_t>());
    if (!stored) return std::nullopt;
    // A linked concept without a readable name is skipped, whereas a failed script drops the whole
    // addition.
    if (!*stored) continue;
    auto sections = conceptMentions(context, id.get<std::int64_t>());
    if (!sections) return std::nullopt;
    Json entry = Json::object();
    entry["concept"] = validUtf8(percentDecode(**stored));
    entry["sections"] = writeSectionRef(*sections);
    concepts.push_back(std::move(entry));
  }
  // The addition is made in the text, without parsing the answer: the last non-blank character
  // must be the closing brace, which is taken off and put back after the new member. So {"a":1}
  // becomes {"a":1,"about":[...]}.
  const auto last = contextAnswer.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || contextAnswer[last] != '}') return std::nullopt;
  std::string text(contextAnswer.substr(0, last));
  text += ",\"about\":";
  text += jsonText(concepts);
  text += "}";
  return text;
}

// The answer is inserted unquoted, so it must already be JSON text; doubled braces are fmt's way
// of writing one. "[1]" gives {"results": [1]}.
std::string resultsJson(std::string_view answer) { return fmt::format("{{\"results\": {}}}", answer); }

}  // namespace ostrel
