/* reportdata.h - what report data hold: the log entries laid end to end
 * (the history, oldest first), and the last entry's crash record with its
 * signature, the player's comment and the game's version. The one reading
 * of report data for the sender, the receiving tool, crashtool, the fuzz
 * targets and the collector. Pure: no I/O, no clock, no globals; memory
 * only through the record decoder.
 *
 * Errors: the parsers return one of the REPORTDATA_ codes below; after a
 * failure the report holds no heap block, and reportdata_free is still
 * safe to call on it. */
#ifndef REPORT_REPORTDATA_H
#define REPORT_REPORTDATA_H

#include <stdint.h>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "report/contract.h"

#define REPORTDATA_OK         0
#define REPORTDATA_BADENTRIES 1 /* the data are not whole log entries filling them exactly */
#define REPORTDATA_BADRECORD  2 /* the last entry's payload is no crash record */
#define REPORTDATA_NOMEM      3 /* memory ran out while decoding the record */
#define REPORTDATA_BADARG     4 /* no report, or bytes announced without a pointer */

/* The most entries report data can hold: every entry is at least its header. */
#define REPORTDATA_ENTRIES_MAX (REPORT_DATA_MAX / LOGENTRY_HEADER)
#define REPORTDATA_VERSION_MAX 24 /* "65535.65535.65535.65535" and its terminator */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct reportdata_entry {
    uint32_t offset; /* where the entry starts in the data */
    uint32_t count;  /* its occurrence count word */
    uint32_t length; /* its payload length */
} reportdata_entry;

typedef struct reportdata {
    uint32_t entry_count;
    reportdata_entry entries[REPORTDATA_ENTRIES_MAX];
    uint32_t bad_offset;       /* REPORTDATA_BADENTRIES: where no whole entry stood */
    int rec_status;            /* crashrec_decode's status for the last payload */
    uint32_t count;            /* the last entry's count word */
    crashrec rec;              /* the last entry's record; owned */
    uint32_t signature;
    char sigtext[CRASHREC_SIGTEXT_MAX];
    const char *comment;       /* the player's comment inside rec, or null */
    char version[REPORTDATA_VERSION_MAX]; /* "1.2.3.4" from the quad, or "" */
} reportdata;

/* Reads data[0..n): walks the entries, decodes the last one's payload and
 * derives the rest. On REPORTDATA_OK every field is filled and the report
 * owns the record's blocks until reportdata_free. The comment is the text
 * of the last item when the record's items end with a text item (an empty
 * string when that item holds no text); null otherwise.
 *
 * Failures: REPORTDATA_BADARG when out is missing, or data is missing with
 * n above 0 (the report is then cleared); REPORTDATA_BADENTRIES when n is
 * 0 or the bytes are not whole entries filling them: the entries read
 * whole before the fault stay in entries and entry_count, and bad_offset
 * says where the fault begins; REPORTDATA_BADRECORD when the last payload
 * does not decode, and REPORTDATA_NOMEM when memory ran out while it did:
 * the entries stay and rec_status holds the decoder's status. In every
 * failure rec holds no block and the signature, comment and version are
 * cleared. */
int reportdata_parse(const uint8_t *data, uint32_t n, reportdata *out);

/* Reads one encoded record alone (a crash log's entry, say), as the last
 * record of reportdata_parse is read: entry_count and count stay 0. The
 * same codes, REPORTDATA_BADENTRIES excepted (a missing payload is
 * REPORTDATA_BADARG). */
int reportdata_parse_record(const recbuf *payload, reportdata *out);

/* The offset of the last entry of a report read whole; 0 for a cleared
 * one. r may not be null. */
uint32_t reportdata_last_offset(const reportdata *r);

/* Releases what a successful parse left in r and clears it; a cleared or
 * failed report is fine. r may be null. */
void reportdata_free(reportdata *r);

/* The stable reason word of a failure code, as counted and logged:
 * "bad_entries", "bad_record", "no_memory", "bad_argument"; "ok" for
 * REPORTDATA_OK and "unknown" for anything else. Never null. */
const char *reportdata_reason(int status);

#ifdef __cplusplus
}
#endif

#endif
