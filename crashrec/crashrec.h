/* crashrec.h - the in-memory crash record, its byte encoding and its
 * signature. Every heap block reachable from a crashrec belongs to it and
 * is released by crashrec_free; the structure belongs to its holder. */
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
void crashrec_free(crashrec *rec);
int crashrec_add_text(crashrec *rec, const char *text);
int crashrec_drop_items(crashrec *rec, uint32_t n, const uint32_t *types);
int crashrec_drop_str3(crashrec *rec);
int crashrec_clear_word2(crashrec *rec);

/* Encoding. */
int crashrec_encode(const crashrec *rec, recbuf *out);
int crashrec_decode(crashrec *rec, const recbuf *in);

/* Steps of the encoding; each advances *cursor. */
int crashrec_put_fixed(uint8_t **cursor, const void *src, uint32_t n, const uint8_t *end);
int crashrec_put_str(uint8_t **cursor, const char *text, const uint8_t *end);
int crashrec_put_overflow(const uint8_t *cursor, recbuf *out);
int crashrec_get_fixed(const uint8_t **cursor, void *dst, uint32_t n, const uint8_t *end);
int crashrec_get_str(const uint8_t **cursor, char **out, const uint8_t *end);

/* Signature: CRC-32/BZIP2 over the (stamp, offset) pairs of the frames. */
uint32_t crashrec_signature(const crashrec *rec);
/* Writes "%04X-%04X" and a terminator into buf (at least 10 bytes);
 * returns 9. */
int crashrec_signature_text(uint32_t signature, char *buf);

#ifdef __cplusplus
}
#endif

#endif
