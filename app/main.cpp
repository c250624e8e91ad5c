// The desktop app's entry: builds the stores, the engine model and the
// desktop (every other model and window), opens the workspace used last (or
// the folder given), and quits through one sequence (the Quit command,
// closing the main window, SIGTERM and SIGINT alike): the engine closes
// first, then the process ends.
//
// Usage: ostrel [--data-dir FOLDER]

#include <QApplication>
#include <QCommandLineParser>

#include "app/models/appearance.h"
#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/platform/json_settings_store.h"
#include "app/platform/secret_store.h"
#include "app/platform/termination_signal.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"

int main(int argc, char** argv) {
  using namespace ostrel::app;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("OstrelDB Desktop"));
  QApplication::setOrganizationName(QStringLiteral("OstrelDB"));
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("OstrelDB Desktop"));
  parser.addHelpOption();
  QCommandLineOption dataDir(QStringLiteral("data-dir"),
                             QStringLiteral("A data folder to open instead of the workspace used last."),
                             QStringLiteral("folder"));
  parser.addOption(dataDir);
  parser.process(app);

  JsonSettingsStore settings(JsonSettingsStore::defaultPath());
  applyAppearance(readAppearance(settings));
  SteadyClock clock;
  KeychainSecretStore secrets;
  EngineModel engine(settings, kitEngineOpener(), clock, &secrets);
  Desktop desktop(settings, engine, clock, &secrets);
  MainWindow& window = desktop.window();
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
  desktop.start(parser.value(dataDir));
  return QApplication::exec();
}
