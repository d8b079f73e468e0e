/* crashrec.h - the in-memory crash record, its byte encoding and its
 * signature. Every heap block reachable from a crashrec belongs to it and
 * is released by crashrec_free; the structure belongs to its holder.
 * Blocks come from util/heap.h, where tests inject allocation failures.
 *
 * Errors: the record operations, crashrec_encode and crashrec_decode return
 * a status code of crashrec/status.h. The cursor steps of the encoding
 * return 0 for success and -1 for a missing argument or too little room or
 * data; crashrec_get_str also ST_NOMEM, and crashrec_put_overflow gives
 * ST_TRUNC, its purpose, or ST_BADARG. The signature is a value, 0 when
 * there is none. Nothing is ever shown or logged.
 *
 * Progress is marked (util/progress.h) by crashrec_free, drop_items,
 * drop_str3, the encoding and its steps; add_text, clear_word2 and the
 * signature do not mark. */
#ifndef CRASHREC_CRASHREC_H
#define CRASHREC_CRASHREC_H

#include <stdint.h>

#include "crashrec/recbuf.h"
#include "crashrec/status.h"

#define CRASHREC_CODE_SHORT  0xE0000001u /* only str_flag and str1 travel */
#define CRASHREC_CODE_ACCESS 0xC0000005u /* adds a byte / a 17th word to items */

#define ITEM_BYTE  1u /* one byte, with CRASHREC_CODE_ACCESS */
#define ITEM_WORDS 2u /* 17 words, the 17th only with CRASHREC_CODE_ACCESS */
#define ITEM_RAW16 3u /* 16 bytes */
#define ITEM_TEXT  4u /* text or null */

#define SIGNATURE_MAX_FRAMES 64
#define CRASHREC_SIGTEXT_MAX 10 /* "%04X-%04X" and its terminator */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct crashrec_frame {
    uint32_t module; /* 1-based position in modules, 0 for none */
    uint32_t offset;
} crashrec_frame;

typedef struct crashrec_module {
    uint32_t stamp;
    char *name;
} crashrec_module;

typedef struct crashrec_aux {
    void *aux_a;
    uint32_t aux_w1;
    uint32_t aux_w2;
    void *aux_b;
} crashrec_aux;

typedef struct crashrec_item {
    uint32_t type;
    void *data;
} crashrec_item;

typedef struct crashrec {
    uint32_t code;
    uint32_t word1;
    uint32_t word2;
    uint32_t str_flag;
    char *str1;
    char *str2;
    uint32_t frame_count;
    crashrec_frame *frames;
    uint32_t module_count;
    crashrec_module *modules;
    char *str3;
    uint16_t quad_present;
    uint16_t quad[4];
    crashrec_aux *frame_aux;
    uint32_t item_count;
    crashrec_item *items;
} crashrec;

/* Record operations. */

/* Releases every block reachable from rec: frames with their side table,
 * modules with their names, the three texts, the items with the data of
 * types 1 to 4. Works on a record that a failed decode left half filled.
 * rec must be given; its members are left as they were, pointing at
 * released blocks, so the structure is fit only for a new decode. */
void crashrec_free(crashrec *rec);
/* Appends an ITEM_TEXT item holding a copy of text. ST_BADARG for a missing
 * record or text; ST_NOMEM when the item list cannot grow (the record
 * unchanged) or the copy cannot be made (item_count unchanged: the grown
 * storage's extra entry is not the record's). */
int crashrec_add_text(crashrec *rec, const char *text);
/* Removes every item whose type is one of the n types, keeping the others
 * in their order; the removed items' data blocks are not released. An
 * empty result frees the list. ST_BADARG, nothing changed, for a missing
 * record or types or n equal to 0; ST_NOMEM when the list cannot shrink:
 * the kept items then stand at the front of the old, larger storage and
 * item_count counts them, so the record stays fit for crashrec_free. */
int crashrec_drop_items(crashrec *rec, uint32_t n, const uint32_t *types);
/* Releases str3 (null is fine) and sets it to null. ST_BADARG for a
 * missing record. */
int crashrec_drop_str3(crashrec *rec);
/* Sets word2 to 0 and nothing else. ST_BADARG for a missing record. */
int crashrec_clear_word2(crashrec *rec);

/* Encoding. */

/* Encodes rec into out->data and sets out->length. ST_OK; ST_BADARG for a
 * missing argument (out untouched); ST_TRUNC when the encoding passes
 * RECBUF_MAX bytes: out then holds the prefix that fits, its frame or
 * module count lowered to the entries written whole (items are not
 * repaired), and texts may have been cut to fill the room. Allocates
 * nothing. */
int crashrec_encode(const crashrec *rec, recbuf *out);
/* Decodes the first in->length bytes of in->data into rec, which is
 * cleared first. ST_OK; ST_BADARG, rec untouched, for a missing argument
 * or a length above RECBUF_MAX; when the data run out, or a list count
 * exceeds what the bytes left could hold (refused before anything is
 * allocated for it), ST_TRUNC for a full 512-byte payload (a record that
 * the encoder cut) and ST_BADDATA for a shorter one; ST_NOMEM when an
 * allocation fails. After a failure rec holds what was read and is fit
 * only for crashrec_free. */
int crashrec_decode(crashrec *rec, const recbuf *in);

/* Steps of the encoding; each advances *cursor, and none reads or writes
 * at or beyond end. */

/* Copies n bytes from src to *cursor. -1, nothing written, when the room
 * to end is less than n or an argument is missing (src may be null only
 * for n 0). */
int crashrec_put_fixed(uint8_t **cursor, const void *src, uint32_t n, const uint8_t *end);
/* Writes text as a 32-bit length and its bytes; a null text is written as
 * an empty one, and a text longer than the room left is cut to fill it.
 * -1, nothing written, when fewer than 4 bytes of room are left or an
 * argument other than text is missing. */
int crashrec_put_str(uint8_t **cursor, const char *text, const uint8_t *end);
/* Ends an encoding that ran out of room: out->length becomes the bytes from
 * out->data to cursor, and the result is ST_TRUNC. ST_BADARG, out
 * untouched, when out or cursor is missing or cursor lies outside the data
 * area. */
int crashrec_put_overflow(const uint8_t *cursor, recbuf *out);
/* Copies n bytes at *cursor to dst. -1, nothing read, when fewer than n
 * bytes are left before end or an argument is missing. */
int crashrec_get_fixed(const uint8_t **cursor, void *dst, uint32_t n, const uint8_t *end);
/* Reads a 32-bit length and that many bytes into a new NUL-terminated heap
 * text in *out; an empty text leaves *out as it was (absent). -1, nothing
 * read, when an argument is missing or the length or the bytes it counts
 * run past end; ST_NOMEM when the text cannot be allocated (the cursor
 * then stands after the length). */
int crashrec_get_str(const uint8_t **cursor, char **out, const uint8_t *end);

/* Signature: CRC-32/BZIP2 over the (stamp, offset) pairs of the frames
 * (frames without a module are passed over). 0 when there is none: a
 * missing record, no frames or more than SIGNATURE_MAX_FRAMES, a missing
 * frame list, or a frame whose module is not in the list. */
uint32_t crashrec_signature(const crashrec *rec);
/* Writes "%04X-%04X" and a terminator into buf (at least
 * CRASHREC_SIGTEXT_MAX bytes); returns 9, or 0 with nothing written when
 * buf is missing. */
int crashrec_signature_text(uint32_t signature, char *buf);

#ifdef __cplusplus
}
#endif

#endif
