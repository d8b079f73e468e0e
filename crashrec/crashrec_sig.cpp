/* crashrec_sig.cpp - the signature of a crash record: a CRC-32 over the
 * (module stamp, frame offset) pairs of its frames, and the text form in
 * which the consent dialog shows it. Records whose frames lie at the same
 * offsets in modules with the same stamps, in the same order, share a
 * signature. Nothing here allocates or marks progress. */
#include "crashrec/crashrec.h"

#include "util/bytes.h"
#include "util/crc32.h"

extern "C" uint32_t crashrec_signature(const crashrec *rec)
{
    if (!rec) return 0;
    if (rec->frame_count == 0 || rec->frame_count > SIGNATURE_MAX_FRAMES) return 0;
    /* A record without its lists (one a decode gave up on) has no signature. */
    if (!rec->frames) return 0;

    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < rec->frame_count; i++) {
        uint32_t m = rec->frames[i].module;
        if (m == 0) continue;
        if (m > rec->module_count || !rec->modules) return 0;
        uint8_t piece[4];
        bytes_put_le32(piece, rec->modules[m - 1].stamp);
        crc = crc32_update(piece, 4, crc);
        bytes_put_le32(piece, rec->frames[i].offset);
        crc = crc32_update(piece, 4, crc);
    }
    return ~crc;
}

/* "%04X-%04X", written digit by digit: this one format call would pull
 * the C runtime's whole formatted printing into the sender, doubling the
 * size of the Windows program. */
extern "C" int crashrec_signature_text(uint32_t signature, char *buf)
{
    if (!buf) return 0;
    static const char digits[] = "0123456789ABCDEF";
    char *w = buf;
    for (int shift = 28; shift >= 0; shift -= 4) {
        if (shift == 12) *w++ = '-';
        *w++ = digits[(signature >> shift) & 0xFu];
    }
    *w = '\0';
    return 9;
}
