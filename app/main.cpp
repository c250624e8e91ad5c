// The desktop app's entry: builds the stores, the models and the main
// window, opens the data folder, and quits through one sequence (the Quit
// command, closing the main window, SIGTERM and SIGINT alike): the engine
// closes first, then the process ends.
//
// Usage: ostrel [--data-dir FOLDER]

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include "app/models/appearance.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/platform/json_settings_store.h"
#include "app/platform/secret_store.h"
#include "app/platform/termination_signal.h"
#include "app/views/main_window.h"

int main(int argc, char** argv) {
  using namespace ostrel::app;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("OstrelDB Desktop"));
  QApplication::setOrganizationName(QStringLiteral("OstrelDB"));
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("OstrelDB Desktop"));
  parser.addHelpOption();
  QCommandLineOption dataDir(QStringLiteral("data-dir"), QStringLiteral("The data folder to open."),
                             QStringLiteral("folder"), EngineModel::defaultDataDirectory());
  parser.addOption(dataDir);
  parser.process(app);

  JsonSettingsStore settings(JsonSettingsStore::defaultPath());
  applyAppearance(readAppearance(settings));
  SteadyClock clock;
  KeychainSecretStore secrets;
  EngineModel engine(settings, kitEngineOpener(), clock, &secrets);
  ConsoleModel console(engine, settings);
  MainWindow window(engine, console, settings);
  TerminationSignal termination;

  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    engine.shutdown([&] {
      window.allowClose();
      window.close();
      QApplication::quit();
    });
  };
  QObject::connect(&window, &MainWindow::quitRequested, quit);
  QObject::connect(&termination, &TerminationSignal::received, quit);

  window.show();
  engine.open(QDir(parser.value(dataDir)).absolutePath(), true);
  return QApplication::exec();
}
