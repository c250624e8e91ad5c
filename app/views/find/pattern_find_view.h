#pragma once
// The Find section: the pattern finder's frame. A tool row with the
// database picker and the "Pattern" menu (New Pattern, Open Pattern…, Save
// Pattern…), then two panes: the editor (List or Canvas, "Tidy", the
// editor itself and the search footer) and the results.
//
// It owns its FindSectionModel; the engine model, the pattern model and the
// settings come from the window. File panels and the alert go through
// replaceable functions so tests answer them without a window.

#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QButtonGroup;
class QComboBox;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace ostrel::kit {
class SettingsStore;
}

namespace ostrel::app {

class EngineModel;
class FindModel;
class FindSectionModel;
class PatternCanvasView;
class PatternListEditor;
class PatternResultsPane;
class PatternSearchFooter;

class FindView : public QWidget {
  Q_OBJECT
 public:
  FindView(EngineModel& engine, FindModel& find, kit::SettingsStore& settings, QWidget* parent = nullptr);
  ~FindView() override;

  FindSectionModel& section() const { return *section_; }

  // Chooses a file to open (empty: cancelled).
  std::function<QString(QWidget*)> chooseFileToOpen;
  // Asks where to save `text` under a suggested name and writes it,
  // reporting a failure itself.
  std::function<void(QWidget*, const QString& text, const QString& suggestedName)> saveText;
  // Shows "Couldn't open the pattern" with the message; returns once dismissed.
  std::function<void(QWidget*, const QString& message)> showFileProblem;

  void newPattern();
  void openPattern();
  void savePattern();

  class DatabasePicker* databasePicker() const { return databases_; }
  QToolButton* patternMenuButton() const { return patternMenu_; }
  QButtonGroup* editorStylePicker() const { return styles_; }
  QPushButton* tidyButton() const { return tidy_; }
  PatternListEditor* listEditor() const { return list_; }
  PatternCanvasView* canvas() const { return canvas_; }
  PatternSearchFooter* footer() const { return footer_; }
  PatternResultsPane* results() const { return results_; }

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refreshEditor();
  // Opening the canvas: every card in view, the editor pane widened as far
  // as the results allow, then zoomed out if that is not enough.
  void showWholeCanvas();
  void fitCanvasIfNeeded();

  std::unique_ptr<FindSectionModel> section_;
  EngineModel& engine_;
  class DatabasePicker* databases_;
  QToolButton* patternMenu_;
  QButtonGroup* styles_;
  QPushButton* tidy_;
  QSplitter* split_;
  bool canvasShown_ = false;
  // The panes' widths before the canvas widened its pane; back with the list.
  std::optional<QList<int>> sizesBeforeCanvas_;
  QStackedWidget* editors_;
  QScrollArea* listScroll_;
  PatternListEditor* list_;
  PatternCanvasView* canvas_;
  PatternSearchFooter* footer_;
  PatternResultsPane* results_;
};

}  // namespace ostrel::app
