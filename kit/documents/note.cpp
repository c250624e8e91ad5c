/*
 * Converts notes between a vertex's string properties, JSON and Gremlin script text. A note's text
 * passes through cleaned, then encode and a quoted literal, before it enters a script;
 * fromProperties decodes it again when the vertex is read back. Times are cut to whole seconds
 * when written to a script, while the JSON form keeps fractions. The script builders run nothing
 * themselves: they return text, or none when the note's text is blank. An anchor is stored on the
 * note's own vertex as well, so a note that has lost its edge can be found and attached again.
 */
#include "kit/documents/note.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/documents/document_place.h"
#include "kit/text/gremlin_literal.h"
#include "kit/text/text_forms.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

// Returns a pointer into the map, so it lasts no longer than the map and its entry. Null means the
// key is absent; a key with an empty value gives a non-null pointer, which callers check
// separately where it matters.
const std::string* property(const PropertyMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// A missing property and one that is no number both give none, so callers choose their own
// fallback.
std::optional<NoteTime> parseTime(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  auto seconds = parseCDouble(*text);
  if (!seconds) return std::nullopt;
  return NoteTime(std::chrono::duration<double>(*seconds));
}

std::int64_t integerOr0(const std::string* text) {
  if (text == nullptr) return 0;
  return parseDecimalInteger(*text).value_or(0);
}

// The first `count` user-perceived characters.
std::string firstCharacters(std::string_view text, std::size_t count) {
  // The clusters are views into this repaired copy, so it must outlive the loop below.
  const std::string valid = repairUtf8(text);
  const auto characters = graphemeClusters(valid);
  if (characters.size() <= count) return valid;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += characters[i];
  return out;
}

// Whole seconds, truncated toward zero (clamped to the 64-bit range).
std::int64_t wholeSeconds(NoteTime time) {
  // Truncation goes toward zero: 12.9 gives 12 and -1.9 gives -1.
  const double seconds = std::trunc(time.time_since_epoch().count());
  // The negated comparison also catches NaN, which is not below zero either and so becomes 0. Both
  // range checks must come before the cast, because converting a double outside the 64-bit range
  // is undefined behaviour.
  if (!(seconds > -9223372036854775808.0)) return seconds < 0 ? INT64_MIN : 0;
  if (seconds >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(seconds);
}

// The encoding leaves no quotation mark, so the chosen literal is always
// the apostrophe form.
std::string encodedLiteral(std::string_view text) { return *chooseQuotedLiteral(NoteScript::encode(text)); }

}  // namespace

std::string_view name(Note::Author author) noexcept { return author == Note::Author::assistant ? "assistant" : "user"; }

// The match is exact and case-sensitive. fromJson rejects a note whose author is unknown here,
// while fromProperties falls back to user.
std::optional<Note::Author> noteAuthorNamed(std::string_view text) noexcept {
  if (text == "user") return Note::Author::user;
  if (text == "assistant") return Note::Author::assistant;
  return std::nullopt;
}

std::optional<NoteAnchor> NoteAnchor::fromSection(const PropertyMap& section, std::string textHash) {
  const std::string* pid = property(section, "pid");
  const std::string* sidx = property(section, "sidx");
  // Document and section index together identify the section, so an empty pid or a missing sidx
  // gives no anchor, and neither does an index that is not an integer.
  if (pid == nullptr || pid->empty() || sidx == nullptr) return std::nullopt;
  auto index = parseDecimalInteger(*sidx);
  if (!index) return std::nullopt;
  NoteAnchor anchor;
  anchor.documentID = *pid;
  anchor.sectionIndex = *index;
  const std::string* quote = property(section, "summary");
  // stitle is a fallback for a missing summary; a summary that is present but empty still wins.
  if (quote == nullptr) quote = property(section, "stitle");
  // Decoding comes before the cut, so the limit counts real characters and no percent sequence is
  // split in half.
  if (quote != nullptr) anchor.quote = firstCharacters(NoteScript::decode(*quote), NoteScript::quoteLength);
  anchor.start = integerOr0(property(section, "start"));
  anchor.end = integerOr0(property(section, "end"));
  anchor.textHash = std::move(textHash);
  return anchor;
}

std::optional<Note> Note::fromProperties(std::int64_t id, const PropertyMap& properties) {
  const std::string* ntext = property(properties, "ntext");
  if (ntext == nullptr) return std::nullopt;
  Note note;
  note.id = id;
  note.text = NoteScript::decode(*ntext);
  note.created = parseTime(property(properties, "ncreated")).value_or(NoteTime{});
  // A note without a readable update time counts as last updated when it was created; without a
  // creation time either, both are the epoch.
  note.updated = parseTime(property(properties, "nupdated")).value_or(note.created);
  const std::string* author = property(properties, "nauthor");
  // Anything but the exact word "assistant", a missing property included, reads as user.
  note.author = author != nullptr && *author == "assistant" ? Author::assistant : Author::user;
  const std::string* npid = property(properties, "npid");
  const std::string* nsidx = property(properties, "nsidx");
  // An unusable anchor does not lose the note: it is returned without one. The target stays unset
  // here too, since it lies across an edge and not in these properties.
  if (npid != nullptr && !npid->empty() && nsidx != nullptr) {
    if (auto index = parseDecimalInteger(*nsidx)) {
      NoteAnchor anchor;
      anchor.documentID = NoteScript::decode(*npid);
      anchor.sectionIndex = *index;
      anchor.start = integerOr0(property(properties, "nstart"));
      anchor.end = integerOr0(property(properties, "nend"));
      if (const std::string* hash = property(properties, "nhash")) anchor.textHash = *hash;
      if (const std::string* quote = property(properties, "nquote")) anchor.quote = NoteScript::decode(*quote);
      note.anchor = std::move(anchor);
    }
  }
  // setDone writes 0 to reopen a note, so zero must read as not done.
  if (auto done = parseTime(property(properties, "ndone")); done && done->time_since_epoch().count() > 0) note.done = done;
  return note;
}

std::string Note::title() const { return NoteScript::title(text); }

nlohmann::json Note::toJson() const {
  nlohmann::json json{{"id", id},
                      {"text", text},
                      {"author", name(author)},
                      {"created", created.time_since_epoch().count()},
                      {"updated", updated.time_since_epoch().count()}};
  // Target, anchor and done are left out when unset, and fromJson takes an absent key and a null
  // alike as unset.
  if (target) json["target"] = {{"id", target->id}, {"label", target->label}};
  if (anchor)
    json["anchor"] = {{"documentID", anchor->documentID}, {"sectionIndex", anchor->sectionIndex},
                      {"start", anchor->start},           {"end", anchor->end},
                      {"textHash", anchor->textHash},     {"quote", anchor->quote}};
  if (done) json["done"] = done->time_since_epoch().count();
  return json;
}

std::optional<Note> Note::fromJson(const nlohmann::json& json) {
  // A missing key, a wrong type and the time check below all throw, and the handler turns each
  // into none. A note is thus read whole or not at all.
  try {
    if (!json.is_object()) return std::nullopt;
    Note note;
    note.id = json.at("id").get<std::int64_t>();
    note.text = json.at("text").get<std::string>();
    auto author = noteAuthorNamed(json.at("author").get<std::string>());
    if (!author) return std::nullopt;
    note.author = *author;
    auto time = [](const nlohmann::json& value) {
      if (!value.is_number()) throw std::invalid_argument("time");
      return NoteTime(std::chrono::duration<double>(value.get<double>()));
    };
    note.created = time(json.at("created"));
    note.updated = time(json.at("updated"));
    if (auto t = json.find("target"); t != json.end() && !t->is_null())
      note.target = Target{t->at("id").get<std::int64_t>(), t->at("label").get<std::string>()};
    // The values are listed in the order in which NoteAnchor declares its fields; reordering the
    // struct would silently swap start and end or the two strings at the end.
    if (auto a = json.find("anchor"); a != json.end() && !a->is_null())
      note.anchor = NoteAnchor{a->at("documentID").get<std::string>(), a->at("sectionIndex").get<std::int64_t>(),
                               a->at("start").get<std::int64_t>(),      a->at("end").get<std::int64_t>(),
                               a->at("textHash").get<std::string>(),    a->at("quote").get<std::string>()};
    if (auto d = json.find("done"); d != json.end() && !d->is_null()) note.done = time(*d);
    return note;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace NoteScript {

std::optional<std::string> cleaned(std::string_view raw) {
  // Repair comes first so that trimming and cutting work on valid UTF-8. The limit is in bytes,
  // not characters, and applies after trimming.
  const std::string valid = repairUtf8(raw);
  const std::string_view text = trimWhiteSpace(valid);
  if (text.empty()) return std::nullopt;
  if (text.size() <= maxTextBytes) return std::string(text);
  // Cut on a character boundary: truncateUtf8 drops a cut sequence whole.
  return std::string(truncateUtf8(text, maxTextBytes));
}

std::string encode(std::string_view text) { return percentEncodeUnreserved(text); }

std::string decode(std::string_view text) { return percentDecodedOrSame(text); }

// Walks the text cluster by cluster, one line at a time, and stops at the first line that has
// something left after trimming. Blank text gives an empty title.
std::string title(std::string_view raw) {
  const std::string valid = repairUtf8(raw);
  const auto characters = graphemeClusters(valid);
  std::size_t i = 0;
  while (i < characters.size()) {
    std::size_t lineStart = i;
    while (i < characters.size() && !isLineBreak(firstScalar(characters[i]))) ++i;
    if (i > lineStart) {
      // The clusters are views into valid, so pointer differences give the line's byte range
      // there.
      const std::size_t begin = static_cast<std::size_t>(characters[lineStart].data() - valid.data());
      const std::size_t end = static_cast<std::size_t>(characters[i - 1].data() + characters[i - 1].size() - valid.data());
      const std::string_view line = trimSpacesAndTabs(std::string_view(valid).substr(begin, end - begin));
      if (!line.empty()) {
        const auto lineCharacters = graphemeClusters(line);
        if (lineCharacters.size() <= titleLength) return std::string(line);
        std::string cut;
        // Takes 79 characters, leaving room for the ellipsis: a line of 80 is returned whole, one
        // of 81 becomes 79 plus the ellipsis.
        for (std::size_t k = 0; k + 1 < titleLength; ++k) cut += lineCharacters[k];
        return cut + "\u2026";
      }
    }
    ++i;  // the line break
  }
  return {};
}

std::optional<std::string> create(std::string_view raw, Note::Author author, std::optional<std::int64_t> targetID,
                                  const std::optional<NoteAnchor>& anchor, NoteTime now) {
  auto text = cleaned(raw);
  if (!text) return std::nullopt;
  const std::int64_t seconds = wholeSeconds(now);
  // With a target the traversal starts at that vertex and names it 't', so if the vertex does not
  // exist nothing flows on and no note is added. Without one the note stands alone.
  std::string script = targetID ? fmt::format("g.V({}).as('t').addV('Note')", *targetID) : "g.addV('Note')";
  script += fmt::format(".property('ntext',{}).property('ntitle',{}).property('nauthor','{}')", encodedLiteral(*text),
                        encodedLiteral(title(*text)), name(author));
  script += fmt::format(".property('ncreated',{0}).property('nupdated',{0})", seconds);
  // The quote is cut again here because an anchor need not come from fromSection, which applies
  // the same limit.
  if (anchor)
    script += fmt::format(
        ".property('npid',{}).property('nsidx',{}).property('nstart',{}).property('nend',{}).property('nhash',{})"
        ".property('nquote',{})",
        encodedLiteral(anchor->documentID), anchor->sectionIndex, anchor->start, anchor->end, encodedLiteral(anchor->textHash),
        encodedLiteral(firstCharacters(anchor->quote, quoteLength)));
  // After addE the traversal stands on the new edge; select('n') steps back to the note, so that
  // elementMap describes the note in both forms of the script.
  if (targetID) script += ".as('n').addE('annotates').from('n').to('t').select('n')";
  return script + ".elementMap()";
}

std::optional<std::string> update(std::int64_t id, std::string_view raw, NoteTime now) {
  auto text = cleaned(raw);
  if (!text) return std::nullopt;
  // The title is derived from the text and must be rewritten with it. Creation time, author,
  // anchor and done mark stay as they are. The label check makes an id of some other kind of
  // vertex match nothing.
  return fmt::format("g.V({}).hasLabel('Note').property('ntext',{}).property('ntitle',{}).property('nupdated',{}).elementMap()",
                     id, encodedLiteral(*text), encodedLiteral(title(*text)), wholeSeconds(now));
}

std::string setDone(std::int64_t id, bool done, NoteTime now) {
  // Done is stored as a time and not as a flag; 0 stands for open, matching the test in
  // fromProperties. The update time is left alone.
  return fmt::format("g.V({}).hasLabel('Note').property('ndone',{}).elementMap()", id, done ? wholeSeconds(now) : 0);
}

// Dropping a vertex also removes its edges, so the link to the target goes too.
std::string remove(std::int64_t id) { return fmt::format("g.V({}).hasLabel('Note').drop()", id); }

std::string notes(std::int64_t aboutVertex) {
  return fmt::format("g.V({}).in('annotates').hasLabel('Note').order().by('ncreated').elementMap()", aboutVertex);
}

std::string targets(std::span<const std::int64_t> noteIDs) {
  // Ids 3 and 5 give g.V(3,5). The result holds the annotated vertices without saying which note
  // led to each.
  return fmt::format("g.V({}).out('annotates').elementMap()", fmt::join(noteIDs, ","));
}

std::string section(const NoteAnchor& anchor) {
  return fmt::format("g.V().hasLabel('Section').has('pid',{}).has('sidx',{}).elementMap()", encodedLiteral(anchor.documentID),
                     anchor.sectionIndex);
}

std::string reattach(std::int64_t noteID, std::int64_t vertexID) {
  // The second V moves to the target while 'n' remembers the note, so the edge runs from note to
  // target as in create. If either vertex is missing, no edge is added.
  return fmt::format("g.V({}).as('n').V({}).addE('annotates').from('n')", noteID, vertexID);
}

const std::string& allNotes() {
  static const std::string script = "g.V().hasLabel('Note').order().by('ncreated').elementMap()";
  return script;
}

const std::string& detached() {
  // The graph-side counterpart of Note::isDetached: no outgoing edge, but a stored document id to
  // search by.
  static const std::string script = "g.V().hasLabel('Note').where(__.not(__.out('annotates'))).has('npid').elementMap()";
  return script;
}

const std::string& counts() {
  // Gives a single map from the id of an annotated vertex to its number of notes; vertices without
  // notes do not appear.
  static const std::string script = "g.V().hasLabel('Note').out('annotates').groupCount().by(id)";
  return script;
}

}  // namespace NoteScript
}  // namespace ostrel::kit
