/*
 * Hands addresses and files to the desktop through GIO. reveal_file asks the file manager over the
 * session bus and returns before the answer comes, so later failures end in its callback; it can
 * throw only when there is no bus and the folder cannot be opened directly.
 */
#include "desktop_open.hpp"

#include "base/error.hpp"

#include <gio/gio.h>

namespace tolvet::app {

namespace {

// Opens the folder with the default file manager.
void open_folder(const std::filesystem::path& folder, GError** err) {
  GFile* f = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(f);
  g_app_info_launch_default_for_uri(uri, nullptr, err);
  g_free(uri);
  g_object_unref(f);
}

}  // namespace

void open_in_browser(const std::string& uri) { g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr); }

void reveal_file(const std::filesystem::path& file) {
  GError* err = nullptr;
  // The error is not collected, because having no bus simply leads to the folder fallback below.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    GFile* f = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(f);
    const char* uris[] = {uri, nullptr};
    // Kept on the heap because the callback runs from the main loop after this function has
    // returned.
    auto* folder = new std::filesystem::path(file.parent_path());
    // The file manager answers later; when none serves the call, the folder opens instead.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes ownership, so the path is freed on both ways out.
          std::unique_ptr<std::filesystem::path> folder(static_cast<std::filesystem::path*>(data));
          GError* e = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
          if (v) {
            g_variant_unref(v);
            return;
          }
          g_error_free(e);
          GError* e2 = nullptr;
          // A failure here is dropped, since the caller has long since returned and cannot catch
          // anything.
          open_folder(*folder, &e2);
          if (e2) g_error_free(e2);
        },
        folder);
    // Can be freed already, as the message holds its own copy of the address.
    g_free(uri);
    g_object_unref(f);
    g_object_unref(bus);
    return;
  }
  open_folder(file.parent_path(), &err);
  if (err) {
    // Copied first, because freeing the error frees its message.
    std::string why = err->message;
    g_error_free(err);
    throw Error(why);
  }
}

}  // namespace tolvet::app
