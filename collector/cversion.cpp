/* cversion.cpp - version order keys: the four parts packed 16 bits each
 * into 64 bits, the top bit flipped so that signed order is version order. */
#include "collector/cversion.h"

#include "collector/reportjson.h"

namespace {

constexpr int PARTS = 4;
constexpr int PART_BITS = 16;
constexpr uint64_t PART_MAX = 0xFFFF;
constexpr size_t PART_DIGITS_MAX = 5;
constexpr uint64_t SIGN = UINT64_C(1) << 63;

uint64_t pack(const uint16_t q[PARTS])
{
    uint64_t k = 0;
    for (int i = 0; i < PARTS; i++) k = (k << PART_BITS) | q[i];
    return k;
}

/* Two's complement conversion is well defined since C++20. */
int64_t signed_key(uint64_t u) { return (int64_t)(u ^ SIGN); }

} // namespace

bool cversion_key(const std::string &version, int64_t *key)
{
    uint16_t q[PARTS];
    if (!reportjson_read_version(version, q)) return false;
    *key = signed_key(pack(q));
    return true;
}

std::string cversion_text(int64_t key)
{
    const uint64_t u = (uint64_t)key ^ SIGN;
    std::string s;
    for (int i = PARTS - 1; i >= 0; i--) {
        if (i != PARTS - 1) s += '.';
        s += std::to_string((u >> (i * PART_BITS)) & PART_MAX);
    }
    return s;
}

bool cversion_range(const std::string &filter, int64_t *lo, int64_t *hi)
{
    uint16_t q[PARTS] = {0, 0, 0, 0};
    int parts = 0;
    size_t at = 0;
    for (;;) {
        const size_t start = at;
        uint64_t v = 0;
        while (at < filter.size() && at - start < PART_DIGITS_MAX && filter[at] >= '0' && filter[at] <= '9')
            v = v * 10 + (uint64_t)(filter[at++] - '0');
        if (at == start || v > PART_MAX) return false;
        q[parts++] = (uint16_t)v;
        if (at == filter.size()) break;
        if (filter[at++] != '.' || parts == PARTS) return false;
    }
    const uint64_t base = pack(q);
    const int free_bits = (PARTS - parts) * PART_BITS;
    const uint64_t rest = free_bits == 0 ? 0 : (UINT64_C(1) << free_bits) - 1;
    *lo = signed_key(base);
    *hi = signed_key(base | rest);
    return true;
}

int cversion_compare(const std::string &a, const std::string &b)
{
    int64_t ka = 0, kb = 0;
    const bool va = cversion_key(a, &ka), vb = cversion_key(b, &kb);
    if (va != vb) return va ? 1 : -1;
    if (!va) return a < b ? -1 : a == b ? 0 : 1;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}
