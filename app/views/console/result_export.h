#pragma once
// Every file the app saves goes through here: one file-name rule, one save
// dialog limited to one file type, an atomic UTF-8 write (no byte-order
// mark), and one alert when the write fails. The operations know nothing of
// results: the caller brings the text or a writer, the name and the type.

#include <QString>

#include <functional>
#include <optional>

#include "kit/engine/error.h"

class QWidget;

namespace ostrel::app {

enum class FileType { json, csv, png, text };

// The parts without empty ones, joined by one blank, "/" and ":" replaced
// by "-", then "." and the extension (unchanged).
QString exportFileName(const QStringList& parts, const QString& fileExtension);

// Writes the text as UTF-8 through a temporary file that replaces the
// target, so the target holds either its old content or the whole text.
// The failure carries the system's description.
kit::Result<void> writeText(const QString& text, const QString& path);

// How saving asks the user: the save dialog and the failure alert. Tests
// answer without a window.
class SaveDialogs {
 public:
  virtual ~SaveDialogs() = default;
  // The chosen file, or none when cancelled.
  virtual std::optional<QString> askSaveLocation(QWidget* parent, const QString& suggestedName, FileType type) = 0;
  virtual void alert(QWidget* parent, const QString& message, const QString& informative) = 0;

  // The app's own: QFileDialog and QMessageBox.
  static SaveDialogs& standard();
};

// Asks where, writes, and on failure shows "Couldn't save <file name>" with
// the error's description. The caller learns nothing of the outcome.
void saveText(const QString& text, const QString& suggestedName, FileType type, QWidget* parent = nullptr,
              SaveDialogs& dialogs = SaveDialogs::standard());
void save(const QString& suggestedName, FileType type, const std::function<kit::Result<void>(const QString&)>& write,
          QWidget* parent = nullptr, SaveDialogs& dialogs = SaveDialogs::standard());

}  // namespace ostrel::app
