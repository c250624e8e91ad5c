// FindSectionModel: settings, loading, pattern commands, card edits, canvas state.
#include "app/models/pattern_section_model.h"

#include <QFile>
#include <QPointer>
#include <algorithm>

namespace ostrel::app {
namespace {

// Keeps the Find section's state in step with the engine, the settings and the pattern. Loading is
// a chain of asynchronous calls: vertex labels, edge labels, one schema per edge label, colour
// slots, then the schemas of the labels the pattern uses. Each step hands on the generation the
// chain began with, and a step that finds a newer one stops. Edits of cards and links go through
// FindModel, whose prototypeChanged comes back to patternChanged to renumber badges and hover.
// Canvas zoom, pinch, drag and card sizes are held here and reach the pattern only when a card
// drag ends.
std::optional<std::string> textSetting(const kit::SettingsStore& settings, std::string_view key) {
  const auto value = settings.value(key);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

// Accepts a stored real number too and cuts off its fraction, so 99.9 reads as 99. A value of
// another type counts as not set.
std::optional<std::int64_t> integerSetting(const kit::SettingsStore& settings, std::string_view key) {
  const auto value = settings.value(key);
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return *number;
  if (const auto* real = std::get_if<double>(&*value)) return static_cast<std::int64_t>(*real);
  return std::nullopt;
}

// The pointer leads into the given vector and holds only until that vector is changed or
// destroyed; null means no element has the id.
template <class Element>
Element* byId(std::vector<Element>& elements, const kit::Uuid& id) {
  const auto found = std::ranges::find_if(elements, [&](const Element& e) { return e.id == id; });
  return found == elements.end() ? nullptr : &*found;
}

template <class Element>
const Element* byId(const std::vector<Element>& elements, const kit::Uuid& id) {
  const auto found = std::ranges::find_if(elements, [&](const Element& e) { return e.id == id; });
  return found == elements.end() ? nullptr : &*found;
}

}  // namespace

FindSectionModel::FindSectionModel(EngineModel& engine, FindModel& find, kit::SettingsStore& settings, QObject* parent)
    : QObject(parent), engine_(engine), find_(find), settings_(settings) {
  database_ = engine_.chosenDatabase();
  // Clamped as a 64-bit value before it is narrowed to int: no setting gives 100, a stored 0 gives
  // 1 and 5,000,000 gives 1,000,000.
  limit_ =
      static_cast<int>(std::clamp<std::int64_t>(integerSetting(settings_, "find.limit").value_or(100), 1, 1'000'000));
  // An unknown word in the settings falls back to the graph view, as an unknown editor style does
  // to the list.
  const auto view = textSetting(settings_, "find.resultView").value_or("graph");
  resultView_ = view == "vertices" ? ResultView::vertices : view == "edges" ? ResultView::edges : ResultView::graph;
  editorStyle_ =
      textSetting(settings_, "find.editorStyle").value_or("list") == "canvas" ? EditorStyle::canvas : EditorStyle::list;
  // Must hold the present outline before prototypeChanged is connected, so that the first edit is
  // compared with the real pattern and not with an empty list.
  lastOutline_ = outlineIds();
  QObject::connect(&find_, &FindModel::prototypeChanged, this, &FindSectionModel::patternChanged);
  QObject::connect(&engine_, &EngineModel::databasesChanged, this, &FindSectionModel::reloadIfKeyChanged);
  QObject::connect(&engine_, &EngineModel::dataRevisionChanged, this, &FindSectionModel::reloadIfKeyChanged);
  QObject::connect(&engine_, &EngineModel::targetChanged, this, [this] {
    // Results of the other target are not this one's, whatever the name of
    // their database.
    if (outcome_ || graph_) clearResults();
    reloadIfKeyChanged();
  });
  // Nor are those of another workspace's engine (its "default" is another
  // database of the same name).
  QObject::connect(&engine_, &EngineModel::dataDirectoryChanged, this, [this] {
    if (outcome_ || graph_) clearResults();
  });
  // A search that could not reach its server says what to do by the
  // connection's state: once it is back, only to search again.
  QObject::connect(&engine_, &EngineModel::remoteStatusChanged, this, [this] {
    if (outcome_ && !outcome_->result) emit resultsChanged();
  });
  // A database chosen in another section is the finder's too.
  QObject::connect(&engine_, &EngineModel::chosenDatabaseChanged, this,
                   [this] { setDatabase(engine_.chosenDatabase()); });
}

// --- settings

QString FindSectionModel::rawValue(ResultView view) {
  switch (view) {
    case ResultView::graph:
      return QStringLiteral("graph");
    case ResultView::vertices:
      return QStringLiteral("vertices");
    case ResultView::edges:
      return QStringLiteral("edges");
  }
  // Reached only by a value outside the enumerators; it gives the default view's name.
  return QStringLiteral("graph");
}

QString FindSectionModel::rawValue(EditorStyle style) {
  return style == EditorStyle::canvas ? QStringLiteral("canvas") : QStringLiteral("list");
}

void FindSectionModel::setDatabase(const QString& database) {
  // Also ends the round trip through the engine: database_ is set before setChosenDatabase, so a
  // chosenDatabaseChanged caused by this very choice comes back to an equal name and stops here.
  if (database_ == database) return;
  database_ = database;
  engine_.setChosenDatabase(database);
  emit databaseChanged();
  // Results of another database would read as this one's.
  if (outcome_ || graph_) clearResults();
  reloadIfKeyChanged();
}

void FindSectionModel::setLimit(int limit) {
  // A limit below 1 is ignored and the old one kept, without a signal.
  if (limit_ == limit || limit < 1) return;
  limit_ = limit;
  // Written as a 64-bit integer, the type integerSetting looks for first when the model is next
  // constructed.
  settings_.setValue("find.limit", std::int64_t{limit});
  emit limitChanged();
}

void FindSectionModel::setResultView(ResultView view) {
  if (resultView_ == view) return;
  resultView_ = view;
  settings_.setValue("find.resultView", rawValue(view).toStdString());
  emit resultViewChanged();
}

void FindSectionModel::setEditorStyle(EditorStyle style) {
  if (editorStyle_ == style) return;
  editorStyle_ = style;
  settings_.setValue("find.editorStyle", rawValue(style).toStdString());
  emit editorStyleChanged();
}

// --- loading

QString FindSectionModel::reloadKey() const {
  const auto target = engine_.remoteTarget();
  const QString identity = target ? QStringLiteral("remote(%1)").arg(target->toString(QUuid::WithoutBraces).toUpper())
                                  : QStringLiteral("local");
  // For example "default#7#local#default,test": database, data revision, target, then the names of
  // the databases. A change in one part makes a new key and so a new load.
  return database_ + '#' + QString::number(engine_.dataRevision()) + '#' + identity + '#' +
         engine_.databases().join(',');
}

void FindSectionModel::start() {
  // A second start does nothing. Until the first, the engine's signals load nothing either, since
  // reloadIfKeyChanged asks for started_.
  if (started_) return;
  started_ = true;
  loadLabels();
}

void FindSectionModel::reloadIfKeyChanged() {
  // One change in the engine can arrive as several signals. The key is recorded when a load
  // begins, so the first signal starts it and later ones with the same key are ignored, even while
  // it still runs.
  if (started_ && reloadKey() != loadedKey_) loadLabels();
}

// Pairs with each increment of loadsRunning_. A load must come here exactly once on whichever path
// it ends, or loading() would stay true or turn false too early.
void FindSectionModel::finishLoad() { --loadsRunning_; }

void FindSectionModel::loadLabels() {
  loadedKey_ = reloadKey();
  // Raising the generation makes every load still under way stale; those stop at their next answer
  // without applying it.
  const std::uint64_t generation = ++loadGeneration_;
  const QString database = database_;
  // One count stands for the whole chain. It is handed on through the edge schemas to
  // loadPatternSchemas, which gives it back at the end; a stale chain gives it back where it
  // stops.
  ++loadsRunning_;
  engine_.labelCounts(
      EngineModel::ElementKind::vertex, database, [this, guard = QPointer(this), generation, database](auto vertices) {
        if (!guard) return;
        if (!current(generation)) return finishLoad();
        labels_ = std::move(vertices.counts);
        // Labels count as loaded only for a database the engine lists, which keeps the empty
        // database prompt away for a name it does not know.
        labelsLoaded_ = engine_.databases().contains(database);
        // Announced before the edge labels are asked for, so the vertex labels can be offered
        // without waiting for the rest.
        emit labelsChanged();
        engine_.labelCounts(EngineModel::ElementKind::edge, database, [this, guard, generation, database](auto edges) {
          if (!guard) return;
          if (!current(generation)) return finishLoad();
          edgeLabels_ = std::move(edges.counts);
          // loadEdgeSchemas only adds or replaces entries, so those of the previous load have to
          // go first.
          edgeSchemas_.clear();
          emit labelsChanged();
          emit schemasChanged();
          loadEdgeSchemas(generation, database, 0);
        });
      });
}

void FindSectionModel::loadEdgeSchemas(std::uint64_t generation, QString database, std::size_t index) {
  // Schemas are fetched one at a time, each answer asking for the next index. With 3 edge labels
  // the indexes 0, 1 and 2 ask the engine, and index 3 falls through to the vertex part below. The
  // index stays good because edgeLabels_ is replaced only under a newer generation, which each
  // answer checks first.
  if (index < edgeLabels_.size()) {
    const QString label = edgeLabels_[index].label;
    engine_.schema(
        label, kit::LabelSchema::Kind::edge, database,
        [this, guard = QPointer(this), generation, database, index, label](std::optional<kit::LabelSchema> schema) {
          if (!guard) return;
          if (!current(generation)) return finishLoad();
          // A label without a schema is passed over and the chain goes on; stopping here would
          // leave its load count raised.
          if (schema) {
            edgeSchemas_.insert_or_assign(label.toStdString(), std::move(*schema));
            emit schemasChanged();
          }
          loadEdgeSchemas(generation, database, index + 1);
        });
    return;
  }
  std::vector<std::string> names;
  for (const auto& count : labels_) names.push_back(count.label.toStdString());
  slots_ = engine_.assignLabelSlots(names, database);
  emit labelsChanged();
  // Kept until now so that cards have their old schemas while the edges load. One that
  // loadVertexSchema fetched in the meantime goes too, and is asked for again below if the pattern
  // still uses its label.
  schemas_.clear();
  emit schemasChanged();
  // The pattern's labels as they are now; each asked for once.
  std::vector<std::string> wanted;
  for (const auto& v : find_.prototype().vertices)
    if (!v.label.empty() && std::ranges::find(wanted, v.label) == wanted.end()) wanted.push_back(v.label);
  loadPatternSchemas(generation, database, std::move(wanted), 0);
}

void FindSectionModel::loadPatternSchemas(std::uint64_t generation, QString database, std::vector<std::string> labels,
                                          std::size_t index) {
  // The regular end of a chain begun in loadLabels, and the place where its load count is given
  // back. A pattern without labels comes here at once.
  if (index >= labels.size()) return finishLoad();
  const std::string label = labels[index];
  // The label may have been filled in by loadVertexSchema while the chain was running, in which
  // case the engine is not asked again.
  if (schemas_.contains(label)) return loadPatternSchemas(generation, database, std::move(labels), index + 1);
  engine_.schema(QString::fromStdString(label), kit::LabelSchema::Kind::vertex, database,
                 [this, guard = QPointer(this), generation, database, labels = std::move(labels), index,
                  label](std::optional<kit::LabelSchema> schema) mutable {
                   if (!guard) return;
                   if (!current(generation)) return finishLoad();
                   if (schema) {
                     schemas_.insert_or_assign(label, std::move(*schema));
                     emit schemasChanged();
                   }
                   loadPatternSchemas(generation, database, std::move(labels), index + 1);
                 });
}

void FindSectionModel::loadVertexSchema(const QString& label) {
  if (label.isEmpty() || schemas_.contains(label.toStdString())) return;
  // Joins the present generation instead of starting a new one, so fetching one card's schema does
  // not cancel a chain under way.
  const std::uint64_t generation = loadGeneration_;
  ++loadsRunning_;
  engine_.schema(label, kit::LabelSchema::Kind::vertex, database_,
                 [this, guard = QPointer(this), generation, label](std::optional<kit::LabelSchema> schema) {
                   if (!guard) return;
                   // This load has a count of its own and ends with this answer, so the count is
                   // given back before the checks that may return early.
                   finishLoad();
                   // A load begun for another database or target applies nothing.
                   if (!current(generation) || !schema) return;
                   schemas_.insert_or_assign(label.toStdString(), std::move(*schema));
                   emit schemasChanged();
                 });
}

int FindSectionModel::slot(const std::string& label) const {
  if (label.empty()) return 8;
  const auto found = slots_.find(label);
  return found == slots_.end() ? 8 : static_cast<int>(found->second);
}

// --- pattern commands

void FindSectionModel::clearResults() {
  // Only the results go. running_ and layoutGeneration_ stay as they are, so a search still under
  // way remains marked as running.
  outcome_.reset();
  graph_.reset();
  badges_.clear();
  matchCount_.reset();
  emit resultsChanged();
}

void FindSectionModel::newPattern() {
  find_.setPrototype(FindModel::defaultPattern());
  clearResults();
}

bool FindSectionModel::openPatternFile(const QString& path) {
  QFile file(path);
  // Stays empty both when the file cannot be opened and when its content is not a pattern, so the
  // two cases share one message and leave the present pattern alone.
  std::optional<kit::Prototype> read;
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    if (auto pattern = kit::Prototype::fromJson(std::string_view(bytes.constData(), bytes.size())))
      read = std::move(*pattern);
  }
  if (!read) {
    fileProblem_ = QString::fromUtf8(kNotAPattern);
    emit fileProblemChanged();
    return false;
  }
  find_.setPrototype(std::move(*read));
  clearResults();
  return true;
}

std::optional<FindSectionModel::SaveRequest> FindSectionModel::savePattern() const {
  const auto& pattern = find_.prototype();
  const auto text = pattern.json();
  if (!text) return std::nullopt;
  // The suggested name comes from the first vertex only: labelled "person" it gives "person
  // pattern.json", while an empty pattern or an unlabelled first vertex gives "pattern
  // pattern.json".
  const std::string base =
      !pattern.vertices.empty() && !pattern.vertices.front().label.empty() ? pattern.vertices.front().label : "pattern";
  return SaveRequest{QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())),
                     QString::fromStdString(base) + QStringLiteral(" pattern.json")};
}

void FindSectionModel::clearFileProblem() {
  if (!fileProblem_) return;
  fileProblem_.reset();
  emit fileProblemChanged();
}

bool FindSectionModel::canTidy() const {
  // Looking at x is enough, since tidy clears x and y together.
  return std::ranges::any_of(find_.prototype().vertices, [](const auto& v) { return v.x.has_value(); });
}

void FindSectionModel::tidy() {
  find_.edit([](kit::Prototype& p) {
    for (auto& v : p.vertices) {
      v.x.reset();
      v.y.reset();
    }
  });
}

// --- cards and link rows

void FindSectionModel::updateVertex(const kit::Uuid& id, const std::function<void(kit::Prototype::Vertex&)>& change) {
  // The change is made on a copy that then replaces the pattern in one step, so `change` may edit
  // the vertex freely before FindModel sees any of it. The pointer from byId leads into this copy.
  kit::Prototype next = find_.prototype();
  auto* vertex = byId(next.vertices, id);
  // The card may have been removed since its editor was opened; the edit is then dropped and the
  // pattern is not set again.
  if (vertex == nullptr) return;
  change(*vertex);
  find_.setPrototype(std::move(next));
}

void FindSectionModel::updateLink(const kit::Uuid& id, const std::function<void(kit::Prototype::Link&)>& change) {
  kit::Prototype next = find_.prototype();
  auto* link = byId(next.links, id);
  if (link == nullptr) return;
  change(*link);
  find_.setPrototype(std::move(next));
}

kit::Prototype::Condition FindSectionModel::placeholderCondition() {
  return kit::Prototype::Condition::make({}, kit::Prototype::ValueKind::text, kit::Prototype::Test::equals, {});
}

kit::Prototype::Condition FindSectionModel::vertexCondition(const kit::Uuid& vertex, const kit::Uuid& condition) const {
  // Returns a copy, and the placeholder when either the vertex or the condition is gone, so an
  // editor that outlives its row still has something to read.
  if (const auto* v = byId(find_.prototype().vertices, vertex))
    if (const auto* c = byId(v->conditions, condition)) return *c;
  return placeholderCondition();
}

kit::Prototype::Condition FindSectionModel::linkCondition(const kit::Uuid& link, const kit::Uuid& condition) const {
  if (const auto* l = byId(find_.prototype().links, link))
    if (const auto* c = byId(l->conditions, condition)) return *c;
  return placeholderCondition();
}

void FindSectionModel::setVertexCondition(const kit::Uuid& vertex, const kit::Prototype::Condition& condition) {
  const auto* v = byId(find_.prototype().vertices, vertex);
  // Both ids are checked here because the lambda below dereferences the result of byId without a
  // test. A condition removed in the meantime is not brought back.
  if (v == nullptr || byId(v->conditions, condition.id) == nullptr) return;
  updateVertex(vertex, [&](auto& changed) { *byId(changed.conditions, condition.id) = condition; });
}

void FindSectionModel::setLinkCondition(const kit::Uuid& link, const kit::Prototype::Condition& condition) {
  const auto* l = byId(find_.prototype().links, link);
  // The same check as for vertices: the lambda relies on the condition being there.
  if (l == nullptr || byId(l->conditions, condition.id) == nullptr) return;
  updateLink(link, [&](auto& changed) { *byId(changed.conditions, condition.id) = condition; });
}

void FindSectionModel::removeVertexCondition(const kit::Uuid& vertex, const kit::Uuid& condition) {
  // An unknown condition id erases nothing, but the pattern is still set again as long as the
  // vertex exists.
  updateVertex(vertex, [&](auto& v) { std::erase_if(v.conditions, [&](const auto& c) { return c.id == condition; }); });
}

void FindSectionModel::removeLinkCondition(const kit::Uuid& link, const kit::Uuid& condition) {
  updateLink(link, [&](auto& l) { std::erase_if(l.conditions, [&](const auto& c) { return c.id == condition; }); });
}

void FindSectionModel::addVertexCondition(const kit::Uuid& vertex, kit::Prototype::Condition condition) {
  updateVertex(vertex, [&](auto& v) { v.conditions.push_back(condition); });
}

void FindSectionModel::addLinkCondition(const kit::Uuid& link, kit::Prototype::Condition condition) {
  updateLink(link, [&](auto& l) { l.conditions.push_back(condition); });
}

void FindSectionModel::removeVertex(const kit::Uuid& id) {
  find_.edit([&](kit::Prototype& p) { p.remove(id); });
}

void FindSectionModel::reverseLink(const kit::Uuid& id) {
  // Only the ends change places; the link keeps its id, label and conditions.
  updateLink(id, [](auto& l) { std::swap(l.from, l.to); });
}

// The order of this list is the numbering of the cards. cardNumber, the badges of a search and the
// check in patternChanged all build on it, so they have to change together.
std::vector<kit::Uuid> FindSectionModel::outlineIds() const {
  std::vector<kit::Uuid> ids;
  for (const auto& entry : find_.prototype().outline()) ids.push_back(entry.vertex->id);
  return ids;
}

std::optional<int> FindSectionModel::cardNumber(const kit::Uuid& id) const {
  const auto ids = outlineIds();
  const auto found = std::ranges::find(ids, id);
  if (found == ids.end()) return std::nullopt;
  // Positions count from 0 and cards from 1: the first vertex of the outline is card 1.
  return static_cast<int>(found - ids.begin()) + 1;
}

std::vector<std::string> FindSectionModel::labelOptions(const std::string& current) const {
  std::vector<std::string> names;
  for (const auto& count : labels_) names.push_back(count.label.toStdString());
  // The present label is offered even if the database lacks it or the labels are not loaded yet,
  // so the choice in use does not vanish from its own menu. With labels a and b and the present c,
  // the list is a, b, c.
  if (!current.empty() && std::ranges::find(names, current) == names.end()) names.push_back(current);
  return names;
}

std::vector<std::string> FindSectionModel::edgeLabelOptions(const std::string& current) const {
  std::vector<std::string> names;
  for (const auto& count : edgeLabels_) names.push_back(count.label.toStdString());
  if (!current.empty() && std::ranges::find(names, current) == names.end()) names.push_back(current);
  return names;
}

void FindSectionModel::patternChanged() {
  auto ids = outlineIds();
  // Only a change in the outline's ids or their order matters here. Badges hold card numbers, so
  // once card 1 is removed and card 2 becomes card 1, the old badges would point at the wrong
  // cards. Edits that leave the outline alone, such as to a condition's value, keep them.
  if (ids != lastOutline_) {
    lastOutline_ = std::move(ids);
    if (!badges_.empty()) {
      badges_.clear();
      emit resultsChanged();
    }
    // The card under the pointer follows its vertex; a card that went away
    // with it points at nothing (it will never hear the pointer leave).
    if (hoveredVertex_) {
      const auto number = cardNumber(*hoveredVertex_);
      if (!number) hoveredVertex_.reset();
      setHoveredCard(number);
    }
  }
}

// --- conditions

kit::Prototype::Condition FindSectionModel::newCondition(const kit::LabelSchema::Property& property) {
  // The property's type decides the first test: text starts with a pattern match, other kinds with
  // equality.
  const auto kind = kit::valueKindForTypeSummary(property.typeSummary());
  return kit::Prototype::Condition::make(
      property.key, kind,
      kind == kit::Prototype::ValueKind::text ? kit::Prototype::Test::matches : kit::Prototype::Test::equals, {});
}

kit::Prototype::Condition FindSectionModel::newOtherCondition() {
  return kit::Prototype::Condition::make({}, kit::Prototype::ValueKind::text, kit::Prototype::Test::matches, {});
}

void FindSectionModel::conditionKindChanged(kit::Prototype::ValueKind kind, kit::Prototype::Condition& condition) {
  condition.kind = kind;
  const auto tests = kit::testsFor(kind);
  // Without this, a test left over from the old kind could stay on a kind that does not offer it.
  if (std::ranges::find(tests, condition.test) == tests.end()) condition.test = kit::Prototype::Test::equals;
}

std::vector<kit::LabelSchema::Property> FindSectionModel::offeredProperties(
    const std::vector<kit::LabelSchema::Property>& properties, const std::vector<kit::Prototype::Condition>& present) {
  std::vector<kit::LabelSchema::Property> offered;
  for (const auto& property : properties)
    if (std::ranges::none_of(present, [&](const auto& c) { return c.key == property.key; }))
      offered.push_back(property);
  return offered;
}

QString FindSectionModel::valuePlaceholder(kit::Prototype::ValueKind kind, kit::Prototype::Test test) {
  using enum kit::Prototype::Test;
  // The hints show the form of the input: an asterisk as wildcard for text, and commas between the
  // values for anyOf.
  switch (kind) {
    case kit::Prototype::ValueKind::text:
      if (test == matches) return QStringLiteral("Eiff* or *contract*");
      if (test == anyOf) return QStringLiteral("Poly*, Inh*");
      return QStringLiteral("value");
    case kit::Prototype::ValueKind::number:
      return test == anyOf ? QStringLiteral("1, 2, 3") : QStringLiteral("number");
    case kit::Prototype::ValueKind::boolean:
      return QStringLiteral("true or false");
  }
  return QStringLiteral("value");
}

// --- canvas state

void FindSectionModel::setCanvasScale(double scale) {
  if (canvasScale_ == scale) return;
  canvasScale_ = scale;
  emit canvasChanged();
}

void FindSectionModel::setPinch(double pinch) {
  if (pinch_ == pinch) return;
  // A factor on top of canvasScale_ while the gesture lasts; effectiveScale multiplies the two,
  // and canvasScale_ stays put until finishPinch.
  pinch_ = pinch;
  emit canvasChanged();
}

void FindSectionModel::finishPinch(double magnification) {
  // Folds the gesture into the lasting scale and resets the factor before the one signal. Were the
  // signal sent in between, a pinch of 1.5 from scale 1 would show as 1.5 × 1.5 = 2.25.
  canvasScale_ = canvas::clampScale(canvasScale_ * magnification);
  pinch_ = 1;
  emit canvasChanged();
}

canvas::FrameMap FindSectionModel::cardFrames() const {
  return canvas::cardFrames(find_.prototype(), cardSizes_, drag_);
}

void FindSectionModel::fitPattern(QSizeF viewSize) {
  // Without a scale that fits, the present one is kept.
  if (const auto scale = canvas::fitScale(cardFrames(), viewSize)) setCanvasScale(*scale);
}

void FindSectionModel::recordCardSize(const kit::Uuid& id, QSizeF size) {
  const auto found = cardSizes_.find(id);
  // An unchanged size sends no signal; otherwise a view that measures its cards on canvasChanged
  // would keep setting itself off.
  if (found != cardSizes_.end() && found->second == size) return;
  cardSizes_.insert_or_assign(id, size);
  emit canvasChanged();
}

void FindSectionModel::dragCard(const kit::Uuid& id, QSizeF viewTranslation) {
  const double scale = effectiveScale();
  // The translation is the whole way since the drag began, as each call replaces the last.
  // Dividing turns view points into canvas units: at an effective scale of 2, 100 points on screen
  // move the card by 50.
  drag_ = canvas::Drag{id, QSizeF(viewTranslation.width() / scale, viewTranslation.height() / scale)};
  emit canvasChanged();
}

void FindSectionModel::endCardDrag() {
  // Taken while drag_ is still set, since cardFrames includes the drag; after the reset the card
  // would be back where it started.
  const auto frames = cardFrames();
  drag_.reset();
  emit canvasChanged();
  // Comes after the reset, so a listener that asks for cardFrames on the pattern's change does not
  // get the drag added to the new position a second time.
  find_.setPrototype(canvas::placedAt(find_.prototype(), frames));
}

void FindSectionModel::setEditingLink(std::optional<kit::Uuid> link) {
  if (editingLink_ == link) return;
  editingLink_ = link;
  emit canvasChanged();
}

}  // namespace ostrel::app
