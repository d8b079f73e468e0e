// benchcapture.h - the two sides of the capture's install figure: a
// configuration install accepts with no collector or sender to reach, and
// the least any capture of fatal crashes does at install and uninstall
// (on Windows: the exception filter set and a handler thread started and
// ended; elsewhere: an alternate stack mapped and six handlers set and put
// back).
#ifndef BENCH_BENCHCAPTURE_H
#define BENCH_BENCHCAPTURE_H

#include "crashcatch/crashcatch.h"

// Fills cfg with the defaults and a loopback collector, a sender and a
// crash log that do not exist, under the product name product.
void bench_capture_config(crashcatch_config *cfg, const char *product);

// One install and uninstall of the least capture; nothing to fail.
void bench_capture_baseline(void);

#endif
