/*
 * Turns the three note calls into Gremlin scripts and their results into JSON answers. A call
 * enters at runNoteTool, which makes a fresh context, and handleNoteTool picks the handler by
 * name. Each handler checks its arguments before it runs a script that writes, so a refusal leaves
 * the graph as it was. A refusal is a successful Result holding an error answer, while a failed
 * Result means that a step below broke; scripts leave their error text in the shared context for
 * runNoteTool to report. Listing reads back the properties that adding and ticking off store, so
 * their names and encoding must change together.
 */
#include "engine/assistant/note_tools.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/note_targets.h"
#include "engine/assistant/tool_arguments.h"

namespace ostrel {
namespace {

// Counted in bytes of the trimmed text, before it is encoded for storage.
constexpr std::size_t kNoteTextLimit = 20000;
constexpr std::int64_t kMostNotesListed = 200;
constexpr std::string_view kBadAbout =
    "'about' must name exactly one target: concept, section ({path, index}) or memory";

// The result is a view into text, so it lives no longer than text does. With the set " ", "  a b "
// has its first kept byte at 2 and its last at 4, which gives the 3 bytes "a b". The early return
// covers text made up wholly of the set, where no last byte would be found either.
std::string_view trimSet(std::string_view text, std::string_view set) noexcept {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// Null stands for both an absent member and one of another type, so callers treat the two alike.
// The pointer reaches into object and holds while object stays alive and unchanged.
const std::string* stringField(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Words for the refusal messages. The kinds in a listed target are spelled separately in
// listedTarget, where a memory node is "memory".
std::string_view kindWord(AboutKind kind) noexcept {
  switch (kind) {
    case AboutKind::conceptName:
      return "concept";
    case AboutKind::section:
      return "section";
    case AboutKind::memory:
      return "memory node";
  }
  // Reached when kind holds a value that is none of the enumerators.
  return "";
}

// Whole seconds, the unit of ncreated, nupdated and ndone; the division drops the rest, so 1999 ms
// gives 1. Notes added within one second therefore tie on time, and noteNewerFirst falls back on
// the id.
std::int64_t nowSeconds(const Clock& clock) {
  const std::int64_t millis = clock.wallMillis();
  return millis / 1000;
}

// The summary of a resolved target as note_add answers it.
NoteTargetSummary summaryOf(const ResolvedNoteTarget& target, const AboutTarget& about) {
  NoteTargetSummary summary;
  summary.present = true;
  summary.kind = target.kind;
  switch (about.kind) {
    case AboutKind::section:
      // Path and index are given back as the caller named them; the title comes from the resolved
      // section.
      summary.path = about.text;
      summary.index = about.index;
      summary.title = target.title;
      break;
    case AboutKind::conceptName:
      summary.name = target.name;
      break;
    case AboutKind::memory:  // as stored: the name given may be in another Unicode form
      summary.name = target.found ? target.name : about.text;
      break;
  }
  return summary;
}

// Trims and cuts the text, resolves the target if one is named, then writes the note and its edge
// in a single script. Everything that can be refused is checked before that script runs.
Result<ToolAnswer> noteAdd(const Clock& clock, NoteToolContext& context, const Json& arguments) {
  const Json* textValue = jsonMember(arguments, "text");
  if (textValue == nullptr) return writeErrorObject("Missing 'text' argument");
  if (!textValue->is_string()) return writeErrorObject("'text' must be a string");
  std::string_view text = trimSet(textValue->get_ref<const std::string&>(), " \t\r\n");
  if (text.empty()) return writeErrorObject("The note is empty; nothing was written");
  // Remembered before the cut, since the answer has to tell the caller that the stored text is
  // shorter than the one sent.
  const bool truncated = text.size() > kNoteTextLimit;
  if (truncated) text = truncateUtf8(text, kNoteTextLimit);

  const AboutParse about = parseAboutTarget(jsonMember(arguments, "about"));
  if (about.bad) return writeErrorObject(kBadAbout);
  ResolvedNoteTarget target;
  if (about.target) {
    auto resolved = resolveNoteTarget(context, *about.target);
    if (!resolved) return fail(resolved.error());
    // A missing target refuses the whole call; the note is not written unattached instead.
    if (!resolved->found) return writeErrorObject(targetNotFound(kindWord(about.target->kind)));
    target = std::move(*resolved);
  }

  // Taken from the text after the cut, so the title matches what is stored.
  const std::string title = noteTitle(text);
  const std::int64_t now = nowSeconds(clock);
  // With a target of id 7 the script starts g.V(7).as('t').addV('Note'). If that vertex is gone by
  // the time the script runs, no traverser reaches addV, so no note is made and the empty result
  // is caught below.
  std::string script = about.target ? fmt::format("g.V({}).as('t').addV('", target.id) : std::string("g.addV('");
  script += "Note')";
  // Text and title are stored encoded, and noteList decodes both when it reads them.
  script += fmt::format(".property('ntext','{}')", urlEncode(text));
  script += fmt::format(".property('ntitle','{}')", urlEncode(title));
  script += ".property('nauthor','assistant')";
  script += fmt::format(".property('ncreated',{}).property('nupdated',{})", now, now);
  // The anchor is copied onto the note itself, so it outlasts the edge. noteList reads npid to
  // tell a note that lost its section from one that was attached to nothing.
  if (target.hasAnchor) {
    script += fmt::format(".property('npid','{}').property('nsidx',{}).property('nstart',{}).property('nend',{})",
                          urlEncode(target.pid), target.index, target.start, target.end);
    script += fmt::format(".property('nhash','{}').property('nquote','{}')", urlEncode(target.hash),
                          urlEncode(target.quote));
  }
  // addE leaves the traverser on the new edge. select('n') brings it back to the note, so that
  // elementMap describes the note and t.id is the note's id.
  if (about.target) script += ".as('n').addE('annotates').from('n').to('t').select('n')";
  script += ".elementMap()";

  auto result = runGremlinChecked(context, script);
  if (!result) return fail(result.error());
  const Json* note = firstObject(*result);
  const auto id = note != nullptr ? optionalIntField(*note, "t.id") : std::nullopt;
  if (!id) {
    // A script can succeed and still give no map, so the error text is set here for runNoteTool to
    // put into its answer.
    context.lastGremlinError = "note_add gave no element map of the new note";
    return fail(Error::GraphError);
  }

  Json answer = Json::object();
  answer["id"] = *id;
  answer["title"] = validUtf8(title);
  answer["author"] = "assistant";
  // A note without a target answers null here.
  answer["attached_to"] = about.target ? writeNoteTarget(summaryOf(target, *about.target)) : Json();
  answer["truncated"] = truncated;
  return ToolAnswer{jsonText(answer), false};
}

// The target of a listed note, from the element map of its annotates edge.
Result<NoteTargetSummary> listedTarget(NoteToolContext& context, const Json& target) {
  NoteTargetSummary summary;
  summary.present = true;
  const std::string* labelText = stringField(target, "t.label");
  const std::string label = labelText != nullptr ? *labelText : std::string();
  auto decoded = [&](std::string_view key) {
    const std::string* value = stringField(target, key);
    return validUtf8(percentDecode(value != nullptr ? std::string_view(*value) : std::string_view()));
  };
  // Concept names, section titles and document paths are decoded, while a Root's name is taken as
  // it is stored. Decoding that too would change a name that holds a percent sign followed by two
  // hex digits.
  if (label == "Concept") {
    summary.kind = "concept";
    summary.name = decoded("cname");
  } else if (label == "Root") {
    summary.kind = "memory";
    const std::string* name = stringField(target, "name");
    summary.name = validUtf8(name != nullptr ? *name : std::string());
  } else if (label == "Section") {
    summary.kind = "section";
    const std::string* pid = stringField(target, "pid");
    // A section carries its document's pid but not the path, so the path takes a second query. If
    // no document matches, the path is empty and the listing goes on.
    auto path = runGremlinChecked(
        context, fmt::format("g.V().hasLabel('Document').has('pid', {}).values('dpath')",
                             quotedLiteral(pid != nullptr ? std::string_view(*pid) : std::string_view())));
    if (!path) return fail(path.error());
    const std::string* pathText = firstString(*path);
    summary.path = validUtf8(percentDecode(pathText != nullptr ? std::string_view(*pathText) : std::string_view()));
    summary.index = optionalIntField(target, "sidx");
    summary.title = decoded("stitle");
  } else {
    // Any other label, or none, is still listed, by its label and id, so that one unusual target
    // does not fail the page.
    summary.kind = "vertex";
    summary.label = validUtf8(label);
    summary.id = optionalIntField(target, "t.id").value_or(0);
  }
  return summary;
}

// Reads all candidate notes, sorts and filters them here, then builds one page. Filtering comes
// before paging, so offset counts notes of the wanted status.
Result<ToolAnswer> noteList(NoteToolContext& context, const Json& arguments) {
  std::int64_t limit = 50;
  if (const Json* value = jsonMember(arguments, "limit")) {
    if (!value->is_number_integer()) return writeErrorObject("'limit' must be an integer");
    // 1 to 200, as the tool's description says; a number outside is
    // refused, not taken as the nearest.
    auto taken = wholeNumberArgument(arguments, "limit", limit, 1, kMostNotesListed);
    if (auto* refusal = std::get_if<std::string>(&taken)) return writeErrorObject(*refusal);
    limit = std::get<std::int64_t>(taken);
  }
  std::int64_t offset = 0;
  if (const Json* value = jsonMember(arguments, "offset"); value != nullptr && !value->is_null()) {
    // is_number_integer holds for unsigned values too. The sign is tested on signed ones alone,
    // because a huge unsigned value read as int64 could look negative.
    if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
      return writeErrorObject("'offset' must be an integer of at least 0");
    }
    // An offset beyond int64 becomes the largest int64: 9223372036854775808 is taken as
    // 9223372036854775807. It is then capped at the number of kept notes and gives an empty page,
    // not a refusal.
    offset = value->is_number_unsigned() && value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()
                 ? std::numeric_limits<std::int64_t>::max()
                 : value->get<std::int64_t>();
  }
  std::string_view status = "all";
  if (const Json* value = jsonMember(arguments, "status")) {
    const std::string* text = value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    if (text == nullptr || (*text != "open" && *text != "done" && *text != "all")) {
      return writeErrorObject("'status' must be open, done or all");
    }
    status = *text;
  }
  const AboutParse about = parseAboutTarget(jsonMember(arguments, "about"));
  if (about.bad) return writeErrorObject(kBadAbout);
  std::string script = "g.V().hasLabel('Note').elementMap()";
  if (about.target) {
    auto resolved = resolveNoteTarget(context, *about.target);
    if (!resolved) return fail(resolved.error());
    if (!resolved->found) return writeErrorObject(fmt::format("That {} was not found", kindWord(about.target->kind)));
    // The edge runs from note to target, so in('annotates') walks it backwards from the target to
    // its notes.
    script = fmt::format("g.V({}).in('annotates').hasLabel('Note').elementMap()", resolved->id);
  }
  auto listed = runGremlinChecked(context, script);
  if (!listed) return fail(listed.error());
  Json items = listed->is_array() ? std::move(*listed) : Json::array();
  // Has to come before kept is filled: kept points into items, and sorting afterwards would move
  // other notes under those pointers.
  sortNotes(items);

  // The notes the status keeps, newest first; only the page's targets are
  // read.
  std::vector<const Json*> kept;
  for (const Json& element : items) {
    if (!element.is_object()) continue;
    const auto id = optionalIntField(element, "t.id");
    // The page loop dereferences both the id and the text without testing them, and relies on this
    // check.
    if (!id || stringField(element, "ntext") == nullptr) continue;
    // A missing, zero or negative ndone all mean open; noteDone writes 0 when it opens a note
    // again.
    const std::int64_t doneAt = std::max<std::int64_t>(optionalIntField(element, "ndone").value_or(0), 0);
    if (status == "open" && doneAt > 0) continue;
    if (status == "done" && doneAt == 0) continue;
    kept.push_back(&element);
  }
  // With 5 kept notes, offset 3 shows the last two, and offset 9 is capped to 5 and shows none.
  const std::size_t from = std::min(static_cast<std::size_t>(offset), kept.size());
  std::string notes = "[";
  std::size_t shown = 0;
  bool cut = false;
  for (std::size_t i = from; i < kept.size() && shown < static_cast<std::size_t>(limit); ++i) {
    const Json& element = *kept[i];
    const std::int64_t id = *optionalIntField(element, "t.id");
    const std::string* text = stringField(element, "ntext");
    const std::int64_t doneAt = std::max<std::int64_t>(optionalIntField(element, "ndone").value_or(0), 0);
    const std::string* title = stringField(element, "ntitle");
    const std::string* author = stringField(element, "nauthor");
    const std::int64_t created = optionalIntField(element, "ncreated").value_or(0);
    const std::int64_t updated = optionalIntField(element, "nupdated").value_or(created);

    // One query for each note on the page, and one more inside listedTarget for a section; the
    // limit bounds this cost. If there are several targets, the first is shown.
    auto targets = runGremlinChecked(context, fmt::format("g.V({}).out('annotates').elementMap()", id));
    if (!targets) return fail(targets.error());
    NoteTargetSummary summary;
    if (const Json* target = firstObject(*targets)) {
      auto made = listedTarget(context, *target);
      if (!made) return fail(made.error());
      summary = std::move(*made);
    }

    Json note = Json::object();
    note["id"] = id;
    note["text"] = validUtf8(percentDecode(*text));
    note["title"] = validUtf8(percentDecode(title != nullptr ? std::string_view(*title) : std::string_view()));
    // noteAdd stores "assistant"; a note without an author is shown as the user's.
    note["author"] = validUtf8(author != nullptr ? std::string_view(*author) : std::string_view("user"));
    note["created"] = created;
    note["updated"] = updated;
    note["target"] = writeNoteTarget(summary);
    note["detached"] = !summary.present && stringField(element, "npid") != nullptr;
    note["done"] = doneAt > 0;
    if (doneAt > 0) note["done_at"] = doneAt;
    // A note that is not taken ends the page before shown is raised, so the count matches what the
    // list holds. cut tells pageMembers that the page stopped for this reason and not at the
    // limit.
    if (!appendListItem(notes, jsonText(note), shown)) {
      cut = true;
      break;
    }
    ++shown;
  }
  notes += ']';
  // The doubled braces are fmt's escape for single ones. notes is JSON text already and goes in
  // unquoted.
  std::string answer = fmt::format("{{\"count\":{},\"notes\":{},{}}}", shown, notes,
                                   pageMembers(kept.size(), from, shown, cut));
  return ToolAnswer{std::move(answer), false};
}

// Reads the note first, then writes only if its state changes, so repeating a call is harmless.
Result<ToolAnswer> noteDone(const Clock& clock, NoteToolContext& context, const Json& arguments) {
  const Json* idValue = jsonMember(arguments, "id");
  if (idValue == nullptr) return writeErrorObject("Missing 'id' argument");
  // An unsigned id above the int64 range is refused, since converting it would turn it into a
  // different id.
  if (!idValue->is_number_integer() || (idValue->is_number_unsigned() && idValue->get<std::uint64_t>() > INT64_MAX)) {
    return writeErrorObject("'id' must be an integer, a note's id as note_add and note_list give it");
  }
  const std::int64_t id = idValue->get<std::int64_t>();
  bool done = true;
  if (const Json* value = jsonMember(arguments, "done")) {
    if (!value->is_boolean()) return writeErrorObject("'done' must be true or false");
    done = value->get<bool>();
  }
  // The label filter makes the id of any other vertex give no result, so the call is refused
  // before a property lands on it.
  auto current = runGremlinChecked(context, fmt::format("g.V({}).hasLabel('Note').elementMap()", id));
  if (!current) return fail(current.error());
  const Json* note = firstObject(*current);
  if (note == nullptr) return writeErrorObject("That is not a note; nothing was changed");
  const std::int64_t doneAt = std::max<std::int64_t>(optionalIntField(*note, "ndone").value_or(0), 0);

  Json answer = Json::object();
  answer["id"] = id;
  answer["done"] = done;
  if (done) {
    // A note already done keeps its first time: ticked at 500 and again at 900, it still answers
    // 500.
    std::int64_t at = doneAt;
    if (at == 0) {
      at = nowSeconds(clock);
      auto written = runGremlinChecked(context, fmt::format("g.V({}).hasLabel('Note').property('ndone',{})", id, at));
      if (!written) return fail(written.error());
    }
    answer["done_at"] = at;
  } else if (doneAt > 0) {
    // Opening stores 0 and leaves the property in place; an open note needs no write.
    auto written = runGremlinChecked(context, fmt::format("g.V({}).hasLabel('Note').property('ndone',0)", id));
    if (!written) return fail(written.error());
  }
  return ToolAnswer{jsonText(answer), false};
}

}  // namespace

// Walks line by line, dropping blank ones. For "\n  Plan \nrest" the first line is empty and
// removed, and the second trims to "Plan". A "\r\n" pair reads as two line ends with an empty line
// between, which is skipped the same way.
std::string noteTitle(std::string_view text) {
  while (!text.empty()) {
    const auto lineEnd = text.find_first_of("\r\n");
    const std::string_view line = trimSet(text.substr(0, lineEnd), " \t");
    if (!line.empty()) {
      const std::string_view head = firstCharacters(line, 80);
      // An equal size means that nothing was cut off, so the line fits. A line of 100 characters
      // becomes its first 79 plus the ellipsis, 80 in all.
      if (head.size() == line.size()) return std::string(line);
      return std::string(firstCharacters(line, 79)) + "\xE2\x80\xA6";
    }
    if (lineEnd == std::string_view::npos) break;
    text.remove_prefix(lineEnd + 1);
  }
  return {};
}

ToolAnswer writeErrorObject(std::string_view message) {
  Json answer = Json::object();
  answer["error"] = validUtf8(message);
  return {jsonText(answer), true};
}

bool noteNewerFirst(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return a.is_object() && !b.is_object();
  const std::int64_t createdA = optionalIntField(a, "ncreated").value_or(0);
  const std::int64_t createdB = optionalIntField(b, "ncreated").value_or(0);
  // Missing times count as 0 and sort last among the objects. With equal times, id 9 comes before
  // id 4.
  if (createdA != createdB) return createdA > createdB;
  return optionalIntField(a, "t.id").value_or(0) > optionalIntField(b, "t.id").value_or(0);
}

void sortNotes(Json& items) {
  if (items.is_array()) std::stable_sort(items.begin(), items.end(), noteNewerFirst);
}

Result<ToolAnswer> handleNoteTool(const Clock& clock, NoteToolContext& context, std::string_view name,
                                  const Json& arguments) {
  if (!arguments.is_object()) return writeErrorObject("Arguments must be an object");
  if (name == "note_add") return noteAdd(clock, context, arguments);
  if (name == "note_list") return noteList(context, arguments);
  if (name == "note_done") return noteDone(clock, context, arguments);
  return writeErrorObject("Unknown tool");
}

Result<ToolAnswer> runNoteTool(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                               std::string_view name, const Json& arguments) {
  // Made anew for each call, so the error text read below belongs to this call.
  NoteToolContext context;
  context.hookContext = hooks.context;
  context.hooks = hooks.hooks;
  context.database = database;
  auto answer = handleNoteTool(clock, context, name, arguments);
  if (answer) return answer;
  if (answer.error() == Error::GraphError) return graphErrorJson(context.lastGremlinError);
  if (answer.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
  return writeErrorObject(errorName(answer.error()));
}

}  // namespace ostrel
