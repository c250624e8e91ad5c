#pragma once
// The sheet that confirms resetting the document knowledge of the open
// workspace's brain (documents, sections and concepts go; what assistants
// remembered stays), with a copy of the brain saved first. A failure stays
// in the sheet; success closes it.
//
// ResetKnowledgeSheetBase holds the widgets; ResetKnowledgeSheet<Assistant,
// Workspaces> binds them (the app uses ResetKnowledgeSheet<AssistantModel,
// WorkspaceModel>).

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace ostrel::app {

struct KnowledgeCounts {
  std::int64_t documents = 0;
  std::int64_t sections = 0;
  std::int64_t concepts = 0;
  std::int64_t memoryNodes = 0;
};

class ResetKnowledgeSheetBase : public QDialog {
  Q_OBJECT
 public:
  explicit ResetKnowledgeSheetBase(QWidget* parent = nullptr);

  static QString countsText(const KnowledgeCounts& counts);
  void reset();
  bool working() const { return working_; }
  QLabel* countsLabel() const { return counts_; }
  QLabel* failureLabel() const { return failure_; }
  QPushButton* resetButton() const { return reset_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void showCounts(std::optional<KnowledgeCounts> counts);
  // Runs the reset; the completion gets the failure text, if any.
  std::function<void(std::function<void(std::expected<void, QString>)>)> onReset;

 private:
  void update();
  bool working_ = false;
  QLabel* counts_;
  QLabel* failure_;
  QPushButton* cancel_;
  QPushButton* reset_;
};

template <class Assistant, class Workspaces>
class ResetKnowledgeSheet final : public ResetKnowledgeSheetBase {
 public:
  ResetKnowledgeSheet(Assistant& assistant, Workspaces& workspaces, QWidget* parent = nullptr)
      : ResetKnowledgeSheetBase(parent), assistant_(assistant) {
    onReset = [&workspaces](std::function<void(std::expected<void, QString>)> done) {
      workspaces.resetKnowledge([done = std::move(done)](auto outcome) {
        if (outcome) return done({});
        done(std::unexpected(QString(outcome.error())));
      });
    };
    QObject::connect(&assistant_, &Assistant::memoryCountsChanged, this, [this] { refresh(); });
    refresh();
    assistant_.refreshMemoryCounts();
  }

 private:
  void refresh() {
    const auto& counts = assistant_.memoryCounts();
    if (!counts) return showCounts(std::nullopt);
    showCounts(KnowledgeCounts{counts->documents, counts->sections, counts->concepts, counts->memoryNodes});
  }
  Assistant& assistant_;
};

}  // namespace ostrel::app
