// EngineModel: notes on vertices, their counts, and the document places
// that mention a vertex. Every statement is a named read through answer(),
// so a failure is one log line and the operation's empty result.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/models/engine_log.h"
#include "app/models/engine_model.h"
#include "kit/graph/graph_data.h"

namespace ostrel::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The notes among a graph answer's vertices, in answer order.
std::vector<kit::Note> notesOf(const kit::GraphData& graph) {
  std::vector<kit::Note> notes;
  for (const auto& node : graph.nodes()) {
    // An answer can hold vertices of other kinds too, and these are passed over by label.
    if (node.label != kit::Note::label) continue;
    // A vertex whose properties do not make a note is left out without failing the rest of the
    // list.
    if (auto note = kit::Note::fromProperties(node.id, node.properties)) notes.push_back(std::move(*note));
  }
  return notes;
}

// A decimal 64-bit integer with an optional sign, and nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off by hand. "+5"
  // gives 5 and "-5" gives -5, while "+-5" and "++5" are refused by the check after it.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and reports no error for it, so the end
  // must be compared as well: "12a" reads 12 but ends before the "a" and is refused. A value
  // beyond 64 bits comes back as an error.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A count: an integer, or a finite number cut to its whole part; none
// outside the 64-bit range.
std::optional<std::int64_t> countOf(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() is also true for unsigned values, and one above INT64_MAX would turn
    // negative in the signed read below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (!value.is_number_float()) return std::nullopt;
  // Cuts toward zero, so 2.9 counts as 2 and -0.5 as 0.
  const double number = std::trunc(value.get<double>());
  // The bounds are -2^63 and 2^63 as doubles. The lower one fits an int64 and is let through; the
  // upper one is one too large, hence >=. Casting a double outside this range, or a NaN, is
  // undefined behaviour, so the test has to come before the cast.
  if (!std::isfinite(number) || number < -9.2233720368547758e18 || number >= 9.2233720368547758e18)
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

}  // namespace

void EngineModel::bumpNoteRevision() {
  // The counter rises before the signal, so a slot that reads the revision sees the new value.
  ++noteRevision_;
  emit noteRevisionChanged();
}

void EngineModel::setLastNoteTarget(std::optional<std::int64_t> target) {
  // Setting the same target again is silent; the signal stands for a real change.
  if (lastNoteTarget_ == target) return;
  lastNoteTarget_ = target;
  emit lastNoteTargetChanged();
}

void EngineModel::notes(std::int64_t aboutVertex, QString database, std::function<void(std::vector<kit::Note>)> done) {
  answer(QStringLiteral("notes"), q(kit::NoteScript::notes(aboutVertex)), database,
         [aboutVertex, done = std::move(done)](std::optional<std::string> reply) {
           // A failed read and an unreadable answer both end as an empty list, which the caller
           // cannot tell from a vertex without notes.
           if (!reply) return done({});
           const auto graph = kit::GraphData::fromJson(*reply);
           if (!graph) return done({});
           auto notes = notesOf(*graph);
           // The notes were asked for by vertex, so each gets that vertex as its target here, with
           // the target's second part left empty.
           for (auto& note : notes) note.target = kit::Note::Target{aboutVertex, {}};
           // Oldest first; the id settles equal creation times, so the same notes come out in the
           // same order whatever the answer's order was.
           std::ranges::sort(notes, [](const kit::Note& a, const kit::Note& b) {
             if (a.created != b.created) return a.created < b.created;
             return a.id < b.id;
           });
           done(std::move(notes));
         });
}

void EngineModel::updateNote(kit::Note note, QString text, QString database,
                             std::function<void(std::optional<kit::Note>)> done) {
  // Built before the note is moved into the completion below. When no statement can be made from
  // the text, done runs at once, before this method returns, and nothing is sent.
  const auto statement = kit::NoteScript::update(note.id, text.toStdString(), wallClock_());
  if (!statement) return done(std::nullopt);
  answer(QStringLiteral("update note"), q(*statement), database,
         [this, note = std::move(note), database, done = std::move(done)](std::optional<std::string> reply) {
           if (!reply) return done(std::nullopt);
           const auto graph = kit::GraphData::fromJson(*reply);
           if (!graph) return done(std::nullopt);
           const auto& nodes = graph->nodes();
           // The note is found by its id instead of taking the first vertex of the answer. Each
           // early return up to the rebuilt note leaves the schemas and the note revision alone.
           const auto it = std::ranges::find(nodes, note.id, &kit::GraphNode::id);
           if (it == nodes.end()) return done(std::nullopt);
           auto updated = kit::Note::fromProperties(it->id, it->properties);
           if (!updated) return done(std::nullopt);
           // The note is rebuilt from the vertex's id and properties alone, so the target is
           // carried over from the note the caller passed in.
           updated->target = note.target;
           // Both steps come before done, so the caller's completion already sees the new
           // revision.
           invalidateSchemas(database);
           bumpNoteRevision();
           done(std::move(updated));
         });
}

void EngineModel::setNoteDone(kit::Note note, bool done, QString database, std::function<void(bool)> finished) {
  answer(QStringLiteral("note done"), q(kit::NoteScript::setDone(note.id, done, wallClock_())), database,
         [this, finished = std::move(finished)](std::optional<std::string> reply) {
           // The revision rises whether or not a reply came; only the bool passed to finished
           // tells success from failure.
           bumpNoteRevision();
           finished(reply.has_value());
         });
}

void EngineModel::deleteNote(kit::Note note, QString database, std::function<void(bool)> done) {
  answer(QStringLiteral("delete note"), q(kit::NoteScript::remove(note.id)), database,
         [this, database, done = std::move(done)](std::optional<std::string> reply) {
           // As in setNoteDone, this also runs after a failed statement, and done gets the outcome
           // last.
           invalidateSchemas(database);
           bumpNoteRevision();
           done(reply.has_value());
         });
}

void EngineModel::reattachDetachedNotes(QString database, std::function<void(int)> done) {
  // Every statement goes where the first went: a write to another target's
  // database of the same name would join its notes to sections by our ids.
  auto connection = connectionFor(database);
  if (!connection) return done(0);
  answerOn(connection, QStringLiteral("detached notes"), q(kit::NoteScript::detached()), database,
           [this, connection, database, done = std::move(done)](std::optional<std::string> reply) mutable {
             if (!reply) return done(0);
             const auto graph = kit::GraphData::fromJson(*reply);
             if (!graph) return done(0);
             auto pending = std::make_shared<std::vector<kit::Note>>();
             // Only notes with an anchor are queued, and the steps below rely on it when they
             // dereference note.anchor.
             for (auto& note : notesOf(*graph))
               if (note.anchor) pending->push_back(std::move(note));
             auto count = std::make_shared<int>(0);
             // One note after another, each waiting for its statements. The
             // step holds itself weakly; the pending statement holds it strongly.
             auto step = std::make_shared<std::function<void(std::size_t)>>();
             *step = [this, connection, database, pending, count, weak = std::weak_ptr(step),
                      done = std::move(done)](std::size_t index) {
               // The chain's one way out. With nothing pending, step 0 lands here straight away
               // and done gets 0.
               if (index == pending->size()) return done(*count);
               // This strong copy travels in the completion. The local pointer that made the step
               // is gone once the outer completion returns, so without the copy the function would
               // be destroyed while its statement is under way. Held strongly by itself instead,
               // it would never be freed.
               auto self = weak.lock();
               const auto& note = (*pending)[index];
               answerOn(connection, QStringLiteral("find section"), q(kit::NoteScript::section(*note.anchor)),
                        database,
                        [this, connection, database, note, count, self, index](std::optional<std::string> reply) {
                          // A failed lookup is treated like one that found no section: the note
                          // stays as it is and the chain moves on.
                          const auto graph = reply ? kit::GraphData::fromJson(*reply) : std::nullopt;
                          const kit::GraphNode* section = nullptr;
                          if (graph)
                            for (const auto& node : graph->nodes())
                              if (node.label == "Section") {
                                // The first section in the answer wins, and any further match is
                                // ignored.
                                section = &node;
                                break;
                              }
                          if (!section) return (*self)(index + 1);
                          answerOn(connection, QStringLiteral("reattach note"),
                                   q(kit::NoteScript::reattach(note.id, section->id)), database,
                                   [count, self, index](std::optional<std::string> reply) {
                                     // Counts the notes whose write got a reply; a failed write
                                     // does not stop the ones after it.
                                     if (reply) ++*count;
                                     (*self)(index + 1);
                                   });
                        });
             };
             (*step)(0);
           });
}

std::map<std::int64_t, std::int64_t> EngineModel::noteCountsFromAnswer(std::string_view answer) {
  std::map<std::int64_t, std::int64_t> counts;
  // Parsing without exceptions gives a discarded value for bad text, which is not an object and so
  // ends in an empty map. The ordered type keeps the answer's order, so of two keys for one id,
  // such as "v12" and "12", the later one wins.
  auto json = nlohmann::ordered_json::parse(answer, nullptr, false);
  // Only the first element of an array is read: [{"v12": 3, "13": 2.0}] gives 3 for vertex 12 and
  // 2 for vertex 13.
  if (json.is_array() && !json.empty() && json.front().is_object()) json = json.front();
  if (!json.is_object()) return counts;
  for (const auto& [name, value] : json.items()) {
    std::string_view key = name;
    if (key.starts_with('v')) key.remove_prefix(1);
    const auto id = decimal(key);
    const auto count = countOf(value);
    // An entry is dropped when its key or its value does not parse, and the others are kept.
    if (id && count) counts[*id] = *count;
  }
  return counts;
}

void EngineModel::noteCounts(QString database, std::function<void(std::map<std::int64_t, std::int64_t>)> done) {
  answer(QStringLiteral("note counts"), q(kit::NoteScript::counts()), database,
         [done = std::move(done)](std::optional<std::string> reply) {
           // A failed read gives the same empty map as an answer without counts.
           if (!reply) return done({});
           done(noteCountsFromAnswer(*reply));
         });
}

void EngineModel::places(std::int64_t vertex, QString label, QString database,
                         std::function<void(std::vector<kit::DocumentPlace>)> done) {
  auto connection = connectionFor(database);
  // Without a connection the caller gets its empty list at once, before this method returns.
  if (!connection) return done({});
  kit::DocumentPlace::places(vertex, label.toStdString(), std::move(connection), database.toStdString(), kPlacesLimit,
                             onGui<std::vector<kit::DocumentPlace>>(
                                 [done = std::move(done)](kit::Result<std::vector<kit::DocumentPlace>> result) {
                                   // An error is folded into an empty list, so the caller cannot
                                   // tell it from a vertex that no document mentions.
                                   if (!result) return done({});
                                   done(std::move(*result));
                                 }));
}

}  // namespace ostrel::app
