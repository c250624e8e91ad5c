/*
 * Turns engine signals into label counts and a sample graph. A changed key leads from
 * refreshIfKeyChanged to loadLabels, which counts vertex labels, then edge labels, and stores both
 * together. Its finish step then drops a pick that has vanished, or calls loadGraph when the
 * sample's source has changed. loadGraph asks the engine for the pick's sample and keeps the
 * answer in graph_. Two generation numbers mark overtaken reads, whose answers lower the loading
 * counter but are not stored.
 */
#include "app/models/explore_model.h"

#include <QLocale>

#include <cstdlib>

#include "kit/graph/live_layout.h"

namespace ostrel::app {

namespace {
constexpr const char* kDatabaseKey = "console.database";
constexpr const char* kSampleSizeKey = "explore.sampleSize";
}  // namespace

ExploreModel::ExploreModel(kit::SettingsStore& settings, EngineModel& engine, QObject* parent)
    : QObject(parent), settings_(settings), engine_(&engine) {
  // One change may raise several of these signals. They share a slot that compares the whole key,
  // so repeats with the same key do not count again.
  for (auto signal : {&EngineModel::dataRevisionChanged, &EngineModel::targetChanged, &EngineModel::databasesChanged})
    connect(&engine, signal, this, &ExploreModel::refreshIfKeyChanged);
  connect(&engine, &EngineModel::chosenDatabaseChanged, this, [this] {
    emit databaseChanged();
    refreshIfKeyChanged();
  });
}

QString ExploreModel::database() const {
  // The constructor takes the engine by reference, so this pointer is null only once the engine
  // has been destroyed; the stored name is the fallback for that time.
  if (engine_) return engine_->chosenDatabase();
  const auto value = settings_.value(kDatabaseKey);
  if (value)
    if (const auto* text = std::get_if<std::string>(&*value)) return QString::fromStdString(*text);
  return QStringLiteral("default");
}

// The engine model tells every section, this one included.
void ExploreModel::setDatabase(const QString& database) {
  if (database == this->database()) return;
  // No signal is sent from here in this case: the engine's chosenDatabaseChanged comes back
  // through the constructor's connection, which emits databaseChanged and refreshes.
  if (engine_) return engine_->setChosenDatabase(database);
  settings_.setValue(kDatabaseKey, database.toStdString());
  emit databaseChanged();
  refreshIfKeyChanged();
}

std::int64_t ExploreModel::sampleSize() const {
  const auto value = settings_.value(kSampleSizeKey);
  if (value)
    if (const auto* number = std::get_if<std::int64_t>(&*value)) return *number;
  return 30;
}

void ExploreModel::setSampleSize(std::int64_t size) {
  // Compared before the write, since sampleSize() reads the same setting and would afterwards
  // always match.
  const bool change = size != sampleSize();
  settings_.setValue(kSampleSizeKey, size);
  if (change) loadGraph();
}

std::int64_t ExploreModel::nearestSampleSize(std::int64_t stored) {
  // Distances as unsigned magnitudes, so no stored value overflows.
  auto distance = [stored](std::int64_t c) {
    return stored >= c ? static_cast<std::uint64_t>(stored) - static_cast<std::uint64_t>(c)
                       : static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(stored);
  };
  // The sizes ascend and only a strictly smaller distance replaces the best. 40 is 10 away from
  // both 30 and 50, so it gives 30; any stored value below 10 gives 10.
  std::int64_t best = kSampleSizes[0];
  for (auto c : kSampleSizes)
    if (distance(c) < distance(best)) best = c;
  return best;
}

std::int64_t ExploreModel::shownSampleSize() const { return nearestSampleSize(sampleSize()); }

QString ExploreModel::reloadKey() const {
  if (!engine_) return {};
  // The target names the server, not only "remote": two servers that list
  // the same databases are still counted apart.
  const QString target = engine_->remoteTarget()
                             ? QStringLiteral("remote(%1)").arg(engine_->remoteTarget()->toString(QUuid::WithoutBraces))
                             : QStringLiteral("local");
  // For example "movies#4#local#movies,people" for revision 4 of a local database.
  return database() + QLatin1Char('#') + QString::number(engine_->dataRevision()) + QLatin1Char('#') + target +
         QLatin1Char('#') + engine_->databases().join(QLatin1Char(','));
}

QString ExploreModel::sampleSource() const {
  if (!engine_) return {};
  const QString target = engine_->remoteTarget()
                             ? QStringLiteral("remote(%1)").arg(engine_->remoteTarget()->toString(QUuid::WithoutBraces))
                             : QStringLiteral("local");
  // The data revision and the database list are left out on purpose of this key's use: when only
  // those change, the labels are counted again but the shown sample stays.
  return engine_->dataDirectory() + QLatin1Char('#') + target + QLatin1Char('#') + database();
}

void ExploreModel::refreshIfKeyChanged() {
  const QString key = reloadKey();
  // The stored key starts out unset, which equals no string, so the first call always goes on to
  // count.
  if (countedKey_ == key) return;
  countedKey_ = key;
  // A sample of another database (or another workspace's, or server's
  // database of the same name) is not this one's: it goes at once, and is
  // read again here once the labels are counted, when the pick is still
  // one of them.
  if (sampleSource_ != sampleSource() && (graph_ || loadingGraph_ > 0)) {
    // Makes a sample read under way stale, so its answer cannot bring back the graph cleared here.
    // The loading counter still falls when that answer arrives.
    ++graphGeneration_;
    graph_.reset();
    emit changed();
  }
  loadLabels();
}

std::int64_t ExploreModel::slot(const QString& label) const {
  const auto it = colorSlots_.find(label.toStdString());
  // A label without a slot gets the palette size. Slots are assigned from vertex labels, so this
  // covers an edge label too unless its name is in the map.
  return it == colorSlots_.end() ? EngineModel::kPaletteSize : it->second;
}

void ExploreModel::loadLabels(std::function<void()> done) {
  if (!engine_) return;
  const auto generation = ++labelsGeneration_;
  ++loadingLabels_;
  emit changed();
  // Taken once, so both counts and the slot assignment are about the same database even if the
  // choice changes meanwhile.
  const QString database = this->database();
  // The counter falls first, so every signal below already shows this read as ended. An overtaken
  // count skips the pick and labelsLoaded but still runs its own done.
  auto finish = [this, done](bool latest) {
    --loadingLabels_;
    if (latest) {
      // A pick whose label is gone is dropped.
      if (selected_) {
        const auto& list = selected_->kind == EngineModel::ElementKind::vertex ? labels_ : edgeLabels_;
        const bool present = std::ranges::any_of(list, [&](const auto& c) { return c.label == selected_->label; });
        // Clearing the pick goes on through loadGraph, which empties the graph as well.
        if (!present) setSelected(std::nullopt);
        else if (sampleSource_ != sampleSource()) loadGraph();
      }
    }
    emit changed();
    if (latest) emit labelsLoaded();
    if (done) done();
  };
  engine_->labelCounts(
      EngineModel::ElementKind::vertex, database,
      [guard = QPointer<ExploreModel>(this), this, generation, database, finish](auto vertices) {
        if (!guard || !engine_) return;
        engine_->labelCounts(
            EngineModel::ElementKind::edge, database,
            [guard, this, generation, database, finish, vertices](auto edges) {
              if (!guard) return;
              // Checked only once both answers are in, so the two lists are replaced together or
              // not at all.
              const bool latest = generation == labelsGeneration_;
              if (latest) {
                labels_ = vertices.counts;
                edgeLabels_ = edges.counts;
                // When both counts failed, the vertex failure is the one shown.
                labelFailure_ = vertices.failure ? vertices.failure : edges.failure;
                std::vector<std::string> names;
                for (const auto& count : labels_) names.push_back(count.label.toStdString());
                if (engine_) colorSlots_ = engine_->assignLabelSlots(names, database);
              }
              finish(latest);
            });
      });
}

void ExploreModel::setSelected(std::optional<Pick> pick) {
  if (pick == selected_) return;
  selected_ = std::move(pick);
  emit changed();
  loadGraph();
}

void ExploreModel::loadGraph() {
  // Raised even when nothing is picked, so an earlier read cannot fill the graph after it was
  // cleared.
  const auto generation = ++graphGeneration_;
  if (!selected_ || !engine_) {
    graph_.reset();
    emit changed();
    return;
  }
  ++loadingGraph_;
  // Recorded when the read starts, not when it ends; a label count finishing in between then sees
  // the source as current and does not ask for the sample twice.
  sampleSource_ = sampleSource();
  emit changed();
  auto done = [guard = QPointer<ExploreModel>(this), this, generation](std::optional<kit::GraphData> graph) {
    if (!guard) return;
    --loadingGraph_;
    // The previous graph stays in place until the latest answer arrives. A failed read brings no
    // graph and so empties it.
    if (generation == graphGeneration_) graph_ = std::move(graph);
    emit changed();
  };
  if (selected_->kind == EngineModel::ElementKind::vertex)
    engine_->vertexSample(selected_->label, shownSampleSize(), database(), done);
  else
    engine_->edgeSample(selected_->label, shownSampleSize(), database(), done);
}

void ExploreModel::reload() {
  if (!engine_) return;
  engine_->invalidateLabelCache(database());
  // Marks the present state as counted, so a signal that leaves the key unchanged does not start a
  // second count.
  countedKey_ = reloadKey();
  // The sample is asked for explicitly, because a finished count reads it again only when its
  // source has changed.
  loadLabels([guard = QPointer<ExploreModel>(this)] {
    if (guard) guard->loadGraph();
  });
}

void ExploreModel::saveStickyNote(const QString& text, std::function<void()> done) {
  if (!engine_) {
    if (done) done();
    return;
  }
  const QString database = this->database();
  engine_->addNote(text, std::nullopt, QString(), std::nullopt, database,
                   [guard = QPointer<ExploreModel>(this), this, database,
                    done = std::move(done)](std::optional<kit::Note> note) mutable {
                     // If the note was not stored, or the engine is gone, the counts and the pick
                     // stay untouched.
                     if (!guard || !note || !engine_) {
                       if (done) done();
                       return;
                     }
                     engine_->invalidateLabelCache(database);
                     loadLabels([guard, this, done = std::move(done)] {
                       if (guard) {
                         const Pick notes{EngineModel::ElementKind::vertex,
                                          QString::fromUtf8(kit::Note::label.data(), kit::Note::label.size())};
                         // setSelected ignores an equal pick, so a note sample already on show
                         // needs a direct read to include the new note.
                         if (selected_ == notes) loadGraph();
                         else setSelected(notes);
                       }
                       if (done) done();
                     });
                   });
}

QString ExploreModel::caption() const {
  if (!selected_) return QStringLiteral("Pick a label");
  const bool vertex = selected_->kind == EngineModel::ElementKind::vertex;
  const auto& list = vertex ? labels_ : edgeLabels_;
  const auto it = std::ranges::find_if(list, [&](const auto& c) { return c.label == selected_->label; });
  // With 30 shown, a label of 30 reads "All 30 vertices of ..." and one of 31 "A sample of ...". A
  // label missing from the counts is called a sample too.
  if (it == list.end() || shownSampleSize() < it->count) return QStringLiteral("A sample of ") + selected_->label;
  const QString noun = it->count == 1 ? (vertex ? QStringLiteral("vertex") : QStringLiteral("edge"))
                                      : (vertex ? QStringLiteral("vertices") : QStringLiteral("edges"));
  // The texts are filled in by one arg() call, so a label that itself contains "%1" is not
  // substituted again.
  return QStringLiteral("All %1 %2 of %3").arg(QLocale().toString(static_cast<qlonglong>(it->count)), noun,
                                               selected_->label);
}

QString ExploreModel::sampleSizeTitle(std::int64_t size) const {
  const bool edges = selected_ && selected_->kind == EngineModel::ElementKind::edge;
  // The edge wording needs an edge pick; with nothing picked the title speaks of vertices, as in
  // "Up to 30 vertices".
  return QStringLiteral("Up to %1 %2%3")
      .arg(QLocale().toString(static_cast<qlonglong>(size)), edges ? QStringLiteral("edges") : QStringLiteral("vertices"),
           size > kit::LiveLayout::kMaxNodes ? QStringLiteral(" (still)") : QString());
}

QString ExploreModel::sampleSizeHelp() {
  return QStringLiteral("How many to draw. Above %1 the graph is laid out once and stays still, to keep it responsive.")
      .arg(kit::LiveLayout::kMaxNodes);
}

}  // namespace ostrel::app
