/* fuzz_collect.cpp - the collector's reading of one received packet: the
 * header check, then the decode of the data into what the store keeps,
 * then the report's JSON and the store's derived texts.
 *
 * What must hold:
 * - a header the check accepts announces 1..SBDPKT_DATA_MAX bytes;
 * - the decode of any data either fails with nothing held or gives a
 *   report whose entries tile the data exactly, whose signature text is
 *   the record's signature, and whose comment (when there is one) is the
 *   text of the record's last item;
 * - the JSON writer takes every decoded report and gives valid JSON;
 * - the store's derivation takes every decoded report, and its stored
 *   frames read back as the report's frames. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "collector/cdecode.h"
#include "collector/cstore.h"
#include "collector/cstore_impl.h"
#include "collector/reportjson.h"
#include "sbd/sbdpkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    uint32_t n = 0;
    int hs = sbdpkt_check_header(bytes, (uint32_t)(size < 8 ? size : 8), &n);
    if (hs == SBDPKT_OK && (n < 1 || n > SBDPKT_DATA_MAX)) abort();

    /* Data: what follows a whole header, else the bytes themselves. */
    const uint8_t *data = bytes;
    size_t len = size;
    if (hs == SBDPKT_OK && size >= SBDPKT_HEADER) {
        data = bytes + SBDPKT_HEADER;
        len = size - SBDPKT_HEADER;
    }
    if (len > SBDPKT_DATA_MAX) len = SBDPKT_DATA_MAX;

    cdecode_report r;
    memset(&r, 0x5A, sizeof r); /* whatever the caller's memory held */
    int st = cdecode_parse(data, (uint32_t)len, &r);
    if (st != CDECODE_OK) {
        cdecode_free(&r); /* must be safe on a failed report */
        return 0;
    }
    uint32_t at = 0;
    for (uint32_t i = 0; i < r.entry_count; i++) {
        if (r.entries[i].offset != at) abort();
        at += LOGENTRY_HEADER + r.entries[i].length;
    }
    if (r.entry_count == 0 || at != len) abort();
    char sig[CRASHREC_SIGTEXT_MAX];
    crashrec_signature_text(crashrec_signature(&r.rec), sig);
    if (strcmp(sig, r.sigtext) != 0) abort();
    if (r.comment) {
        if (r.rec.item_count == 0) abort();
        const crashrec_item &it = r.rec.items[r.rec.item_count - 1];
        if (it.type != ITEM_TEXT) abort();
        if (it.data ? strcmp((const char *)it.data, r.comment) != 0 : r.comment[0] != '\0') abort();
    }

    char *j = reportjson_write(&r, (uint32_t)len, nullptr);
    if (!j || !nlohmann::json::accept(j)) abort();
    reportjson_free(j);
    cstore_derived d;
    memset(&d, 0, sizeof d);
    if (cstore_derive(&r, (uint32_t)len, &d) == CSTORE_OK) {
        if (!d.frames || !d.search) abort();
        /* The stored frames read back as the report's frames. */
        const std::vector<cstore_frame> want = cstore_frames_of(r);
        const std::vector<cstore_frame> got = cstore_frames_unpack(d.frames, d.frames_n);
        if (got.size() != want.size()) abort();
        for (size_t i = 0; i < got.size(); i++) {
            const cstore_frame &g = got[i], &w = want[i];
            if (g.has_module != w.has_module || g.stamp != w.stamp || g.offset != w.offset) abort();
            if (w.has_module ? w.module.compare(0, g.module.size(), g.module) != 0 : !g.module.empty()) abort();
        }
    }
    cstore_derived_free(&d);
    cdecode_free(&r);
    return 0;
}
