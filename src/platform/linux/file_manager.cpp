/*
 * Shows a file in the desktop's file manager. It first asks over the session bus for the file to
 * be shown in its folder, and if that fails for whatever reason it opens the parent folder
 * instead. The bus call is synchronous, so the calling thread waits for the reply or the timeout.
 */
#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/opener.hpp"

namespace qv::platform {
namespace {

// Limits the wait for the ShowItems reply to five seconds; getting the address and connecting are
// not covered by it.
constexpr int kCallTimeoutMs = 5000;

// The file manager's answer, or why it could not be asked.
Result<void> ask_file_manager(const std::filesystem::path& file) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        std::string why = error->message;
        g_error_free(error);
        return err(why);
    }
    // A connection of our own for this one call, to the bus the
    // environment names now (the shared one would keep the first address).
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    // Reached when either the address lookup or the connection failed; error was set by whichever
    // one it was.
    if (!bus) {
        g_free(uri);
        std::string why = error->message;
        g_error_free(error);
        return err(why);
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    // g_variant_new consumes the builder and the call consumes the resulting floating tuple, so
    // neither is freed here. The array holds the single URI, and the empty string is the startup
    // id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, &error);
    g_free(uri);
    // The connection is private to this call and is closed on success and failure alike. Passing
    // no error pointer keeps the error of the call above intact for the check below.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        std::string why = error->message;
        g_error_free(error);
        return err(why);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace

Result<void> show_file_in_folder(const std::filesystem::path& file) {
    if (ask_file_manager(file)) return {};
    return open_path(file.parent_path());
}

}  // namespace qv::platform
