#pragma once
// The rules of the management views, kept apart from the widgets so that
// they can be tested as tables: the connection card's status line, the
// remote banner's case, the connection editor's checks, the database
// picker's choices, the database sheets' name checks and the texts of
// finished database actions.

#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/models/engine_model.h"

namespace ostrel::app {

// What a finished database action tells the Databases section; every
// notice gets a fresh id, so two equal texts still show twice.
struct DatabaseNotice {
  QUuid id = QUuid::createUuid();
  QString title;
  QString message;
  // A step the notice offers (its button's title and what it does), such as
  // putting a database back as it was before a failed import; it reports
  // its own outcome as a notice. None when actionTitle is empty.
  QString actionTitle;
  std::function<void(std::function<void(DatabaseNotice)> report)> action;
};

// "localhost", "127.0.0.1" and "::1", compared in lower case, untrimmed.
bool isLoopbackHost(const QString& host);

// --- connection card and remote banner
enum class StatusTone { green, red, amber, secondary };
struct CardStatus {
  StatusTone tone = StatusTone::secondary;
  QString text;
  bool pulsing = false;
  bool operator==(const CardStatus&) const = default;
};
CardStatus cardStatus(const EngineModel& model);
// The saved connection the target names, if it is still saved.
const SavedConnection* currentConnection(const EngineModel& model);

enum class BannerCase { none, connecting, unencrypted, failed, lost, openedHere };
struct BannerState {
  BannerCase kind = BannerCase::none;
  QString text;
  bool operator==(const BannerState&) const = default;
};
// Shown only for a remote target that is still saved. Connected, it warns
// only for a connection the user chose to reach without encryption, and
// not for a server on this machine. On this computer it says why a launch
// opened here when the app quit while working with a server (openedHere).
BannerState bannerState(const EngineModel& model);

// --- connection editor
// A new connection: fresh id, port 8080, login database "default".
SavedConnection newConnection();
// Name and host not blank (spaces and tabs only), port not 0.
bool canSaveConnection(const SavedConnection& draft);
// Whether the editor offers the "connect without encryption" choice: a host
// that is typed and not this machine.
bool offersEncryptionChoice(const QString& host);

// --- databases list
// What the Databases list says when it lists nothing: "No databases" with
// New Database offered, or, for a server that is not connected, why nothing
// is listed, with no database offered that could not be made.
struct EmptyListText {
  QString title;
  QString text;
  bool offersNew = true;
  bool operator==(const EmptyListText&) const = default;
};
EmptyListText emptyDatabaseList(const EngineModel& model);

// --- database picker
// What the picker shows instead of a database while the target is a server
// that lists none because it is not connected: "Lab: not connected" or
// "Lab: connecting…". None otherwise. The chosen database stays as it was.
std::optional<QString> pickerStandIn(const EngineModel& model);
QStringList pickerChoices(const QString& bound, const QStringList& databases);
// The name the binding must move to, or none when it stays.
std::optional<QString> settledDatabase(const QString& bound, const QStringList& databases);

// --- database sheets
std::optional<QString> databaseNameProblem(const QString& name);
bool canCreateDatabase(const QString& name, const QStringList& databases);
// The create sheet's caption: a name the list holds is said to exist (as
// the rename sheet says it), else the name rule's message.
std::optional<QString> createProblem(const QString& name, const QStringList& databases);
std::optional<QString> renameProblem(const QString& name, const QString& newName, const QStringList& databases);
bool canDeleteDatabase(const QString& typed, const QString& name);

// --- texts
QString databaseFailureText(const kit::Error& error);
QString renameFailureText(const kit::RenameFailure<kit::Error>& failure);
// "9 s", "1 min 15 s"; a negative span counts as 0.
QString elapsedText(std::chrono::duration<double> elapsed);
// " A copy of <name> from before the import is in <folder>."
QString backupNote(const QString& database, const QString& backupFile);
QString byteCountText(qint64 bytes);
// "1,234 vertices and 1 edge", numbers in the system's locale.
QString importCountsText(std::int64_t vertices, std::int64_t edges);
// "0.4 s" below a minute (one decimal), else "2 min 5 s".
QString durationText(std::chrono::milliseconds duration);

// --- server pane
// "Serving on all interfaces, port 9000", "Serving on localhost, port 8080",
// the failure text, "Starting…" or "Stopped".
QString serverPaneStatusText(const EngineModel::ServerStatus& status);
// Reads a port entry: a whole number from 1 to 65535, else none.
std::optional<quint16> parsePortEntry(const QString& text);

}  // namespace ostrel::app
