/* cdecode.h - what the collector makes of one received packet's data: the
 * report data read by the report module (report/reportdata.h), under the
 * names the store, the writer and the web side use. Pure: no I/O, no
 * clock, no globals, so it can be handed any bytes at all.
 *
 * Errors: cdecode_parse returns one of the CDECODE_ codes below; after a
 * failure the report is cleared (not even the entries read before the
 * fault stay), and cdecode_free is still safe to call on it. */
#ifndef COLLECTOR_CDECODE_H
#define COLLECTOR_CDECODE_H

#include <stdint.h>

#include "report/reportdata.h"

#define CDECODE_OK         REPORTDATA_OK
#define CDECODE_BADENTRIES REPORTDATA_BADENTRIES
#define CDECODE_BADRECORD  REPORTDATA_BADRECORD
#define CDECODE_NOMEM      REPORTDATA_NOMEM
#define CDECODE_BADARG     REPORTDATA_BADARG

#define CDECODE_ENTRIES_MAX REPORTDATA_ENTRIES_MAX
#define CDECODE_VERSION_MAX REPORTDATA_VERSION_MAX

typedef reportdata_entry cdecode_entry;
#ifdef __cplusplus
/* A class of its own, so that headers may declare it ahead; it is a
 * reportdata and goes wherever one is asked for. */
struct cdecode_report : reportdata {};
extern "C" {
#else
typedef reportdata cdecode_report;
#endif

/* As reportdata_parse, except that every failure leaves out cleared: a
 * refused packet is stored as its bytes and reason alone. */
int cdecode_parse(const uint8_t *data, uint32_t n, cdecode_report *out);

/* As reportdata_free. */
void cdecode_free(cdecode_report *r);

/* As reportdata_reason: the stable words the rejects are counted under. */
const char *cdecode_reason(int status);

#ifdef __cplusplus
}
#endif

#endif
