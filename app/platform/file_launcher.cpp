/*
 * Finds desktop applications for a path through GIO and starts them, or asks the file manager to
 * show the file. Paths are wrapped in a GFile and a handler or application list is looked up;
 * openDefault(), openWith() and the fallback of reveal() then meet in launch(). References are
 * released by Unref or by freeing the whole list, and strings that GIO lends out are copied into
 * QString before that. Only reveal() has an asynchronous part: its answer arrives later in
 * revealed().
 */
#include "app/platform/file_launcher.h"

#include <QDir>
#include <QFileInfo>

// GIO's headers use the word Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "kit/documents/place_request.h"

namespace ostrel::app {
namespace {

// Owns one reference and drops it at the end of the scope. Null is allowed, because failed lookups
// return it. Copying an Unref would drop the same reference twice.
template <class T>
struct Unref {
  T* object;
  ~Unref() {
    if (object) g_object_unref(object);
  }
};

// Takes over the error: it is freed here, so the caller must not touch it afterwards. Null yields
// the general sentence.
QString takeError(GError* error) {
  QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("The file couldn\u2019t be opened.");
  if (error) g_error_free(error);
  return text;
}

std::expected<void, QString> launch(GAppInfo* application, GFile* file) {
  // GIO wants a list of files; this single node lives on the stack and must not be passed to
  // g_list_free().
  GList files{file, nullptr, nullptr};
  GError* error = nullptr;
  if (!g_app_info_launch(application, &files, nullptr, &error)) return std::unexpected(takeError(error));
  return {};
}

// For "/home/u/a.txt" this opens "/home/u" in the default handler for folders. As the last resort
// of reveal(), it reports neither a missing handler nor a failed launch.
void openFolderOf(const QString& path) {
  const QByteArray folder = QFileInfo(path).absolutePath().toUtf8();
  Unref<GFile> file{g_file_new_for_path(folder.constData())};
  Unref<GAppInfo> handler{g_file_query_default_handler(file.object, nullptr, nullptr)};
  if (handler.object) (void)launch(handler.object, file.object);
}

// Completes the ShowItems call begun in reveal(). `data` is the copy of the path allocated there;
// the fallback needs it, and it is deleted here on either outcome.
void revealed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* path = static_cast<QString*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    g_clear_error(&error);
    openFolderOf(*path);
  }
  delete path;
}

}  // namespace

std::optional<QString> DesktopFileLauncher::applicationName(const QString& path) {
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  Unref<GAppInfo> handler{g_file_query_default_handler(file.object, nullptr, nullptr)};
  if (!handler.object) return std::nullopt;
  // The name belongs to the handler, so it has to be copied before the handler is released on
  // return.
  const char* name = g_app_info_get_display_name(handler.object);
  if (!name) return std::nullopt;
  return QString::fromUtf8(name);
}

std::expected<void, QString> DesktopFileLauncher::openDefault(const QString& path) {
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  GError* error = nullptr;
  Unref<GAppInfo> handler{g_file_query_default_handler(file.object, nullptr, &error)};
  if (!handler.object) return std::unexpected(takeError(error));
  return launch(handler.object, file.object);
}

std::expected<void, QString> DesktopFileLauncher::openWith(const QString& applicationId, const QString& path) {
  // This answer stands when no installed application carries the id.
  std::expected<void, QString> outcome = std::unexpected(QStringLiteral("The application is not available."));
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* application = G_APP_INFO(item->data);
    const char* id = g_app_info_get_id(application);
    if (!id || applicationId != QString::fromUtf8(id)) continue;
    outcome = launch(application, file.object);
    // Leaves the loop rather than the method, so that the list and its references are still freed
    // below.
    break;
  }
  g_list_free_full(all, g_object_unref);
  return outcome;
}

void DesktopFileLauncher::reveal(const QString& path) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return openFolderOf(path);
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  gchar* uri = g_file_get_uri(file.object);
  // "^as" reads a null-terminated array and copies its strings, so `uri` can be freed as soon as
  // the call is made.
  const gchar* uris[] = {uri, nullptr};
  // Returns without the reply; after 5000 ms without one the call ends in an error, and revealed()
  // opens the folder. The pending call keeps its own reference to the bus, so this one can be
  // dropped right away.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &revealed, new QString(path));
  g_free(uri);
  g_object_unref(bus);
}

std::vector<LaunchApplication> DesktopFileLauncher::applications(const QString& path) {
  std::vector<LaunchApplication> list;
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  // `type` below points into `info`, which therefore has to stay alive during the lookup. A file
  // that cannot be queried gives an empty list.
  Unref<GFileInfo> info{g_file_query_info(file.object, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                          G_FILE_QUERY_INFO_NONE, nullptr, nullptr)};
  if (!info.object) return list;
  const char* type = g_file_info_get_content_type(info.object);
  if (!type) return list;
  GList* all = g_app_info_get_all_for_type(type);
  for (GList* item = all; item; item = item->next) {
    auto* application = G_APP_INFO(item->data);
    const char* id = g_app_info_get_id(application);
    const char* name = g_app_info_get_display_name(application);
    QString icon;
    if (GIcon* gicon = g_app_info_get_icon(application)) {  // owned by the application
      gchar* text = g_icon_to_string(gicon);  // a theme name or a file path for the common kinds
      if (text) icon = QString::fromUtf8(text);
      g_free(text);
    }
    list.push_back({id ? QString::fromUtf8(id) : QString(), name ? QString::fromUtf8(name) : QString(), icon});
  }
  g_list_free_full(all, g_object_unref);
  return list;
}

QIcon iconOf(const LaunchApplication& application) {
  const QString& icon = application.icon;
  if (icon.isEmpty()) return {};
  // "/usr/share/pixmaps/a.png" is loaded as an image file, while "text-editor" goes on to the
  // theme lookup.
  if (QDir::isAbsolutePath(icon)) return QIcon(icon);
  // A serialized icon of another kind (". GThemedIcon name1 name2") is not
  // a theme name; only a plain name is looked up.
  if (icon.startsWith(QLatin1Char('.')) || icon.contains(QLatin1Char(' '))) return {};
  return QIcon::fromTheme(icon);
}

bool mayLaunchFile(const QString& path) {
  return kit::RAGDocumentLocation::fileKind(path.toStdString()) == kit::FileKind::regular;
}

}  // namespace ostrel::app
