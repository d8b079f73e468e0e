/* status.h - status codes shared by the crash record library and the crash
 * log file. Operations that return a size or a count use -1 instead. */
#ifndef CRASHREC_STATUS_H
#define CRASHREC_STATUS_H

#define ST_OK      0 /* success */
#define ST_NOMEM   1 /* a heap allocation failed */
#define ST_NOFILE  2 /* the log cannot be opened, or a read met its end */
#define ST_TRUNC   3 /* the record does not fit in a 512-byte recbuf */
#define ST_BADARG  5 /* a required argument is missing or out of range */
#define ST_BADDATA 8 /* malformed data, or a short file write */

#endif
