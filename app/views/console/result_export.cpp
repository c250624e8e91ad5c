/*
 * Saves in three steps: a path is asked for, the writer runs on that path, and an error it returns
 * goes to the alert. Both save functions reach the user only through the SaveDialogs handed to
 * them, and saveText is save with writeText as the writer. A cancelled dialog ends the run before
 * the writer is called.
 */
#include "app/views/console/result_export.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>

#include "app/platform/dialog_folder.h"

namespace ostrel::app {
namespace {

QString filterFor(FileType type) {
  switch (type) {
    case FileType::json: return QObject::tr("JSON (*.json)");
    case FileType::csv: return QObject::tr("Comma-separated values (*.csv)");
    case FileType::png: return QObject::tr("PNG image (*.png)");
    case FileType::text: return QObject::tr("Text (*.txt)");
  }
  return {};
}

class StandardDialogs final : public SaveDialogs {
 public:
  std::optional<QString> askSaveLocation(QWidget* parent, const QString& suggestedName, FileType type) override {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filterFor(type));
    dialog.setDirectory(DialogFolder::start());
    dialog.selectFile(suggestedName);
    // front() needs a list with an entry, hence the second test.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    DialogFolder::rememberFile(dialog.selectedFiles().front());
    return dialog.selectedFiles().front();
  }
  void alert(QWidget* parent, const QString& message, const QString& informative) override {
    QMessageBox box(QMessageBox::Warning, message, message, QMessageBox::Ok, parent);
    box.setInformativeText(informative);
    box.exec();
  }
};

}  // namespace

QString exportFileName(const QStringList& parts, const QString& fileExtension) {
  QStringList kept;
  for (const auto& part : parts)
    if (!part.isEmpty()) kept << part;
  // The parts "Lab", "" and "a/b:c" with the extension "csv" give "Lab a-b-c.csv". Without a part
  // left the name is just ".csv".
  QString name = kept.join(QLatin1Char(' '));
  name.replace(QLatin1Char('/'), QLatin1Char('-'));
  name.replace(QLatin1Char(':'), QLatin1Char('-'));
  return name + QLatin1Char('.') + fileExtension;
}

kit::Result<void> writeText(const QString& text, const QString& path) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(kit::Error::fileSystem(file.errorString().toStdString()));
  const QByteArray bytes = text.toUtf8();  // never a byte-order mark
  if (file.write(bytes) != bytes.size()) {
    // cancelWriting sets an error of its own, so the reason is read before it.
    const QString reason = file.errorString();
    file.cancelWriting();
    return std::unexpected(kit::Error::fileSystem(reason.toStdString()));
  }
  // Buffered bytes may reach the disk only in commit, so a full disk can show up here although
  // write took them all.
  if (!file.commit()) return std::unexpected(kit::Error::fileSystem(file.errorString().toStdString()));
  return {};
}

SaveDialogs& SaveDialogs::standard() {
  static StandardDialogs dialogs;
  return dialogs;
}

void save(const QString& suggestedName, FileType type, const std::function<kit::Result<void>(const QString&)>& write,
          QWidget* parent, SaveDialogs& dialogs) {
  const auto path = dialogs.askSaveLocation(parent, suggestedName, type);
  // An empty path counts as cancelled, so the writer gets a path that names something.
  if (!path || path->isEmpty()) return;
  const auto written = write(*path);
  if (!written)
    dialogs.alert(parent, QObject::tr("Couldn't save %1").arg(QFileInfo(*path).fileName()),
                  QString::fromStdString(written.error().describe()));
}

void saveText(const QString& text, const QString& suggestedName, FileType type, QWidget* parent,
              SaveDialogs& dialogs) {
  // The text is captured by reference, which holds because save calls the writer before it
  // returns.
  save(suggestedName, type, [&text](const QString& path) { return writeText(text, path); }, parent, dialogs);
}

}  // namespace ostrel::app
