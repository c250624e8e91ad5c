// A wallet service that refuses, for the end-to-end runs: it owns the
// session bus names through which the desktop's secret store reaches a
// wallet where libsecret is not installed (org.kde.kwalletd, kwalletd5 and
// kwalletd6) and answers every request to open the wallet with -1, as a
// wallet does when the user cancels its unlock prompt. It prints "ready"
// once it owns the names and "refused <n>" for each refusal.
//
// With "locked" it answers as the desktop's keyring does through libsecret
// when its unlock prompt is cancelled: the wallet opens ("opened <n>" for
// each opening, which is where a locked wallet shows its unlock prompt),
// but holds no entry for anything asked ("empty <n>" for each), and keeps
// nothing written ("not kept <n>" for each write).
//
// Usage: fake_wallet [locked] (on the bus in DBUS_SESSION_BUS_ADDRESS)

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QTextStream>

#include <cstdio>

class RefusingWallet : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.KWallet")

 public:
  explicit RefusingWallet(bool locked) : locked_(locked) {}

 public slots:
  bool isEnabled() { return true; }
  QString networkWallet() { return QStringLiteral("kdewallet"); }
  QString localWallet() { return QStringLiteral("kdewallet"); }
  int open(const QString&, qlonglong, const QString&) {
    if (locked_) {
      std::printf("opened %d\n", ++opened_);
      std::fflush(stdout);
      return 1;
    }
    std::printf("refused %d\n", ++refusals_);
    std::fflush(stdout);
    return -1;
  }
  // Locked: nothing is there (0 is "unknown entry"), and nothing is kept.
  int entryType(int, const QString&, const QString&, const QString&) {
    std::printf("empty %d\n", ++refusals_);
    std::fflush(stdout);
    return 0;
  }
  bool hasEntry(int, const QString&, const QString&, const QString&) { return false; }
  int writePassword(int, const QString&, const QString&, const QString&, const QString&) {
    std::printf("not kept %d\n", ++notKept_);
    std::fflush(stdout);
    return -1;
  }
  int removeEntry(int, const QString&, const QString&, const QString&) { return -1; }

 private:
  bool locked_ = false;
  int refusals_ = 0;
  int opened_ = 0;
  int notKept_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  RefusingWallet wallet(argc > 1 && QByteArray(argv[1]) == "locked");
  for (const char* version : {"", "5", "6"}) {
    const QString service = QStringLiteral("org.kde.kwalletd") + QLatin1String(version);
    const QString path = QStringLiteral("/modules/kwalletd") + QLatin1String(version);
    if (!bus.registerObject(path, &wallet, QDBusConnection::ExportAllSlots) || !bus.registerService(service)) {
      std::fprintf(stderr, "could not own %s\n", qPrintable(service));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "fake_wallet.moc"
