/*
 * Decides whether a path may be handed to the desktop, then opens or reveals it. Both actions go
 * through check, which looks in turn at the target, the kind of file and the chosen folders, and
 * asks the user last. Only an allowed verdict carries a resolved path, and that path, not the
 * caller's, reaches the launcher. The caller gets back a notice to show, or none.
 */
#include "app/models/file_actions.h"

#include <QDir>
#include <QFileInfo>

#include "kit/documents/place_request.h"

namespace ostrel::app {

// launcher_ takes its pointer from owned_, which is declared first and so already holds the
// launcher. Swapping the two members in the class would read owned_ before it is set.
FileActions::FileActions(std::unique_ptr<FileLauncher> launcher, Hooks hooks)
    : owned_(std::move(launcher)), launcher_(owned_.get()), hooks_(std::move(hooks)) {}

FileActions::FileActions(FileLauncher& launcher, Hooks hooks) : launcher_(&launcher), hooks_(std::move(hooks)) {}

QString FileActions::missingNotice(const QString& path) {
  const QFileInfo info(path);
  return QStringLiteral("%1 is no longer at %2. Ask your assistant to ingest again.").arg(info.fileName(), info.path());
}

FileActions::Check FileActions::check(const QString& path) const {
  Check result;
  const QString name = QFileInfo(path).fileName();
  // Tested before any look at the disk, since a path on the server could by chance also name a
  // local file.
  if (hooks_.remoteTarget && hooks_.remoteTarget()) {
    result.verdict = Verdict::remote;
    result.notice = QStringLiteral("%1 belongs to the server\u2019s machine and is not opened here.").arg(name);
    return result;
  }
  switch (kit::RAGDocumentLocation::fileKind(path.toStdString())) {
    case kit::FileKind::missing:
      result.verdict = Verdict::missing;
      result.notice = missingNotice(path);
      return result;
    case kit::FileKind::executable:
    case kit::FileKind::desktopEntry:
      result.verdict = Verdict::refused;
      result.notice = QStringLiteral("%1 is a program or a launcher and is not opened.").arg(name);
      return result;
    case kit::FileKind::directory:
    case kit::FileKind::other:
      result.verdict = Verdict::refused;
      result.notice = QStringLiteral("%1 is not a regular file and is not opened.").arg(name);
      return result;
    case kit::FileKind::regular:
      break;
  }
  const QString resolved = QFileInfo(path).canonicalFilePath();
  bool inside = false;
  if (hooks_.chosenFolders)
    for (const auto& folder : hooks_.chosenFolders()) {
      const QString root = QFileInfo(folder).canonicalFilePath();
      // The added slash keeps siblings apart: the folder /data/docs does not take in
      // /data/docs2/a.pdf.
      if (!root.isEmpty() && resolved.startsWith(QDir(root).absolutePath() + QLatin1Char('/'))) inside = true;
    }
  // With no confirmOutside hook the answer is no. A declined file gets a verdict but no notice.
  if (!inside && !(hooks_.confirmOutside && hooks_.confirmOutside(resolved))) {
    result.verdict = Verdict::declined;
    return result;
  }
  result.verdict = Verdict::allowed;
  result.resolved = resolved;
  return result;
}

std::optional<QString> FileActions::open(const QString& path, const QString& applicationId) {
  const auto checked = check(path);
  if (checked.verdict != Verdict::allowed) return checked.notice;
  const auto launched = applicationId.isEmpty() ? launcher_->openDefault(checked.resolved)
                                                : launcher_->openWith(applicationId, checked.resolved);
  if (!launched) return launched.error();
  return std::nullopt;
}

std::optional<QString> FileActions::reveal(const QString& path) {
  const auto checked = check(path);
  if (checked.verdict != Verdict::allowed) return checked.notice;
  launcher_->reveal(checked.resolved);
  return std::nullopt;
}

std::vector<LaunchApplication> FileActions::applications(const QString& path) {
  if (!mayLaunchFile(path)) return {};
  return launcher_->applications(path);
}

std::optional<QString> FileActions::applicationName(const QString& path) {
  if (!mayLaunchFile(path)) return std::nullopt;
  return launcher_->applicationName(path);
}

}  // namespace ostrel::app
