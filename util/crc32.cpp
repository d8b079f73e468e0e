/* crc32.cpp - CRC-32/BZIP2, one table lookup per byte. */
#include "util/crc32.h"

uint32_t crc32_table[256];

#define CRC32_POLY 0x04C11DB7u
#define CRC32_BLOCK 8192

extern "C" void crc32_init_table(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ CRC32_POLY : (c << 1);
        crc32_table[i] = c;
    }
}

extern "C" uint32_t crc32_update(const void *bytes, int32_t count, uint32_t crc)
{
    /* Missing bytes feed nothing, like a count of 0. */
    if (!bytes) return crc;
    if (crc32_table[1] == 0) crc32_init_table();
    const uint8_t *p = (const uint8_t *)bytes;
    while (count > 0) {
        crc = crc32_table[(*p++ ^ (crc >> 24)) & 0xFF] ^ (crc << 8);
        count--;
    }
    return crc;
}

extern "C" uint32_t crc32_buf(const void *bytes, int32_t count)
{
    return ~crc32_update(bytes, count, 0xFFFFFFFFu);
}

extern "C" uint32_t crc32_file(FILE *stream)
{
    uint8_t block[CRC32_BLOCK];
    /* No stream reads as no bytes: the CRC of nothing. */
    if (!stream) return 0;
    if (crc32_table[1] == 0) crc32_init_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        size_t got = fread(block, 1, CRC32_BLOCK, stream);
        if (got == 0) return ~crc;
        crc = crc32_update(block, (int32_t)got, crc);
    }
}
