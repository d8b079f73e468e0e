/* cdecode.cpp - the collector's reading of a packet's data: the report
 * module's, with a refusal leaving nothing behind. */
#include "collector/cdecode.h"

#include <string.h>

extern "C" int cdecode_parse(const uint8_t *data, uint32_t n, cdecode_report *out)
{
    int st = reportdata_parse(data, n, out);
    if (st != REPORTDATA_OK && out) memset(out, 0, sizeof *out);
    return st;
}

extern "C" void cdecode_free(cdecode_report *r) { reportdata_free(r); }

extern "C" const char *cdecode_reason(int status) { return reportdata_reason(status); }
