/* reporthex.cpp - the report data token of the sender's command line. */
#include "crashrec/reporthex.h"

extern "C" int32_t reporthex_encode(const uint8_t *data, uint32_t n, char *out)
{
    if (!data || !out || n == 0 || n > REPORT_DATA_MAX) return -1;
    static const char hex[] = "0123456789ABCDEF";
    char *p = out;
    const uint8_t len[2] = {(uint8_t)(n & 0xFFu), (uint8_t)(n >> 8)};
    for (uint8_t b : len) {
        *p++ = hex[b >> 4];
        *p++ = hex[b & 15u];
    }
    for (uint32_t i = 0; i < n; i++) {
        *p++ = hex[data[i] >> 4];
        *p++ = hex[data[i] & 15u];
    }
    *p = '\0';
    return (int32_t)(p - out);
}
