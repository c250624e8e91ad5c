#include "app/platform/file_launcher.h"

#include <QFileInfo>

// GIO's headers use the word Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "kit/documents/place_request.h"

namespace ostrel::app {
namespace {

template <class T>
struct Unref {
  T* object;
  ~Unref() {
    if (object) g_object_unref(object);
  }
};

void openFolderOf(const QString& path) {
  const QByteArray folder = QFileInfo(path).absolutePath().toUtf8();
  Unref<GFile> file{g_file_new_for_path(folder.constData())};
  gchar* uri = g_file_get_uri(file.object);
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
}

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
  const char* name = g_app_info_get_display_name(handler.object);
  if (!name) return std::nullopt;
  return QString::fromUtf8(name);
}

void DesktopFileLauncher::open(const QString& path) {
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  Unref<GAppInfo> handler{g_file_query_default_handler(file.object, nullptr, nullptr)};
  if (!handler.object) return;
  GList files{file.object, nullptr, nullptr};
  g_app_info_launch(handler.object, &files, nullptr, nullptr);
}

void DesktopFileLauncher::reveal(const QString& path) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return openFolderOf(path);
  const QByteArray bytes = path.toUtf8();
  Unref<GFile> file{g_file_new_for_path(bytes.constData())};
  gchar* uri = g_file_get_uri(file.object);
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &revealed, new QString(path));
  g_free(uri);
  g_object_unref(bus);
}

bool mayLaunchFile(const QString& path) {
  return kit::RAGDocumentLocation::fileKind(path.toStdString()) == kit::FileKind::regular;
}

}  // namespace ostrel::app
