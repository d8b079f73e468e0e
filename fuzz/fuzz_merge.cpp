/* fuzz_merge.cpp - the run's parse of the last log entry followed by the
 * merge of an arbitrary comment, as an accepted dialog does it.
 *
 * Input: one byte c, then c comment bytes (at most 255, NULs end the
 * comment as they end the dialog's text), then the report data.
 *
 * What must hold:
 * - the merge never grows the data past REPORT_DATA_MAX and never touches
 *   the entries before the last one;
 * - the merged data walk again as log entries and their last record
 *   decodes, with the same number of entries;
 * - when the merge took a comment, the record's last item is a text that
 *   is a prefix of the comment; when it took none, the data are unchanged. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "launcher/launch.h"

namespace {

struct held {
    crashrec rec;
    held() { memset(&rec, 0, sizeof rec); }
    ~held() { crashrec_free(&rec); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1) return 0;
    size_t clen = bytes[0];
    if (size < 1 + clen) return 0;
    std::string comment((const char *)bytes + 1, clen);
    comment = comment.c_str(); /* the dialog's text ends at a NUL */
    const uint8_t *rest = bytes + 1 + clen;
    size_t n = size - 1 - clen;
    if (n < 1 || n > REPORT_DATA_MAX) return 0;

    uint8_t data[REPORT_DATA_MAX];
    memcpy(data, rest, n);
    held h;
    uint32_t count = 0;
    int32_t last = report_parse_last(data, (int32_t)n, &h.rec, &count);
    if (last < 0) return 0;
    uint32_t entries_before = 0;
    recbuf payload;
    uint32_t cw = 0;
    if (logentry_walk(data, (uint32_t)n, &payload, &cw, &entries_before) != last) abort();

    int32_t m = report_merge_comment(&h.rec, comment.c_str(), data, (int32_t)n, last, count);
    if (m < 0 || m > REPORT_DATA_MAX) abort();
    if (memcmp(data, rest, (size_t)last) != 0) abort(); /* earlier entries untouched */
    if (m == (int32_t)n && memcmp(data, rest, n) == 0) return 0; /* nothing merged */

    uint32_t entries_after = 0;
    if (logentry_walk(data, (uint32_t)m, &payload, &cw, &entries_after) != last) abort();
    if (entries_after != entries_before || cw != count) abort();
    held back;
    if (crashrec_decode(&back.rec, &payload) != ST_OK) abort();
    if (back.rec.item_count == 0) abort();
    const crashrec_item &it = back.rec.items[back.rec.item_count - 1];
    if (it.type != ITEM_TEXT || !it.data) abort();
    const char *merged = (const char *)it.data;
    size_t mlen = strlen(merged);
    if (mlen == 0 || mlen > comment.size() || memcmp(merged, comment.data(), mlen) != 0) abort();
    return 0;
}
