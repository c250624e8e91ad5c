#pragma once
// One condition of a pattern vertex or link, in one line: the checkbox, the
// key (a field while it is empty or being typed, text otherwise), the test,
// the value field(s) and a menu with the value kind and "Remove". Every edit
// goes straight into the pattern; the row keeps only what it shows.
//
// The key field stays a field while it has focus, so a key can be typed
// whole; Return or leaving the field shows it as text. A key chosen from
// the add menu is text at once.

#include <QWidget>

#include "kit/patterns/prototype.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;
class QActionGroup;

namespace ostrel::app {

class FindSectionModel;

class ConditionRow : public QWidget {
  Q_OBJECT
 public:
  // `owner` is the vertex, or the link when `onLink`.
  ConditionRow(FindSectionModel& section, kit::Uuid owner, bool onLink, kit::Uuid condition, QWidget* parent = nullptr);

  // Shows the condition as the pattern holds it now.
  void refresh();
  kit::Prototype::Condition condition() const;
  const kit::Uuid& conditionId() const { return condition_; }

  QCheckBox* checkBox() const { return isOn_; }
  QLabel* keyLabel() const { return keyLabel_; }
  QLineEdit* keyField() const { return keyField_; }
  QComboBox* testPicker() const { return testPicker_; }
  QLineEdit* valueField() const { return valueField_; }
  QLineEdit* upToField() const { return upToField_; }
  QToolButton* menuButton() const { return menuButton_; }
  QMenu* kindMenu() const { return kindMenu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void write(const std::function<void(kit::Prototype::Condition&)>& change);

  FindSectionModel& section_;
  kit::Uuid owner_;
  bool onLink_;
  kit::Uuid condition_;
  bool keyEditing_ = false;
  QCheckBox* isOn_;
  QLabel* keyLabel_;
  QLineEdit* keyField_;
  QComboBox* testPicker_;
  QLineEdit* valueField_;
  QLabel* to_;
  QLineEdit* upToField_;
  QToolButton* menuButton_;
  QMenu* kindMenu_;
  QActionGroup* kinds_;
};

}  // namespace ostrel::app
