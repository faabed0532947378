// qv-fake-file-manager LOG
//
// Stands in for the desktop's file manager on the session bus: owns
// org.freedesktop.FileManager1, appends one line "URI<TAB>STARTUP_ID" to LOG
// per item of each ShowItems call, and prints "ready" once the name is ours.
// Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so on_call receives only arguments of type
// (as, s).
const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startupId" direction="in"/>
    </method>
  </interface>
</node>)";

std::string log_path;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) != "ShowItems") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The "as" yields a new iterator, which must be freed below, while "&s" only borrows the text
    // from params, so startup is valid no longer than params.
    g_variant_get(params, "(as&s)", &uris, &startup);
    // Append mode keeps the lines of earlier calls, and a call with no URIs adds none.
    std::ofstream out(log_path, std::ios::app);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) out << uri << '\t' << startup << '\n';
    g_variant_iter_free(uris);
    // Closing before the reply puts the lines in the file first, so a caller that has its answer
    // can read them at once.
    out.close();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv-fake-file-manager LOG\n");
        return 2;
    }
    log_path = argv[1];
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, &error);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!info || !bus) {
        std::fprintf(stderr, "qv-fake-file-manager: %s\n", error ? error->message : "no bus");
        return 1;
    }
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name owned
    // finds ShowItems there.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                      nullptr, &error);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            // Standard output into a pipe is block buffered; without the flush a waiting parent
            // would not see the line.
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) { std::exit(1); }, nullptr, nullptr);
    // The calls and both name callbacks are dispatched from this loop.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
