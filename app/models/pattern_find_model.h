#pragma once
// FindModel: the pattern finder's one search pattern. It keeps the pattern
// in the settings under "find.prototype" (the pattern file's bytes), makes
// every change undoable on the window's QUndoStack, merging quick edits that
// keep the pattern's shape into the step recorded last, and carries two
// requests to the main window: show the Find section (wantsFocus) and show
// the Console (wantsConsole). Lives on the GUI thread; no view code.
//
// Merging: an edit joins the step on top of the stack when that step left
// the same shape (the ids of vertices, links and conditions in order), the
// edit keeps that shape, and it comes less than 1.5 s after the previous
// edit of the run. Every undo or redo ends the run.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUndoStack>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock.h"
#include "kit/patterns/prototype.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

class EngineModel;

class FindModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool wantsFocus READ wantsFocus WRITE setWantsFocus NOTIFY wantsFocusChanged)
  Q_PROPERTY(bool wantsConsole READ wantsConsole WRITE setWantsConsole NOTIFY wantsConsoleChanged)

 public:
  static constexpr const char* kStoreKey = "find.prototype";
  static constexpr std::chrono::milliseconds kMergeWindow{1500};

  // Reads the stored pattern (the default pattern when there is none or it
  // does not read); writes nothing.
  FindModel(kit::SettingsStore& settings, const Clock& clock, QObject* parent = nullptr);
  ~FindModel() override;

  // One vertex with a new id, any label, no conditions, no position.
  static kit::Prototype defaultPattern();

  const kit::Prototype& prototype() const { return prototype_; }
  // Every assignment and every edit is saved and, unless an undo or redo is
  // being applied, recorded; an equal pattern notifies nobody and records
  // nothing but is written again.
  void setPrototype(kit::Prototype prototype);
  void edit(const std::function<void(kit::Prototype&)>& change);

  // The window's undo stack; without one changes are saved but not undoable.
  QUndoStack* undoStack() const { return undoStack_; }
  void setUndoStack(QUndoStack* stack);
  bool restoring() const { return restoring_; }
  // The shape and time of the last recorded change, if any.
  struct Step {
    std::vector<kit::Uuid> shape;
    std::chrono::steady_clock::time_point at;
  };
  const std::optional<Step>& lastStep() const { return lastStep_; }

  bool wantsFocus() const { return wantsFocus_; }
  void setWantsFocus(bool on);
  bool wantsConsole() const { return wantsConsole_; }
  void setWantsConsole(bool on);

  // The graph view's "Find Vertices Like This": a pattern of one vertex of
  // `label` with one switched-off equality condition per property (value
  // kinds from the label's schema, text without one), then wantsFocus.
  // `done` runs once the pattern is installed.
  void findVerticesLike(QString label, std::map<std::string, std::string> properties, QString database,
                        EngineModel& engine, std::function<void()> done = {});

  // Makes `saved` current as one undo or redo step (used by the undo stack).
  void restore(kit::Prototype saved);

 signals:
  void prototypeChanged();
  void wantsFocusChanged();
  void wantsConsoleChanged();

 private:
  void changed(const kit::Prototype& before);
  void save();
  void registerUndo(const kit::Prototype& before);

  kit::SettingsStore& settings_;
  const Clock& clock_;
  kit::Prototype prototype_;
  QPointer<QUndoStack> undoStack_;
  bool restoring_ = false;
  std::optional<Step> lastStep_;
  bool wantsFocus_ = false;
  bool wantsConsole_ = false;
};

}  // namespace ostrel::app
