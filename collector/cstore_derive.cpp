/* cstore_derive.cpp - what a store keeps beside a report's bytes, made
 * from its decode alone, so it can be made away from the writer. */
#include "collector/cstore.h"

#include <new>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "collector/cstore_impl.h"

namespace {

char *copy(const std::string &t)
{
    char *p = (char *)malloc(t.size() + 1);
    if (p) memcpy(p, t.c_str(), t.size() + 1);
    return p;
}

} // namespace

int cstore_derive(const cdecode_report *dec, uint32_t n, cstore_derived *out)
{
    (void)n;
    if (!out) return CSTORE_BADARG;
    memset(out, 0, sizeof *out);
    if (!dec) return CSTORE_BADARG;
    try {
        const std::string frames = cstore_frames_pack(cstore_frames_of(*dec));
        out->frames = copy(frames);
        out->frames_n = (uint32_t)frames.size();
        out->search = copy(cstore_search_text(*dec));
    } catch (const std::bad_alloc &) {
    }
    if (!out->frames || !out->search) {
        cstore_derived_free(out);
        return CSTORE_FAIL;
    }
    return CSTORE_OK;
}

void cstore_derived_free(cstore_derived *d)
{
    if (!d) return;
    free(d->frames);
    free(d->search);
    memset(d, 0, sizeof *d);
}
