/* cc_internal.h - what the portable part of the capture and the platform
 * handlers share: the settings that install resolved and the state a crash
 * reads. Not installed with the library. */
#ifndef CRASHCATCH_CC_INTERNAL_H
#define CRASHCATCH_CC_INTERNAL_H

#include <atomic>
#include <stdint.h>

#include "crashcatch/ccrec.h"
#include "crashcatch/crashcatch.h"
#include "crashlog/crashlog.h"
#include "crashrec/reporthex.h"

#define CC_PORT_TEXT_MAX 8

/* Settings resolved by install: every text the crash path needs, copied. */
struct cc_settings {
    char sender[CRASHCATCH_PATH_MAX + 1];
    char host[CRASHCATCH_HOST_MAX + 1];
    char port[CC_PORT_TEXT_MAX];
    char log_path[CRASHLOG_PATH_MAX];
    uint32_t history;
    ccrec_product product; /* context left empty: see cc_context_copy */
};

/* The settings of the installed capture. */
extern cc_settings cc_active;

/* Validates cfg and fills s, the platform's facts (program name, OS,
 * default sender) coming from the platform side. CRASHCATCH_OK or
 * CRASHCATCH_BADARG. */
int cc_settings_resolve(const crashcatch_config *cfg, cc_settings *s);

/* The current context text into dst (CCREC_CONTEXT_MAX bytes); heap- and
 * lock-free, for the crash path. */
void cc_context_copy(char *dst);
void cc_context_clear(void);

/* The platform side. */
/* The executable's full path into buf (size bytes); 0, or -1 when it is
 * unknown or does not fit. */
int ccplat_exe_path(char *buf, uint32_t size);
/* The operating system's name and version, never the machine's name. */
void ccplat_os_text(char *out, uint32_t size);
/* The sender's file name beside the game. */
extern const char *const ccplat_sender_name;
int ccplat_install(const cc_settings *s);
int ccplat_uninstall(void);
/* Takes up modules loaded (or dropped) since the last look; outside a
 * crash only. */
void ccplat_refresh_modules(void);
/* Readies a walk of the calling thread's own stack: fills mods with the
 * modules known now and sets w's stack top, word size, way of reading
 * memory and modules (pointing at mods); leaves w's other fields as they
 * are. Outside a crash only. */
void ccplat_walk_setup(ccrec_walk_in *w, ccrec_modules *mods);
/* Gives the calling thread its crash stack (natively), or takes it back;
 * CRASHCATCH_* statuses. */
int ccplat_thread_init(void);
int ccplat_thread_fini(void);
/* The crash log's file as the crash path writes it (ccrec_log_collect_raw). */
extern const ccrec_file_ops ccplat_log_file;
/* Starts the sender with the report data (the game goes on); 0 or -1. */
int ccplat_launch_report(const uint8_t *data, uint32_t n);
/* A runtime path to death that has no fault of its own (pure call,
 * terminate, invalid parameter): captures the context here and crashes
 * with the code. Never returns. */
[[noreturn]] void ccplat_soft_crash(uint32_t code);

#endif
