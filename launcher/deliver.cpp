/* deliver.cpp - the delivery phase of the run: one report packet through
 * the report client, polled until it is sent, fails or runs out of time.
 * Apart from the run, so that tools deliver data exactly as the sender
 * does without pulling its dialog in. */
#include "launcher/launch.h"

#include "sbd/sbdclnt.h"
#include "util/clock.h"
#include "util/kern.h"

extern "C" int32_t report_deliver(const uint8_t *data, int32_t n, const char *host, int32_t port)
{
    return report_deliver_with(&sbdclnt_platform, data, n, host, port);
}

extern "C" int32_t report_deliver_with(const sbdclnt_ops *client, const uint8_t *data, int32_t n,
                                       const char *host, int32_t port)
{
    if (!data || !host || n < 1 || n > REPORT_DATA_MAX) return LAUNCH_NO_CONNECTION;
    sbdclnt *clnt = client->open(data, (uint32_t)n, host, port);
    if (!clnt) return LAUNCH_NO_CONNECTION;
    int32_t deadline = clock_add(clock_ms(), DELIVERY_TIMEOUT_MS);
    int result = 0;
    for (;;) {
        if (clock_diff(clock_ms(), deadline) >= 0) break; /* reaching it counts */
        result = client->step(clnt);
        if (result != 0) break;
        kern_sleep(POLL_INTERVAL_MS);
    }
    client->close(clnt);
    if (result == n) return LAUNCH_DELIVERED;
    return result == 0 ? LAUNCH_SEND_TIMEOUT : LAUNCH_SEND_FAILED;
}
