/* cclock.cpp - UTC time texts by civil-date arithmetic, free of the C
 * library's time zone state (which is not safe across threads). */
#include "collector/cclock.h"

#include <chrono>
#include <stdio.h>
#include <string.h>

namespace {

/* Days since 1970-01-01 of a proleptic Gregorian date, and back
 * (Howard Hinnant's civil calendar algorithms). */
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool digits(const char *s, int n, unsigned *out)
{
    unsigned v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (unsigned)(s[i] - '0');
    }
    *out = v;
    return true;
}

} // namespace

extern "C" int64_t cclock_now_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

/* The year is kept to four digits (times outside 0..9999 do not arise:
 * they come from the clock or from cclock_parse), and every field is taken
 * modulo its width, so the text always fits CCLOCK_TEXT_MAX. */
extern "C" void cclock_iso(int64_t ms, char *buf)
{
    const int64_t days = floor_div(ms, CCLOCK_DAY_MS);
    const int64_t rest = ms - days * CCLOCK_DAY_MS;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    snprintf(buf, CCLOCK_TEXT_MAX, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", (unsigned)(y % 10000) % 10000u,
             m % 100u, d % 100u, (unsigned)(rest / 3600000) % 100u, (unsigned)(rest / 60000 % 60) % 100u,
             (unsigned)(rest / 1000 % 60) % 100u, (unsigned)(rest % 1000) % 1000u);
}

extern "C" void cclock_day(int64_t ms, char *buf)
{
    int64_t y;
    unsigned m, d;
    civil_from_days(floor_div(ms, CCLOCK_DAY_MS), &y, &m, &d);
    snprintf(buf, CCLOCK_TEXT_MAX, "%04u-%02u-%02u", (unsigned)(y % 10000) % 10000u, m % 100u, d % 100u);
}

extern "C" int cclock_parse(const char *text, int64_t *ms)
{
    if (!text || !ms) return -1;
    const size_t len = strlen(text);
    unsigned y, mo, d, h = 0, mi = 0, s = 0, frac = 0;
    if (len < 10 || !digits(text, 4, &y) || text[4] != '-' || !digits(text + 5, 2, &mo) ||
        text[7] != '-' || !digits(text + 8, 2, &d))
        return -1;
    if (len > 10) {
        if (len < 20 || text[10] != 'T' || !digits(text + 11, 2, &h) || text[13] != ':' ||
            !digits(text + 14, 2, &mi) || text[16] != ':' || !digits(text + 17, 2, &s))
            return -1;
        size_t pos = 19;
        if (text[pos] == '.') {
            size_t start = ++pos;
            while (pos < len && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
                frac = frac * 10 + (unsigned)(text[pos++] - '0');
            if (pos == start) return -1;
            for (size_t k = pos - start; k < 3; k++) frac *= 10;
        }
        if (pos + 1 != len || text[pos] != 'Z') return -1;
    }
    static const unsigned mdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || s > 59)
        return -1;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return -1;
    *ms = days_from_civil(y, mo, d) * CCLOCK_DAY_MS + ((int64_t)h * 3600 + mi * 60 + s) * 1000 + frac;
    return 0;
}
