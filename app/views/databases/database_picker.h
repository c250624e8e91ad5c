#pragma once
// DatabasePicker: the toolbar control choosing the database a section works
// on, bound to the setting "console.database" (default "default"), shared
// by every section that places one. It offers EngineModel's databases of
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

  DatabasePicker(EngineModel& model, kit::SettingsStore& settings, QWidget* parent = nullptr);

  QString database() const;
  void setDatabase(const QString& name);
  QStringList choices() const;
  // Reloads the list, then settles the binding.
  void refresh();

 signals:
  void databaseChanged(const QString& name);

 private:
  void rebuild();
  void settle();
  QString refreshKey() const;

  EngineModel& model_;
  kit::SettingsStore& settings_;
  QString key_;
  bool rebuilding_ = false;
};

}  // namespace ostrel::app
