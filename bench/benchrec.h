// benchrec.h - the record every round-trip figure is taken over: one of
// every kind of field, its last text filling 512 bytes exactly.
#ifndef BENCH_BENCHREC_H
#define BENCH_BENCHREC_H

#include "crashrec/crashrec.h"

// Encodes the record into out; out->length is RECBUF_MAX when it worked.
void bench_full_record(recbuf *out);

#endif
