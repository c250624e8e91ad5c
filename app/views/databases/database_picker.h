#pragma once
// DatabasePicker: the toolbar control choosing the database a section works
// on, bound to EngineModel's chosen database (the setting "console.database",
// default "default"), shared by every section that places one: a choice
// made in one picker shows in all of them at once. It offers EngineModel's databases of
// the current target (the bound name first when the list lacks it), lists
// them again when the target changes or this computer's engine opens, and
// moves the binding to a listed name when a non-empty list lacks it.

#include <QComboBox>

#include "app/models/engine_model.h"

namespace ostrel::app {

class DatabasePicker : public QComboBox {
  Q_OBJECT
 public:
  static constexpr const char* kSettingKey = "console.database";

  // The binding is EngineModel's chosen database.
  explicit DatabasePicker(EngineModel& model, QWidget* parent = nullptr);

  QString database() const;
  void setDatabase(const QString& name);
  QStringList choices() const;
  // What the box shows: the chosen database, or, while the target is a
  // server that lists none because it is not connected, that server's
  // state ("Lab: not connected").
  QString shownText() const;
  // Reloads the list, then settles the binding.
  void refresh();

 signals:
  void databaseChanged(const QString& name);

 protected:
  // The list is read again whenever the picker is shown: a database made
  // elsewhere (by an assistant, in another section) is offered at once.
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void settle();
  QString refreshKey() const;

  EngineModel& model_;
  QString key_;
  bool rebuilding_ = false;
};

}  // namespace ostrel::app
