#include "app/views/databases/database_picker.h"

#include <QPointer>

#include <algorithm>

#include "app/models/management_rules.h"

namespace ostrel::app {

DatabasePicker::DatabasePicker(EngineModel& model, QWidget* parent) : QComboBox(parent), model_(model) {
  setAccessibleName(tr("Database"));
  setToolTip(tr("The database to work on. Create more in Databases."));
  setMinimumWidth(120);
  // As wide as the longest name: a chosen name is never cut.
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connect(this, &QComboBox::activated, this, [this](int index) { setDatabase(itemText(index)); });
  connect(&model_, &EngineModel::databasesChanged, this, [this] {
    settle();
    rebuild();
  });
  // Another section's choice shows here at once.
  connect(&model_, &EngineModel::chosenDatabaseChanged, this, [this] {
    rebuild();
    emit databaseChanged(database());
  });
  auto keyChanged = [this] {
    if (refreshKey() != key_) refresh();
  };
  connect(&model_, &EngineModel::targetChanged, this, keyChanged);
  connect(&model_, &EngineModel::engineStatusChanged, this, keyChanged);
  // A server that lists nothing is named instead of a database it does not hold.
  connect(&model_, &EngineModel::remoteStatusChanged, this, &DatabasePicker::rebuild);
  connect(&model_, &EngineModel::targetChanged, this, &DatabasePicker::rebuild);
  rebuild();
  refresh();
}

QString DatabasePicker::refreshKey() const {
  const auto target = model_.remoteTarget();
  return (target ? target->toString() : QStringLiteral("local")) + QLatin1Char('#') +
         (model_.engineState() == EngineModel::EngineState::open ? QStringLiteral("true") : QStringLiteral("false"));
}

QString DatabasePicker::database() const { return model_.chosenDatabase(); }

// The engine model stores the choice and tells every picker, this one too.
void DatabasePicker::setDatabase(const QString& name) { model_.setChosenDatabase(name); }

void DatabasePicker::showEvent(QShowEvent* event) {
  QComboBox::showEvent(event);
  refresh();
}

QStringList DatabasePicker::choices() const {
  if (pickerStandIn(model_)) return {};
  return pickerChoices(database(), model_.databases());
}

QString DatabasePicker::shownText() const { return currentIndex() < 0 ? placeholderText() : currentText(); }

void DatabasePicker::refresh() {
  key_ = refreshKey();
  model_.refreshDatabases([guard = QPointer<DatabasePicker>(this)] {
    if (!guard) return;
    guard->settle();
    guard->rebuild();
  });
}

void DatabasePicker::settle() {
  if (auto moved = settledDatabase(database(), model_.databases())) setDatabase(*moved);
}

void DatabasePicker::rebuild() {
  const QStringList names = choices();
  QStringList shown;
  for (int i = 0; i < count(); ++i) shown << itemText(i);
  if (shown != names) {
    const QSignalBlocker block(this);
    clear();
    addItems(names);
  }
  const QSignalBlocker block(this);
  const auto standIn = pickerStandIn(model_);
  setPlaceholderText(standIn.value_or(QString()));
  setEnabled(!standIn);
  // The box sizes itself to its names, not to the stand-in: room for it whole.
  setMinimumWidth(standIn ? std::max(120, fontMetrics().horizontalAdvance(*standIn) + 40) : 120);
  setCurrentIndex(static_cast<int>(names.indexOf(database())));
}

}  // namespace ostrel::app
