/* sendbox_core.h - the consent dialog's decisions, apart from any window
 * system: the state, the comment limit, the time-out and the order of one
 * poll. The platform side (the Windows dialog manager, or the terminal)
 * feeds it through a message source and changes the state from its own
 * handlers with sendbox_core_decide. */
#ifndef LAUNCHER_SENDBOX_CORE_H
#define LAUNCHER_SENDBOX_CORE_H

#include <stdint.h>

/* What the message source reports about the message it has just taken
 * and handled. */
#define SENDBOX_MSG_NONE        0 /* nothing was waiting */
#define SENDBOX_MSG_OTHER       1 /* a message, but no key-down in the comment */
#define SENDBOX_MSG_COMMENT_KEY 2 /* a key-down addressed to the comment field */

/* The longest time-out that stays comparable by signed 32-bit difference. */
#define SENDBOX_TIMEOUT_MAX_S (INT32_MAX / 1000)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sendbox_core {
    int32_t open;     /* 1 between sendbox_core_start and sendbox_core_stop */
    int32_t state;    /* SENDBOX_PENDING, SENDBOX_ACCEPTED or SENDBOX_DECLINED */
    int32_t limit;    /* the caller's comment buffer size, terminator included */
    int32_t armed;    /* 1 while the time-out runs; never set again once cleared */
    int32_t deadline; /* clock_ms value after which an untouched dialog declines */
} sendbox_core;

typedef struct sendbox_source {
    void *ctx;
    /* Takes the next waiting message, if any, without blocking, hands it
     * to the platform's own handling (which may decide the dialog) and
     * reports its kind, SENDBOX_MSG_*. */
    int (*next)(void *ctx);
    /* Copies the comment into buf: at most size - 1 bytes and a
     * terminator (size is at least 1). */
    void (*read_comment)(void *ctx, char *buf, int32_t size);
} sendbox_source;

/* Arms a dialog that has just been created: state pending, the comment
 * limit, and the time-out counted from t0 (the clock taken just before
 * the creation) when timeout_s is above 0, none otherwise. Time-outs
 * above SENDBOX_TIMEOUT_MAX_S are cut to it. */
void sendbox_core_start(sendbox_core *core, int32_t t0, int32_t limit, int32_t timeout_s);

/* The platform's handlers: OK gives SENDBOX_ACCEPTED, Cancel, Esc, the
 * close box and the window's end give SENDBOX_DECLINED. */
void sendbox_core_decide(sendbox_core *core, int32_t state);

/* One poll: drains the waiting messages while the state keeps the value
 * it had on entry, fills the comment buffer on acceptance, then applies
 * the time-out against the clock read on entry. Returns the state. With
 * no dialog open it returns SENDBOX_DECLINED and touches nothing. */
int sendbox_core_poll(sendbox_core *core, const sendbox_source *src, char *comment);

/* The dialog is gone: later polls decline. */
void sendbox_core_stop(sendbox_core *core);

#ifdef __cplusplus
}
#endif

#endif
