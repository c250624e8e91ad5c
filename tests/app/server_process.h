#pragma once
// A server of this product in a process of its own (serve_folder), which a
// desktop test starts, holds (SIGSTOP), kills and starts again.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <signal.h>

#include <memory>

#include "tests/app/app_test_support.h"

namespace ostrel::app::testing {

// serve_folder over a data folder of its own, on one port for its whole
// life: started again after a kill, it listens where it did. Started with
// a user and a password, it makes that user (or gives it that password)
// and lets no one in without a login.
class ServerProcess {
 public:
  ServerProcess() : port_(testing::freePort()) {}
  ~ServerProcess() { kill(); }

  quint16 port() const { return port_; }

  bool start(const QString& user = {}, const QString& password = {}) {
    kill();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{folder_.path(), QString::number(port_)};
    if (!user.isEmpty()) arguments << user << password;
    // A wrong password is followed at once by the right one here: the
    // server's pause after a failed login (against guessing) would refuse
    // that one unchecked.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRELDB_SERVER_LOGIN_DELAY_MS"), QStringLiteral("0"));
    process_->setProcessEnvironment(environment);
    process_->start(QStringLiteral(OSTREL_SERVE_FOLDER), arguments);
    if (!process_->waitForStarted(30000)) return false;
    return waitUntil([&] {
      return process_->state() != QProcess::Running || process_->canReadLine();
    }) && process_->readLine().trimmed() == "ready";
  }
  // Holds every request: the process stops where it is, and what the app
  // sends waits unread until it goes on or is killed. Returns once every
  // thread of it has stopped: a thread running on another processor takes
  // the stop a little after kill() returns, and could answer meanwhile.
  bool hold() {
    const auto pid = static_cast<pid_t>(process_->processId());
    ::kill(pid, SIGSTOP);
    return waitUntil([pid] { return stopped(pid); });
  }
  void release() { ::kill(static_cast<pid_t>(process_->processId()), SIGCONT); }
  // Goes away as a crashed or switched-off server does.
  void kill() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    process_->waitForFinished(30000);
  }

 private:
  // Whether every thread of `pid` is stopped, as /proc says.
  static bool stopped(pid_t pid) {
    const QDir threads(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = threads.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty()) return false;
    for (const QString& id : ids) {
      QFile stat(threads.filePath(id + QStringLiteral("/stat")));
      if (!stat.open(QIODevice::ReadOnly)) return false;
      // "<id> (<name>) <state> ...": the name may hold ") " itself.
      const QByteArray line = stat.readAll();
      const auto end = line.lastIndexOf(") ");
      if (end < 0 || end + 2 >= line.size() || (line[end + 2] != 'T' && line[end + 2] != 't')) return false;
    }
    return true;
  }

  QTemporaryDir folder_;
  quint16 port_;
  std::unique_ptr<QProcess> process_;
};

}  // namespace ostrel::app::testing
