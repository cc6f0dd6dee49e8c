/*
 * Hands paths and addresses to the desktop through GIO. A path first becomes an absolute file: URI
 * and then, like an address, goes to its default application. Failures are thrown as runtime_error
 * carrying GLib's message. show_in_file_manager instead calls the file manager over the session
 * bus and reports any failure as false.
 */
#include "platform/desktop.hpp"

#include <gio/gio.h>

#include <memory>
#include <stdexcept>

namespace temdix::platform {
namespace {

// Shared by open_path and open_address. The message is copied out before g_clear_error frees the
// GError, and a fixed reason stands in when none was set.
void launch(const char* uri, const std::string& what) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return;
    const std::string reason = error ? error->message : "neznámá chyba";
    g_clear_error(&error);
    throw std::runtime_error("Nepodařilo se otevřít " + what + ": " + reason);
}

}  // namespace

void open_path(const std::filesystem::path& path) {
    GError* error = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> uri(
        g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error), g_free);
    if (!uri) {
        const std::string reason = error ? error->message : "neplatná cesta";
        g_clear_error(&error);
        throw std::runtime_error("Nepodařilo se otevřít " + path.string() + ": " + reason);
    }
    launch(uri.get(), path.string());
}

void open_address(const std::string& uri) {
    launch(uri.c_str(), uri);
}

bool show_in_file_manager(const std::filesystem::path& file) {
    std::unique_ptr<gchar, decltype(&g_free)> uri(
        g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, nullptr), g_free);
    if (!uri) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const gchar* uris[] = {uri.get(), nullptr};
    // Blocks for at most 5000 ms. The arguments are the one-item URI list and an empty startup id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The connection is released before the reply is checked, so both outcomes leave nothing held.
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace temdix::platform
