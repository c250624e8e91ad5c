// FindSectionModel: the pattern search and its results, and link suggestions.
#include <QLocale>
#include <QPointer>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/models/pattern_section_model.h"

namespace ostrel::app {

// Runs the pattern search and turns its answer into what the results pane shows. A search compiles
// the pattern with the chosen limit, sends the query to the engine, then has the engine build a
// graph from the answer; match count and badges are worked out in that second callback. Both
// callbacks first check that the model still exists and that target and data directory are those
// of the start. Badges, hovering and highlighting share the card numbers given by the pattern's
// outline. The link suggestions are read from the loaded edge schemas, and connecting edits the
// pattern through FindModel.
std::expected<kit::Prototype::Compiled, kit::Prototype::CompileError> FindSectionModel::compiled() const {
  return find_.prototype().compile(limit_);
}

// The outcome and graph of the previous search stay in place while this one runs; they are
// replaced only when its answer is complete. If the pattern does not compile, nothing changes and
// `done` is not called.
void FindSectionModel::search(std::function<void()> done) {
  auto query = compiled();
  if (!query) return;
  running_ = true;
  emit resultsChanged();
  // The database is taken once: a choice made while the search runs
  // applies to the next search.
  const QString database = database_;
  const auto target = engine_.remoteTarget();
  const QString folder = engine_.dataDirectory();
  auto names = std::move(query->names);
  // An answer of a target (or a workspace's engine) no longer current is
  // dropped: the search ends without results, whose database would name
  // another's.
  auto dropped = [target, folder](FindSectionModel& self, std::function<void()>& done) {
    if (self.engine_.remoteTarget() == target && self.engine_.dataDirectory() == folder) return false;
    // Lowered before clearResults, whose resultsChanged is the signal that tells observers the
    // search has ended.
    self.running_ = false;
    self.clearResults();
    if (done) done();
    return true;
  };
  engine_.run(QString::fromStdString(query->gremlin), database, false,
              [guard = QPointer<FindSectionModel>(this), database, names = std::move(names), dropped,
               done = std::move(done)](QueryOutcome outcome) mutable {
                if (!guard) return;
                FindSectionModel& self = *guard;
                if (dropped(self, done)) return;
                self.badges_.clear();
                self.matchCount_.reset();
                if (!outcome.result) {
                  self.graph_.reset();
                  // A failed search starts a new layout generation as well, since the old graph
                  // has just been taken away.
                  ++self.layoutGeneration_;
                  self.outcome_ = std::move(outcome);
                  self.running_ = false;
                  emit self.resultsChanged();
                  if (done) done();
                  return;
                }
                emit self.resultsChanged();
                // Copied out of the outcome, because the outcome itself is moved into the next
                // callback while the text is still needed there and as the call's argument.
                const std::string answer = *outcome.result;
                self.engine_.graph(
                    answer, database,
                    [guard, names = std::move(names), answer, outcome = std::move(outcome), dropped,
                     done = std::move(done)](std::optional<kit::GraphData> graph) mutable {
                      if (!guard) return;
                      FindSectionModel& self = *guard;
                      if (dropped(self, done)) return;
                      self.graph_ = std::move(graph);
                      if (!names.empty()) {
                        // Parsed without exceptions: malformed text gives a discarded value, which
                        // is not an array, so the match count stays empty and the title names only
                        // the vertices.
                        const auto json = nlohmann::json::parse(answer, nullptr, false);
                        if (json.is_array()) self.matchCount_ = static_cast<int>(json.size());
                        // The outline is read now, not when the search began, so a pattern vertex
                        // removed in the meantime is not found and gives no badge.
                        const auto order = self.outlineIds();
                        for (const auto& [vertexId, patternId] : kit::Prototype::matchedVertices(answer, names)) {
                          const auto at = std::ranges::find(order, patternId);
                          // Badges count from 1 as cardNumber does: a pattern vertex at index 2 of
                          // the outline gives badge 3.
                          if (at != order.end()) self.badges_[vertexId] = static_cast<int>(at - order.begin()) + 1;
                        }
                      }
                      ++self.layoutGeneration_;
                      self.outcome_ = std::move(outcome);
                      self.running_ = false;
                      emit self.resultsChanged();
                      if (done) done();
                    });
              });
}

QString FindSectionModel::failureText() const {
  if (!outcome_ || outcome_->result) return {};
  return engine_.unreachedServerText(*outcome_).value_or(EngineModel::describeForUser(outcome_->result.error()));
}

void FindSectionModel::openInConsole() {
  const auto query = compiled();
  if (!query) return;
  // Stored before the flag is raised, so whoever reacts to the flag finds the query already there.
  settings_.setValue("console.query", query->gremlin);
  find_.setWantsConsole(true);
}

QString FindSectionModel::resultsTitle() const {
  if (!outcome_) return QStringLiteral("Matches");
  // A search whose database was changed while it ran says where it looked.
  const QString from = outcome_->database == database_
                           ? QString()
                           : QStringLiteral(" in \u201C") + outcome_->database + QStringLiteral("\u201D");
  // Also the title after a failed search, which leaves an outcome but no graph.
  if (!graph_) return QStringLiteral("No matches") + from;
  const QLocale locale;
  const auto vertices = static_cast<qlonglong>(graph_->nodes().size());
  const QString vertexPart =
      vertices == 1 ? QStringLiteral("1 vertex") : locale.toString(vertices) + QStringLiteral(" vertices");
  // Without a match count the title has the vertices alone. With 3 matches and 12 vertices it
  // reads "3 matches · 12 vertices".
  if (!matchCount_) return vertexPart + from;
  const QString matchPart =
      *matchCount_ == 1 ? QStringLiteral("1 match") : locale.toString(*matchCount_) + QStringLiteral(" matches");
  return matchPart + QStringLiteral(" \u00b7 ") + vertexPart + from;
}

void FindSectionModel::setHoveredCard(std::optional<int> card) {
  if (hoveredCard_ == card) return;
  hoveredCard_ = card;
  emit hoveredCardChanged();
}

void FindSectionModel::cardEntered(const kit::Uuid& vertex) {
  // Remembered besides the number, because patternChanged needs the vertex to renumber the hovered
  // card when the outline changes.
  hoveredVertex_ = vertex;
  setHoveredCard(cardNumber(vertex));
}

void FindSectionModel::cardLeft(const kit::Uuid& vertex) {
  if (hoveredVertex_ && *hoveredVertex_ != vertex) return;  // another card was entered since
  hoveredVertex_.reset();
  // The number is cleared only if it is still this vertex's, so one set meanwhile through
  // setHoveredCard for another card survives.
  if (hoveredCard_ && hoveredCard_ == cardNumber(vertex)) setHoveredCard(std::nullopt);
}

std::set<std::int64_t> FindSectionModel::highlighted() const {
  std::set<std::int64_t> ids;
  if (!hoveredCard_) return ids;
  for (const auto& [id, card] : badges_)
    if (card == *hoveredCard_) ids.insert(id);
  return ids;
}

bool FindSectionModel::showsEmptyDatabasePrompt() const {
  return !outcome_ && labelsLoaded_ && labels_.empty() && engine_.databases().contains(database_);
}

// --- link suggestions

std::vector<FindSectionModel::Suggestion> FindSectionModel::suggestions(
    const std::string& label, const std::vector<EngineModel::LabelCount>& edgeLabels,
    const std::map<std::string, kit::LabelSchema>& edgeSchemas) {
  std::vector<Suggestion> all;
  if (label.empty()) return all;
  auto add = [&](Suggestion s) {
    // Equal means same edge, same other label and same direction. A connection from a label to
    // itself therefore gives two entries, one outward and one inward.
    if (std::ranges::find(all, s) == all.end()) all.push_back(std::move(s));
  };
  for (const auto& count : edgeLabels) {
    const std::string edge = count.label.toStdString();
    const auto schema = edgeSchemas.find(edge);
    // An edge label whose schema has not been loaded offers nothing yet, so the list can grow
    // while schemas arrive.
    if (schema == edgeSchemas.end()) continue;
    for (const auto& c : schema->second.connections) {
      if (c.from == label) add({edge, c.to, false});
      if (c.to == label) add({edge, c.from, true});
    }
  }
  // Outward links come first, and within each half the order of the edge labels is kept. For
  // "person", knows (person to person) and owns (company to person) give knows outward, knows
  // inward, owns inward.
  std::ranges::stable_partition(all, [](const Suggestion& s) { return !s.inward; });
  return all;
}

std::vector<FindSectionModel::Suggestion> FindSectionModel::suggestions(const std::string& label) const {
  return suggestions(label, edgeLabels_, edgeSchemas_);
}

void FindSectionModel::connect(const kit::Uuid& vertex, const Suggestion& suggestion) {
  find_.edit([&](kit::Prototype& p) { p.connect(vertex, suggestion.other, suggestion.edge, suggestion.inward); });
}

void FindSectionModel::connectAnyEdge(const kit::Uuid& vertex) {
  find_.edit([&](kit::Prototype& p) { p.connect(vertex, {}, {}, false); });
}

}  // namespace ostrel::app
