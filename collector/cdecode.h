/* cdecode.h - what the collector makes of one received packet's data: the
 * log entries, the last entry's crash record with its signature, the
 * player's comment and the game's version. Pure: no I/O, no clock, no
 * globals, so it can be handed any bytes at all (the fuzz target's entry).
 *
 * Errors: cdecode_parse returns one of the CDECODE_ codes below; after a
 * failure the report holds nothing that needs releasing, and cdecode_free
 * is still safe to call on it. */
#ifndef COLLECTOR_CDECODE_H
#define COLLECTOR_CDECODE_H

#include <stdint.h>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"

#define CDECODE_OK         0
#define CDECODE_BADENTRIES 1 /* the data are not whole log entries filling them exactly */
#define CDECODE_BADRECORD  2 /* the last entry's payload is no crash record */
#define CDECODE_NOMEM      3 /* memory ran out while decoding the record */
#define CDECODE_BADARG     4 /* no report, or bytes announced without a pointer */

/* The most entries report data can hold: every entry is at least its header. */
#define CDECODE_ENTRIES_MAX (REPORT_DATA_MAX / LOGENTRY_HEADER)
#define CDECODE_VERSION_MAX 24 /* "65535.65535.65535.65535" and its terminator */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cdecode_entry {
    uint32_t offset; /* where the entry starts in the data */
    uint32_t count;  /* its occurrence count word */
    uint32_t length; /* its payload length */
} cdecode_entry;

typedef struct cdecode_report {
    uint32_t entry_count;
    cdecode_entry entries[CDECODE_ENTRIES_MAX];
    uint32_t count;            /* the last entry's count word */
    crashrec rec;              /* the last entry's record; owned */
    uint32_t signature;
    char sigtext[CRASHREC_SIGTEXT_MAX];
    const char *comment;       /* the player's comment inside rec, or null */
    char version[CDECODE_VERSION_MAX]; /* "1.2.3.4" from the quad, or "" */
} cdecode_report;

/* Decodes data[0..n). On CDECODE_OK every field is filled and the report
 * owns the record's blocks until cdecode_free. The comment is the text of
 * the last item when the record's items end with a text item (an empty
 * string when that item holds no text); null otherwise. On any failure
 * the report is left cleared (no blocks held): CDECODE_BADARG when out is
 * missing or data is missing with n above 0; CDECODE_BADENTRIES when n is 0
 * or the bytes are not whole entries filling them; CDECODE_BADRECORD when
 * the last payload does not decode; CDECODE_NOMEM when memory ran out. */
int cdecode_parse(const uint8_t *data, uint32_t n, cdecode_report *out);

/* Releases what a successful cdecode_parse left in r and clears it; a
 * cleared or failed report is fine. r may be null. */
void cdecode_free(cdecode_report *r);

/* The stable reason word of a failure code, as counted and logged:
 * "bad_entries", "bad_record", "no_memory", "bad_argument"; "ok" for
 * CDECODE_OK and "unknown" for anything else. Never null. */
const char *cdecode_reason(int status);

#ifdef __cplusplus
}
#endif

#endif
