/* sendbox_gtk.h - what the sender and its desktop dialog module (GTK 3)
 * agree on. The module is a shared object next to the program, loaded at
 * run time, so that the program itself never needs GTK's libraries: on a
 * machine without them the load fails and the terminal dialog is used.
 *
 * The module only translates: it builds the window, runs one pass of
 * GTK's main context when asked, and reports what that pass handled. The
 * state, the comment limit and the time-out stay with sendbox_core in
 * the program.
 *
 * Errors: open returns 0 or 1; the other operations cannot fail. */
#ifndef LAUNCHER_SENDBOX_GTK_H
#define LAUNCHER_SENDBOX_GTK_H

#include <stdint.h>

/* The module's file name, looked for in the program's own directory. */
#define SENDBOX_GTK_MODULE "crashsend-gtk.so"
/* The one symbol it exports: a function of type sendbox_gtk_entry_fn. */
#define SENDBOX_GTK_ENTRY "sendbox_gtk_entry"
/* Raised whenever sendbox_gtk_ops changes, so that a module left from
 * another build is refused rather than called with the wrong table. */
#define SENDBOX_GTK_ABI 2

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sendbox_gtk_ops {
    int32_t abi; /* SENDBOX_GTK_ABI of the module's build */
    /* Starts GTK on the display named by the environment (once per
     * process) and shows the dialog with message under the title (the
     * program chooses it: the module holds no text that a build sets),
     * text as the signature (none when null) and room for limit - 1
     * comment bytes. 0 on success; 1 when message is null, there is no
     * display, GTK cannot start on it, or a dialog is already open.
     * Nothing is left open on 1. */
    int (*open)(const char *message, const char *text, int32_t limit);
    /* One pass of GTK's main context that never waits. Returns
     * SENDBOX_MSG_NONE when the pass handled nothing, SENDBOX_MSG_COMMENT_KEY
     * when it handled a key pressed in the comment field, SENDBOX_MSG_OTHER
     * otherwise. When a handler of that pass decided the dialog (OK,
     * Cancel, Esc, the close box), *decision is set to SENDBOX_ACCEPTED or
     * SENDBOX_DECLINED; otherwise it is left alone. With no dialog open it
     * returns SENDBOX_MSG_NONE. */
    int (*next)(int32_t *decision);
    /* Copies the comment field into buf: at most size - 1 bytes, never
     * part of a character, and a terminator (size is at least 1). With no
     * dialog open buf becomes empty. */
    void (*read_comment)(char *buf, int32_t size);
    /* Destroys the dialog and has the display drop it at once; harmless
     * when none is open. GTK itself stays loaded: it cannot be unloaded. */
    void (*close)(void);
} sendbox_gtk_ops;

typedef const sendbox_gtk_ops *(*sendbox_gtk_entry_fn)(void);

/* The module's entry point: its table of operations, never null. */
const sendbox_gtk_ops *sendbox_gtk_entry(void);

#ifdef __cplusplus
}
#endif

#endif
