#pragma once
// One key press and its release, given to a GTK window as the window system
// gives typed keys: for tests and the window probe, which drive a real window.
#include <gtk/gtk.h>

namespace qv::testing {

inline void send_key_press(GdkWindow* window, guint keyval, GdkModifierType state) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(window));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &n) &&
        n > 0) {
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        e->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(
        e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    e->type = GDK_KEY_RELEASE;
    e->key.time = GDK_CURRENT_TIME;
    gtk_main_do_event(e);
    gdk_event_free(e);
}

}  // namespace qv::testing
