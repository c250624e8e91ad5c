// GIO first: its headers use names that Qt's keywords would rewrite.
#include <gio/gio.h>

#include "app/models/graph_file_actions.h"

#include <QDir>
#include <QFileInfo>

#include "kit/documents/place_request.h"

namespace ostrel::app {

namespace {

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error
// gives the general sentence instead.
QString takeError(GError* error) {
  QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("The file couldn\u2019t be opened.");
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// Goes by URI because the default-application call takes one. Both uri and file are released
// before the result is looked at, so success and failure free them alike.
std::expected<void, QString> GioFileLauncher::openDefault(const QString& path) {
  GFile* file = g_file_new_for_path(path.toUtf8().constData());
  gchar* uri = g_file_get_uri(file);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  g_object_unref(file);
  if (!launched) return std::unexpected(takeError(error));
  return {};
}

// Looks for the desktop id among all applications GIO lists and launches the first match. outcome
// starts as an error, so an id that matches nothing, such as that of an application removed since
// the menu was built, is reported as not available.
std::expected<void, QString> GioFileLauncher::openWith(const QString& applicationId, const QString& path) {
  std::expected<void, QString> outcome = std::unexpected(QStringLiteral("The application is not available."));
  GFile* file = g_file_new_for_path(path.toUtf8().constData());
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    const char* id = g_app_info_get_id(info);
    if (!id || applicationId != QString::fromUtf8(id)) continue;
    // A list of one element on the stack: the launch only reads it during the call, so there is no
    // list to free afterwards.
    GList files{file, nullptr, nullptr};
    GError* error = nullptr;
    if (g_app_info_launch(info, &files, nullptr, &error)) outcome = {};
    else outcome = std::unexpected(takeError(error));
    break;
  }
  // info belongs to this list, so the list is freed only after the launch; the unref drops the
  // reference held for each item.
  g_list_free_full(all, g_object_unref);
  g_object_unref(file);
  return outcome;
}

void GioFileLauncher::reveal(const QString& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  if (bus) {
    GFile* file = g_file_new_for_path(path.toUtf8().constData());
    gchar* uri = g_file_get_uri(file);
    const gchar* uris[] = {uri, nullptr};
    // Waits at most 2000 ms for the file manager. No error is collected, because a missing service
    // and a timeout both end in the same fallback below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    shown = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_free(uri);
    g_object_unref(file);
    g_object_unref(bus);
  } else if (error) {
    g_error_free(error);
  }
  // Reached without a session bus or without a reply. A failure here is dropped, since reveal has
  // no result to report it in.
  if (!shown) (void)openDefault(QFileInfo(path).absolutePath());
}

std::vector<LaunchApplication> GioFileLauncher::applications(const QString& path) {
  std::vector<LaunchApplication> list;
  GFile* file = g_file_new_for_path(path.toUtf8().constData());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr,
                                      nullptr);
  if (info) {
    if (const char* type = g_file_info_get_content_type(info)) {
      GList* apps = g_app_info_get_all_for_type(type);
      for (GList* item = apps; item; item = item->next) {
        auto* app = G_APP_INFO(item->data);
        const char* id = g_app_info_get_id(app);
        const char* name = g_app_info_get_display_name(app);
        // Both strings belong to app, so they are copied into QStrings before the list is freed
        // below.
        list.push_back({id ? QString::fromUtf8(id) : QString(), name ? QString::fromUtf8(name) : QString()});
      }
      g_list_free_full(apps, g_object_unref);
    }
    g_object_unref(info);
  }
  g_object_unref(file);
  return list;
}

GraphFileActions::GraphFileActions(std::unique_ptr<FileLauncher> launcher, Hooks hooks)
    : launcher_(std::move(launcher)), hooks_(std::move(hooks)) {}

QString GraphFileActions::missingNotice(const QString& path) {
  const QFileInfo info(path);
  return QStringLiteral("%1 is no longer at %2. Ask your assistant to ingest again.").arg(info.fileName(), info.path());
}

// The first test that fails gives the verdict: target, kind of file, then place. The question to
// the user comes last, so nobody is asked about a file that would be refused anyway.
GraphFileActions::Check GraphFileActions::check(const QString& path) const {
  Check result;
  const QString name = QFileInfo(path).fileName();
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
      // The slash makes the match end at a folder boundary, so /data/docs covers /data/docs/a.pdf
      // but not /data/docs2/a.pdf. A folder that no longer exists has an empty canonical path and
      // is skipped.
      if (!root.isEmpty() && resolved.startsWith(QDir(root).absolutePath() + QLatin1Char('/'))) inside = true;
    }
  if (!inside && !(hooks_.confirmOutside && hooks_.confirmOutside(resolved))) {
    result.verdict = Verdict::declined;
    return result;
  }
  result.verdict = Verdict::allowed;
  result.resolved = resolved;
  return result;
}

std::optional<QString> GraphFileActions::open(const QString& path, const QString& applicationId) {
  const auto checked = check(path);
  if (checked.verdict != Verdict::allowed) return checked.notice;
  // An empty id means the default application. In both cases the launcher gets the canonical path
  // that check approved.
  const auto launched = applicationId.isEmpty() ? launcher_->openDefault(checked.resolved)
                                                : launcher_->openWith(applicationId, checked.resolved);
  if (!launched) return launched.error();
  return std::nullopt;
}

std::optional<QString> GraphFileActions::reveal(const QString& path) {
  const auto checked = check(path);
  if (checked.verdict != Verdict::allowed) return checked.notice;
  launcher_->reveal(checked.resolved);
  return std::nullopt;
}

std::vector<LaunchApplication> GraphFileActions::applications(const QString& path) {
  return launcher_->applications(path);
}

}  // namespace ostrel::app
