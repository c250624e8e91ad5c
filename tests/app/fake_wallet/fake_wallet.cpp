// A wallet service that refuses, for the end-to-end runs: it owns the
// session bus names through which the desktop's secret store reaches a
// wallet where libsecret is not installed (org.kde.kwalletd, kwalletd5 and
// kwalletd6) and answers every request to open the wallet with -1, as a
// wallet does when the user cancels its unlock prompt. It prints "ready"
// once it owns the names and "refused <n>" for each refusal.
//
// Usage: fake_wallet (on the bus in DBUS_SESSION_BUS_ADDRESS)

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QTextStream>

#include <cstdio>

class RefusingWallet : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.KWallet")

 public:
  using QObject::QObject;

 public slots:
  bool isEnabled() { return true; }
  QString networkWallet() { return QStringLiteral("kdewallet"); }
  QString localWallet() { return QStringLiteral("kdewallet"); }
  int open(const QString&, qlonglong, const QString&) {
    std::printf("refused %d\n", ++refusals_);
    std::fflush(stdout);
    return -1;
  }

 private:
  int refusals_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  RefusingWallet wallet;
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
