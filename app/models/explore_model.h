#pragma once
// ExploreModel: the explore section's logic — the vertex and edge labels of
// the current database with their counts, the picked label and a sample of
// it for the embedded graph view, and the sample size.
//
// Settings: "console.database" (shared with the console; default
// "default") and "explore.sampleSize" (default 30; shown as the nearest of
// 10, 30, 50, 100, 300, 1000).
//
// GUI thread only. Every read goes through EngineModel. Each label count and
// each sample read carries a generation: only the latest applies its
// answer, and the loading states are counters of reads under way. The
// labels are counted again whenever the reload key changes: the database,
// the data revision, the target (this computer, or which server) and the
// database list.

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/models/engine_model.h"
#include "kit/graph/graph_data.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

class ExploreModel : public QObject {
  Q_OBJECT

 public:
  struct Pick {
    EngineModel::ElementKind kind = EngineModel::ElementKind::vertex;
    QString label;
    friend bool operator==(const Pick&, const Pick&) = default;
  };
  static constexpr std::array<std::int64_t, 6> kSampleSizes{10, 30, 50, 100, 300, 1000};

  ExploreModel(kit::SettingsStore& settings, EngineModel& engine, QObject* parent = nullptr);

  QString database() const;
  void setDatabase(const QString& database);
  std::int64_t sampleSize() const;
  void setSampleSize(std::int64_t size);
  // The listed size nearest to the stored one (a tie goes to the smaller).
  std::int64_t shownSampleSize() const;
  static std::int64_t nearestSampleSize(std::int64_t stored);

  // "<database>#<data revision>#local|remote(<server id>)#<databases joined by ,>".
  QString reloadKey() const;
  // "<data folder>#local|remote(<server id>)#<database>": where a sample is
  // read from. The shown sample is always of the current one: a change
  // drops it and, once the labels are counted again, reads the pick's
  // sample there.
  QString sampleSource() const;
  // Counts the labels again when the reload key changed since the last count.
  void refreshIfKeyChanged();

  const std::vector<EngineModel::LabelCount>& labels() const { return labels_; }
  const std::vector<EngineModel::LabelCount>& edgeLabels() const { return edgeLabels_; }
  const kit::ColorSlots& colorSlots() const { return colorSlots_; }
  std::int64_t slot(const QString& label) const;
  const std::optional<QString>& labelFailure() const { return labelFailure_; }
  int loadingLabels() const { return loadingLabels_; }
  int loadingGraph() const { return loadingGraph_; }
  const std::optional<Pick>& selected() const { return selected_; }
  const std::optional<kit::GraphData>& graph() const { return graph_; }

  // A different pick reads its sample.
  void setSelected(std::optional<Pick> pick);
  void loadLabels(std::function<void()> done = {});
  void loadGraph();
  // Drops the cached counts, counts again, then reads the sample again.
  void reload();
  // Stores a note about nothing in particular; once stored, counts again and
  // shows the "Note" sample. `done` runs in every case, at the end.
  void saveStickyNote(const QString& text, std::function<void()> done);

  QString caption() const;
  QString sampleSizeTitle(std::int64_t size) const;
  static QString sampleSizeHelp();

 signals:
  void changed();
  // The latest label count has been applied.
  void labelsLoaded();
  void databaseChanged();

 private:
  kit::SettingsStore& settings_;
  QPointer<EngineModel> engine_;
  std::vector<EngineModel::LabelCount> labels_;
  std::vector<EngineModel::LabelCount> edgeLabels_;
  kit::ColorSlots colorSlots_;
  std::optional<QString> labelFailure_;
  int loadingLabels_ = 0;
  int loadingGraph_ = 0;
  std::optional<Pick> selected_;
  std::optional<kit::GraphData> graph_;
  std::uint64_t labelsGeneration_ = 0;
  std::uint64_t graphGeneration_ = 0;
  std::optional<QString> countedKey_;
  QString sampleSource_;  // of the latest sample read
};

}  // namespace ostrel::app
