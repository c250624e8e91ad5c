#pragma once
// A real server in a process of its own (serve_folder) over a data folder
// of its own, on one port for its whole life. Started with a user and a
// password, it makes that user and lets no one in without a login.
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <signal.h>

#include <memory>

#include "tests/app/app_test_support.h"

namespace ostrel::app::testing {

class PasswordServer {
 public:
  PasswordServer() : port_(freePort()) {}
  ~PasswordServer() { kill(); }

  quint16 port() const { return port_; }

  bool start(const QString& user, const QString& password) {
    kill();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A wrong password may be followed at once by the right one: the
    // server's pause after a failed login would refuse that one unchecked.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRELDB_SERVER_LOGIN_DELAY_MS"), QStringLiteral("0"));
    process_->setProcessEnvironment(environment);
    process_->start(QStringLiteral(OSTREL_SERVE_FOLDER),
                    QStringList{folder_.path(), QString::number(port_), user, password});
    if (!process_->waitForStarted(30000)) return false;
    return waitUntil([&] { return process_->state() != QProcess::Running || process_->canReadLine(); }) &&
           process_->readLine().trimmed() == "ready";
  }
  void kill() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    process_->waitForFinished(30000);
  }

 private:
  QTemporaryDir folder_;
  quint16 port_;
  std::unique_ptr<QProcess> process_;
};

}  // namespace ostrel::app::testing
