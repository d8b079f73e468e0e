/* sendbox_gtk.cpp - the consent dialog on GTK 3, the desktop module that
 * the sender loads at run time (see sendbox_gtk.h). It builds the window
 * from the template's texts and layout, and translates one pass of GTK's
 * main context into what sendbox_core expects of a message source:
 *
 *   OK, Enter (the default button)        accepted
 *   Cancel, Esc, the window's close box  declined
 *   a key pressed in the comment field   stops the time-out
 *
 * Nothing here blocks: there is no main loop, only the passes that the
 * program's polls ask for. */
#include "launcher/sendbox_gtk.h"

#include <gtk/gtk.h>
#include <string.h>

#include "launcher/sendbox.h"
#include "launcher/sendbox_core.h"
#include "util/utf8.h"

namespace {

struct du_rect {
    int x, y, w, h;
};

constexpr du_rect rect_dialog = {SENDBOX_RECT_DIALOG};
constexpr du_rect rect_message = {SENDBOX_RECT_MESSAGE};
constexpr du_rect rect_crc = {SENDBOX_RECT_CRC};
constexpr du_rect rect_signature = {SENDBOX_RECT_SIGNATURE};
constexpr du_rect rect_comments = {SENDBOX_RECT_COMMENTS};
constexpr du_rect rect_comment = {SENDBOX_RECT_COMMENT};
constexpr du_rect rect_ok = {SENDBOX_RECT_OK};
constexpr du_rect rect_cancel = {SENDBOX_RECT_CANCEL};

/* The text whose mean width gives the horizontal dialog unit, as the
 * Windows dialog manager measures its font. */
constexpr char du_sample[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/* The template's rectangles are small for a theme's padding: inside this
 * window the controls may be as small as their text needs, so that each
 * fits the rectangle it was given. */
constexpr char sendbox_css[] =
    "entry, button { min-height: 0; padding-top: 0; padding-bottom: 0; }";

struct dialog_state {
    GtkWidget *window = nullptr;
    GtkWidget *comment = nullptr;
    int32_t room = 0;         /* comment bytes the field may hold */
    bool comment_key = false; /* the current pass handled a key in the comment */
    int32_t decision = SENDBOX_PENDING; /* what a handler of the current pass decided */
};

dialog_state dlg;
int gtk_started = -1; /* -1 not tried, 0 failed, 1 running */

/* The sender never shows or logs a failure, and GTK's warnings (a missing
 * accessibility bus, a theme it cannot parse) mean nothing to a player.
 * Criticals are programming errors and still reach the default handler. */
void quiet_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        g_log_default_handler(domain, level, message, nullptr);
}

bool start_gtk()
{
    if (gtk_started < 0) {
        g_log_set_default_handler(quiet_log, nullptr);
        /* The process keeps its own locale: GTK would otherwise switch it
         * to the user's for the rest of the run. */
        gtk_disable_setlocale();
        g_set_prgname("crashsend");
        gtk_started = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    }
    return gtk_started == 1;
}

/* The length of the longest start of text[0..len) that is whole UTF-8
 * characters and at most room bytes. */
int32_t fit_utf8(const char *text, int32_t len, int32_t room)
{
    if (len <= room) return len;
    return room > 0 ? (int32_t)utf8_cut(text, (size_t)room, (size_t)len) : 0;
}

/* Typing and pasting stop at the comment limit, a character never half
 * in, and at the end of the first line: the field holds one line, and
 * what it shows is what will be sent. */
void on_insert_text(GtkEditable *editable, gchar *text, gint len, gint *position, gpointer)
{
    if (len < 0) len = (gint)strlen(text);
    int32_t line = 0;
    while (line < len && text[line] != '\n' && text[line] != '\r') line++;
    const int32_t used = (int32_t)strlen(gtk_entry_get_text(GTK_ENTRY(editable)));
    const int32_t left = dlg.room > used ? dlg.room - used : 0;
    const int32_t fit = fit_utf8(text, line, left);
    if (fit == len) return;
    g_signal_stop_emission_by_name(editable, "insert-text");
    if (fit < line) gtk_widget_error_bell(GTK_WIDGET(editable));
    if (fit > 0) {
        g_signal_handlers_block_by_func(editable, (gpointer)on_insert_text, nullptr);
        gtk_editable_insert_text(editable, text, fit, position);
        g_signal_handlers_unblock_by_func(editable, (gpointer)on_insert_text, nullptr);
    }
}

/* Runs before the window hands the key to the focused control. */
gboolean on_key_press(GtkWidget *window, GdkEventKey *event, gpointer)
{
    /* As on Windows, Alt itself, keys held with it and F10 are system
     * keys, not keys typed into the field. */
    const bool system_key = (event->state & GDK_MOD1_MASK) || event->keyval == GDK_KEY_Alt_L ||
                            event->keyval == GDK_KEY_Alt_R || event->keyval == GDK_KEY_Meta_L ||
                            event->keyval == GDK_KEY_Meta_R || event->keyval == GDK_KEY_F10;
    if (!system_key && dlg.comment && gtk_window_get_focus(GTK_WINDOW(window)) == dlg.comment)
        dlg.comment_key = true;
    if (event->keyval == GDK_KEY_Escape) {
        dlg.decision = SENDBOX_DECLINED;
        return TRUE;
    }
    return FALSE;
}

void on_ok(GtkButton *, gpointer) { dlg.decision = SENDBOX_ACCEPTED; }
void on_cancel(GtkButton *, gpointer) { dlg.decision = SENDBOX_DECLINED; }

/* The close box: declined, and the window stays until the program closes it. */
gboolean on_delete(GtkWidget *, GdkEvent *, gpointer)
{
    dlg.decision = SENDBOX_DECLINED;
    return TRUE;
}

/* The window went without being closed by the program. */
void on_destroy(GtkWidget *, gpointer)
{
    dlg.window = nullptr;
    dlg.comment = nullptr;
    dlg.decision = SENDBOX_DECLINED;
}

/* Dialog units to pixels, from the font the window's labels use. */
struct du_scale {
    int base_x = 8, base_y = 16;
    int px(int du, int base, int per) const { return (du * base + per / 2) / per; }
    int x(int du) const { return px(du, base_x, 4); }
    int y(int du) const { return px(du, base_y, 8); }
};

du_scale measure(GtkWidget *widget)
{
    du_scale s;
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, du_sample);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    if (w > 0 && h > 0) {
        s.base_x = (w / 26 + 1) / 2;
        s.base_y = h;
    }
    return s;
}

/* Places a control in its rectangle, cut at the dialog's right edge. */
void place(GtkWidget *fixed, GtkWidget *child, const du_rect &r, const du_scale &s)
{
    int w = r.w;
    if (r.x + w > rect_dialog.w) w = rect_dialog.w - r.x;
    gtk_widget_set_size_request(child, s.x(w), s.y(r.h));
    gtk_fixed_put(GTK_FIXED(fixed), child, s.x(r.x), s.y(r.y));
}

GtkWidget *label(const char *text, float xalign, const char *name)
{
    GtkWidget *l = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(l), xalign);
    gtk_label_set_yalign(GTK_LABEL(l), 0.0f);
    /* A label never widens the window: what does not fit is cut, as the
     * template's statics are clipped. */
    gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
    if (name) gtk_widget_set_name(l, name);
    return l;
}

void style(GtkWidget *widget, GtkCssProvider *css)
{
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void gtk_close()
{
    GtkWidget *window = dlg.window;
    if (!window) return;
    g_signal_handlers_disconnect_by_func(window, (gpointer)on_destroy, nullptr);
    dlg = dialog_state();
    gtk_widget_destroy(window);
    /* Gone from the screen now, not at the next pass, which may never come. */
    gdk_display_flush(gdk_display_get_default());
}

int gtk_open(const char *message_text, const char *text, int32_t limit)
{
    if (dlg.window || !message_text) return 1;
    if (!start_gtk()) return 1;

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), SENDBOX_TITLE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_widget_set_name(window, "sendbox");

    GtkCssProvider *css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, sendbox_css, -1, nullptr);

    GtkWidget *fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);

    GtkWidget *message = label(message_text, 0.5f, "sendbox-message");
    gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
    const du_scale s = measure(message);
    gtk_widget_set_size_request(fixed, s.x(rect_dialog.w), s.y(rect_dialog.h));

    GtkWidget *comment = gtk_entry_new();
    gtk_widget_set_name(comment, "sendbox-comment");
    gtk_entry_set_width_chars(GTK_ENTRY(comment), 1); /* the rectangle sets the width */
    gtk_entry_set_activates_default(GTK_ENTRY(comment), TRUE);
    style(comment, css);

    GtkWidget *ok = gtk_button_new_with_label(SENDBOX_LABEL_OK);
    gtk_widget_set_name(ok, "sendbox-ok");
    gtk_widget_set_can_default(ok, TRUE);
    style(ok, css);
    GtkWidget *cancel = gtk_button_new_with_label(SENDBOX_LABEL_CANCEL);
    gtk_widget_set_name(cancel, "sendbox-cancel");
    style(cancel, css);
    g_object_unref(css);

    /* Put in template order; Tab goes by position, which is the same
     * order: the comment, then OK, then Cancel, and round again. */
    place(fixed, message, rect_message, s);
    place(fixed, label(SENDBOX_LABEL_CRC, 0.0f, nullptr), rect_crc, s);
    place(fixed, label(text ? text : "", 0.0f, "sendbox-signature"), rect_signature, s);
    place(fixed, label(SENDBOX_LABEL_COMMENTS, 0.0f, nullptr), rect_comments, s);
    place(fixed, comment, rect_comment, s);
    place(fixed, ok, rect_ok, s);
    place(fixed, cancel, rect_cancel, s);

    dlg = dialog_state();
    dlg.window = window;
    dlg.comment = comment;
    dlg.room = limit > 1 ? limit - 1 : 0;

    g_signal_connect(comment, "insert-text", G_CALLBACK(on_insert_text), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(ok, "clicked", G_CALLBACK(on_ok), nullptr);
    g_signal_connect(cancel, "clicked", G_CALLBACK(on_cancel), nullptr);

    gtk_window_set_default(GTK_WINDOW(window), ok);
    gtk_window_move(GTK_WINDOW(window), s.x(rect_dialog.x), s.y(rect_dialog.y));
    gtk_widget_show_all(window);
    /* The focus starts on OK. Given once the window is shown, so that Tab
     * goes on from there; given before, GTK keeps it aside and the first
     * Tab starts from the top. */
    gtk_widget_grab_focus(ok);
    gtk_window_present(GTK_WINDOW(window));
    gdk_display_flush(gdk_display_get_default());
    return 0;
}

int gtk_next(int32_t *decision)
{
    if (!dlg.window) return SENDBOX_MSG_NONE;
    dlg.comment_key = false;
    dlg.decision = SENDBOX_PENDING;
    /* One source's work at most: GDK hands over one event per pass, so a
     * pass that decides is the last one the poll runs. */
    const bool handled = g_main_context_iteration(nullptr, FALSE);
    if (dlg.decision != SENDBOX_PENDING && decision) *decision = dlg.decision;
    if (dlg.comment_key) return SENDBOX_MSG_COMMENT_KEY;
    if (handled || dlg.decision != SENDBOX_PENDING) return SENDBOX_MSG_OTHER;
    return SENDBOX_MSG_NONE;
}

void gtk_read_comment(char *buf, int32_t size)
{
    if (!buf || size < 1) return;
    buf[0] = '\0';
    if (!dlg.comment) return;
    const char *text = gtk_entry_get_text(GTK_ENTRY(dlg.comment));
    const int32_t n = fit_utf8(text, (int32_t)strlen(text), size - 1);
    memcpy(buf, text, (size_t)n);
    buf[n] = '\0';
}

const sendbox_gtk_ops ops = {
    SENDBOX_GTK_ABI, gtk_open, gtk_next, gtk_read_comment, gtk_close,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const sendbox_gtk_ops *sendbox_gtk_entry(void)
{
    return &ops;
}
