// EngineModel: writing a new note, read back from the creating statement's answer.
#include <algorithm>

#include "app/models/engine_model.h"
#include "kit/graph/graph_data.h"

namespace ostrel::app {

// Builds the creating script, runs it on the given database and reads the first note vertex in the
// reply back as a kit::Note, so no second query is needed. If any step yields nothing, done gets
// nullopt and no schema, last target or revision is touched.
void EngineModel::addNote(QString text, std::optional<std::int64_t> targetID, QString targetLabel,
                          std::optional<kit::NoteAnchor> anchor, QString database,
                          std::function<void(std::optional<kit::Note>)> done) {
  const auto script = kit::NoteScript::create(text.toStdString(), kit::Note::Author::user, targetID, anchor, wallClock_());
  if (!script) return done(std::nullopt);
  answer(QStringLiteral("add note"), QString::fromStdString(*script), database,
         [this, targetID, targetLabel, database, done = std::move(done)](std::optional<std::string> reply) {
           if (!reply) return done(std::nullopt);
           const auto graph = kit::GraphData::fromJson(*reply);
           if (!graph) return done(std::nullopt);
           const auto& nodes = graph->nodes();
           const auto it = std::ranges::find(nodes, kit::Note::label, &kit::GraphNode::label);
           if (it == nodes.end()) return done(std::nullopt);
           auto note = kit::Note::fromProperties(it->id, it->properties);
           if (!note) return done(std::nullopt);
           // The target is filled in from the caller's arguments, since only the vertex's own id
           // and properties are read from the reply.
           if (targetID) note->target = kit::Note::Target{*targetID, targetLabel.toStdString()};
           invalidateSchemas(database);
           // A note without a target leaves the previous last target standing.
           if (targetID) setLastNoteTarget(targetID);
           bumpNoteRevision();
           done(std::move(note));
         });
}

}  // namespace ostrel::app
