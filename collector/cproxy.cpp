/* cproxy.cpp - the version 2 header: 12 bytes of signature, then
 * version 2 and the command in one byte, the family and transport in the
 * next, the length of the rest (big-endian), the addresses, and TLVs that
 * are skipped. */
#include "collector/cproxy.h"

#include <arpa/inet.h>
#include <string.h>

namespace {
const uint8_t signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
}

int cproxy_parse(const uint8_t *b, uint32_t n, uint32_t *len, std::string *client)
{
    const uint32_t seen = n < 12 ? n : 12;
    if (memcmp(b, signature, seen) != 0) return CPROXY_BAD;
    if (n < CPROXY_FIXED) {
        *len = CPROXY_FIXED;
        return CPROXY_MORE;
    }
    const uint8_t version = b[12] >> 4, command = b[12] & 15;
    if (version != 2 || command > 1) return CPROXY_BAD;
    const uint32_t rest = ((uint32_t)b[14] << 8) | b[15];
    if (CPROXY_FIXED + rest > CPROXY_MAX) return CPROXY_BAD;
    *len = CPROXY_FIXED + rest;
    if (n < *len) return CPROXY_MORE;
    client->clear();
    if (command == 0) return CPROXY_OK; /* LOCAL */
    const uint8_t family = b[13] >> 4, transport = b[13] & 15;
    if (transport != 1 && transport != 2) return family == 0 && transport == 0 ? CPROXY_OK : CPROXY_BAD;
    char text[INET6_ADDRSTRLEN];
    if (family == 1) {
        if (rest < 12) return CPROXY_BAD;
        if (!inet_ntop(AF_INET, b + CPROXY_FIXED, text, sizeof text)) return CPROXY_BAD;
    } else if (family == 2) {
        if (rest < 36) return CPROXY_BAD;
        if (!inet_ntop(AF_INET6, b + CPROXY_FIXED, text, sizeof text)) return CPROXY_BAD;
    } else if (family == 0) {
        return CPROXY_OK;
    } else {
        return CPROXY_BAD; /* unix sockets: not an address a player has */
    }
    *client = text;
    return CPROXY_OK;
}
