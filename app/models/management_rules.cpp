/*
 * Turns the state of an EngineModel, typed text and results into the wording and the yes-or-no
 * answers that management views need. Nothing is kept between calls: the functions that take a
 * model read it afresh, so their answers hold only until the model changes. Where several states
 * could be reported at once, the order of the tests decides which one wins. The name checks build
 * on each other, from the kit's naming rule through creating to renaming, so a change to the first
 * reaches the others.
 */
#include "app/models/management_rules.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>

#include <cmath>

namespace ostrel::app {
namespace {

// Translations are looked up under this fixed context, so a catalogue must list the texts below
// under the same name.
QString tr(const char* text) { return QCoreApplication::translate("ManagementViews", text); }

// Spaces and tabs only; line breaks stay.
QString trimmedBlanks(const QString& text) {
  // Narrows the range from both ends and leaves inner blanks alone: for " \ta b " it ends at from
  // 2 and to 5, giving "a b". Text of blanks only ends with from equal to to, hence empty.
  qsizetype from = 0;
  qsizetype to = text.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (from < to && blank(text[from])) ++from;
  while (to > from && blank(text[to - 1])) --to;
  return text.mid(from, to - from);
}

}  // namespace

bool isLoopbackHost(const QString& host) {
  const QString lower = host.toLower();
  return lower == QLatin1String("localhost") || lower == QLatin1String("127.0.0.1") || lower == QLatin1String("::1");
}

// Null both when this computer is the target and when the target's id is not among the saved
// connections. Otherwise the pointer leads into the list itself, so it must not be kept across a
// change to that list.
const SavedConnection* currentConnection(const EngineModel& model) {
  const auto target = model.remoteTarget();
  if (!target) return nullptr;
  for (const auto& saved : model.connections())
    if (saved.id == *target) return &saved;
  return nullptr;
}

// A remote target hides the local engine and server, and an engine that is not open hides the
// server's state. The last value is true only for the states still under way: connecting, opening
// and starting.
CardStatus cardStatus(const EngineModel& model) {
  if (model.remoteTarget()) {
    switch (model.remoteState()) {
      case EngineModel::RemoteState::connecting: return {StatusTone::amber, tr("Connecting…"), true};
      case EngineModel::RemoteState::failed: return {StatusTone::red, tr("Not connected"), false};
      case EngineModel::RemoteState::lost: return {StatusTone::red, tr("Connection lost"), false};
      case EngineModel::RemoteState::connected: {
        const auto* saved = currentConnection(model);
        // The saved entry may be missing although the target is connected; a plain word then
        // stands in for host and port.
        return {StatusTone::green,
                saved ? QStringLiteral("%1:%2").arg(saved->host).arg(saved->port) : QStringLiteral("remote"), false};
      }
    }
  }
  switch (model.engineState()) {
    case EngineModel::EngineState::opening: return {StatusTone::amber, tr("Starting…"), true};
    case EngineModel::EngineState::failed: return {StatusTone::red, tr("Engine failed to open"), false};
    case EngineModel::EngineState::open: break;
  }
  const auto& server = model.serverStatus();
  switch (server.state) {
    case EngineModel::ServerState::serving:
      return {StatusTone::green,
              server.allInterfaces ? tr("Port %1 · network").arg(server.port) : tr("Port %1").arg(server.port), false};
    case EngineModel::ServerState::failed: return {StatusTone::red, tr("Server error"), false};
    case EngineModel::ServerState::starting: return {StatusTone::amber, tr("Starting server…"), true};
    case EngineModel::ServerState::stopped: break;
  }
  return {StatusTone::secondary, tr("Server stopped"), false};
}

BannerState bannerState(const EngineModel& model) {
  // A launch notice comes before any connection state, and shows with no remote target too.
  if (const auto notice = model.launchNotice()) return {BannerCase::openedHere, *notice};
  const auto* saved = currentConnection(model);
  if (!saved) return {};
  switch (model.remoteState()) {
    case EngineModel::RemoteState::connecting:
      return {BannerCase::connecting, tr("Connecting to %1…").arg(saved->name)};
    case EngineModel::RemoteState::failed: return {BannerCase::failed, model.remoteMessage()};
    case EngineModel::RemoteState::lost: return {BannerCase::lost, model.remoteMessage()};
    case EngineModel::RemoteState::connected:
      // A host that is not this machine is reached over TLS unless the user
      // chose otherwise; only that choice leaves data in clear text.
      if (isLoopbackHost(saved->host) || !saved->unencrypted) return {};
      return {BannerCase::unencrypted,
              tr("%1 isn't encrypted: the password and the data cross the network in clear text. Use a trusted "
                 "network.")
                  .arg(saved->name)};
  }
  return {};
}

EmptyListText emptyDatabaseList(const EngineModel& model) {
  // The last value is true only here, where the list can be read and is really empty; the other
  // answers explain why it can't be read.
  if (!model.remoteTarget() || model.remoteState() == EngineModel::RemoteState::connected)
    return {tr("No databases"), tr("A database holds one graph."), true};
  const QString name = model.targetName();
  switch (model.remoteState()) {
    case EngineModel::RemoteState::connecting:
      return {tr("Connecting…"), tr("The databases of %1 are listed once it is connected.").arg(name), false};
    case EngineModel::RemoteState::lost:
      return {tr("Connection lost"), tr("%1 is not connected. Reconnect to list its databases.").arg(name), false};
    case EngineModel::RemoteState::failed:
    case EngineModel::RemoteState::connected: break;
  }
  // Reached only for a failed connection, since the other states have returned; a password that
  // was not typed gets its own advice.
  if (model.passwordCancelled())
    return {tr("Not connected"),
            tr("%1 is not connected, so its databases can't be listed: its password was not typed. Choose Type "
               "Password…, or choose another connection.")
                .arg(name),
            false};
  return {tr("Not connected"),
          tr("%1 is not connected, so its databases can't be listed. Retry, or choose another connection.").arg(name),
          false};
}

SavedConnection newConnection() {
  SavedConnection c;
  // The draft has its identity from the start; currentConnection() later finds a saved entry by
  // this id.
  c.id = QUuid::createUuid();
  c.port = 8080;
  c.authDatabase = QStringLiteral("default");
  return c;
}

bool canSaveConnection(const SavedConnection& draft) {
  // Trimming serves the test only: the draft keeps its blanks, and a name of two spaces counts as
  // missing.
  return !trimmedBlanks(draft.name).isEmpty() && !trimmedBlanks(draft.host).isEmpty() && draft.port != 0;
}

bool offersEncryptionChoice(const QString& host) { return !host.isEmpty() && !isLoopbackHost(host); }

std::optional<QString> pickerStandIn(const EngineModel& model) {
  if (!model.remoteTarget() || !model.databases().isEmpty()) return std::nullopt;
  switch (model.remoteState()) {
    case EngineModel::RemoteState::connected: return std::nullopt;
    case EngineModel::RemoteState::connecting: return tr("%1: connecting…").arg(model.targetName());
    case EngineModel::RemoteState::failed:
    case EngineModel::RemoteState::lost: break;
  }
  return tr("%1: not connected").arg(model.targetName());
}

QStringList pickerChoices(const QString& bound, const QStringList& databases) {
  // A bound database that is no longer listed stays on offer, in front: "x" with a, b gives x, a,
  // b.
  if (!bound.isEmpty() && !databases.contains(bound)) return QStringList{bound} + databases;
  return databases;
}

std::optional<QString> settledDatabase(const QString& bound, const QStringList& databases) {
  // No value means keep the binding: an empty list gives nothing to choose from, and a listed name
  // needs no change. This also makes front() below valid.
  if (databases.isEmpty() || databases.contains(bound)) return std::nullopt;
  if (databases.contains(QStringLiteral("default"))) return QStringLiteral("default");
  return databases.front();
}

std::optional<QString> databaseNameProblem(const QString& name) {
  const auto problem = kit::databaseNameProblem(name.toStdString());
  if (!problem) return std::nullopt;
  // The kit's own sentence is the lookup key, so rewording it there loses its translation, and the
  // untranslated text is shown.
  return tr(problem->c_str());
}

bool canCreateDatabase(const QString& name, const QStringList& databases) {
  return !databaseNameProblem(name) && !databases.contains(name);
}

std::optional<QString> createProblem(const QString& name, const QStringList& databases) {
  // Tested before the naming rule, so a taken name is reported as taken even if it also breaks
  // that rule.
  if (databases.contains(name)) return tr("A database called “%1” exists already.").arg(name);
  return databaseNameProblem(name);
}

std::optional<QString> renameProblem(const QString& name, const QString& newName, const QStringList& databases) {
  // Must come first: the current name is normally in the list itself and would otherwise be
  // reported as existing already.
  if (newName == name) return tr("Enter a different name.");
  return createProblem(newName, databases);
}

bool canDeleteDatabase(const QString& typed, const QString& name) { return typed == name; }

QString databaseFailureText(const kit::Error& error) {
  // This text is shown as it came, without translation.
  if (error.kind() == kit::Error::Kind::adminFailed) return QString::fromStdString(error.text());
  if (error.kind() == kit::Error::Kind::indexBackfillRequired)
    return tr("The database already holds data, so the index needs to be built over it.");
  return EngineModel::describeForUser(error);
}

QString renameFailureText(const kit::RenameFailure<kit::Error>& failure) {
  if (const auto* error = std::get_if<kit::Error>(&failure)) return databaseFailureText(*error);
  // What text holds depends on the kind: a whole message for invalidName, but just a database name
  // for missing and exists.
  const auto& rename = std::get<kit::RenameError>(failure);
  const QString text = QString::fromStdString(rename.text);
  switch (rename.kind) {
    case kit::RenameError::Kind::invalidName: return text;
    case kit::RenameError::Kind::missing: return tr("There is no database called “%1”.").arg(text);
    case kit::RenameError::Kind::exists: return tr("A database called “%1” exists already.").arg(text);
    case kit::RenameError::Kind::copyDiffers:
      // Both values go in with one arg() call, so a "%2" inside the first is not taken for a
      // placeholder.
      return tr("The copy (%1) didn't match the original (%2), so nothing was changed.")
          .arg(QString::fromStdString(rename.copy), QString::fromStdString(rename.original));
  }
  return text;
}

QString elapsedText(std::chrono::duration<double> elapsed) {
  const double seconds = std::max(0.0, elapsed.count());
  // Rounds down, so the count never runs ahead: 59.9 gives "59 s", and 125.9 gives 125, shown as
  // "2 min 5 s".
  const auto whole = static_cast<long long>(std::floor(seconds));
  if (whole < 60) return tr("%1 s").arg(whole);
  return tr("%1 min %2 s").arg(whole / 60).arg(whole % 60);
}

QString backupNote(const QString& database, const QString& backupFile) {
  // Begins with a space so it can follow another sentence. Only the folder is named: a backup at
  // /b/x.json gives /b.
  return tr(" A copy of %1 from before the import is in %2.").arg(database, QFileInfo(backupFile).absolutePath());
}

// SI units count in thousands: 1,500,000 bytes read as 1.5 MB, with the decimal sign of the
// system's locale.
QString byteCountText(qint64 bytes) { return QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat); }

QString importCountsText(std::int64_t vertices, std::int64_t edges) {
  const QLocale locale = QLocale::system();
  // Only exactly 1 takes the singular; 0 reads as "0 vertices".
  const QString v = vertices == 1 ? tr("1 vertex") : tr("%1 vertices").arg(locale.toString(qlonglong(vertices)));
  const QString e = edges == 1 ? tr("1 edge") : tr("%1 edges").arg(locale.toString(qlonglong(edges)));
  return tr("%1 and %2").arg(v, e);
}

QString durationText(std::chrono::milliseconds duration) {
  // The type is spelled out because count() may return another integer type than the literal.
  // Negative durations count as 0.
  const auto ms = std::max<std::int64_t>(0, duration.count());
  if (ms < 60'000) return tr("%1 s").arg(QLocale::system().toString(double(ms) / 1000.0, 'f', 1));
  // From a minute on, tenths are dropped: 125,900 ms gives 125 s, shown as "2 min 5 s", while
  // 1,540 ms gives "1.5 s".
  const auto seconds = ms / 1000;
  return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

QString serverPaneStatusText(const EngineModel::ServerStatus& status) {
  switch (status.state) {
    case EngineModel::ServerState::serving:
      return tr("Serving on %1, port %2")
          .arg(status.allInterfaces ? tr("all interfaces") : QStringLiteral("localhost"))
          .arg(status.port);
    // The failure message stands alone, without a prefix, so it has to make sense by itself.
    case EngineModel::ServerState::failed: return status.message;
    case EngineModel::ServerState::starting: return tr("Starting…");
    case EngineModel::ServerState::stopped: break;
  }
  return tr("Stopped");
}

std::optional<quint16> parsePortEntry(const QString& text) {
  bool ok = false;
  const uint value = text.trimmed().toUInt(&ok, 10);
  // The range is checked before narrowing, as 65536 would turn into 0 in a quint16. Empty text, a
  // minus sign or "0x50" already fails the decimal parse.
  if (!ok || value < 1 || value > 65535) return std::nullopt;
  return static_cast<quint16>(value);
}

}  // namespace ostrel::app
