/* contract.h - the launch contract between a game and the sender: how the
 * capture starts crashsend (the environment flag, the order of the
 * arguments, the port range), how much report data and comment travel, and
 * what the sender's exit code says. The capture, the sender, the collector
 * and the tools all include this one header, so that each value lives
 * here alone.
 *
 * Macros only: the dialog's resource script and C callers include it. */
#ifndef REPORT_CONTRACT_H
#define REPORT_CONTRACT_H

/* The environment flag: the sender runs only when LAUNCH_ENV_NAME holds
 * exactly LAUNCH_ENV_VALUE. LAUNCH_ENV_PREFIX is how an entry of an
 * environment block begins, LAUNCH_ENV_ENTRY the entry a launcher puts
 * there. */
#define LAUNCH_ENV_NAME   "KESTRIDE"
#define LAUNCH_ENV_VALUE  "Y"
#define LAUNCH_ENV_PREFIX LAUNCH_ENV_NAME "="
#define LAUNCH_ENV_ENTRY  LAUNCH_ENV_PREFIX LAUNCH_ENV_VALUE
#define LAUNCH_ENV_PREFIX_LEN (sizeof LAUNCH_ENV_PREFIX - 1)

/* The command line, token by token: the sender's own path, the report
 * server's host and decimal port, then the hexadecimal data token. What
 * follows the last of them is never looked at. */
#define LAUNCH_ARG_PATH   0
#define LAUNCH_ARG_HOST   1
#define LAUNCH_ARG_PORT   2
#define LAUNCH_ARG_DATA   3
#define LAUNCH_MAX_TOKENS 4

/* The report server's port, both ends included. */
#define LAUNCH_PORT_MIN 1024
#define LAUNCH_PORT_MAX 65535

/* The largest report data (log entries laid end to end), in bytes: the
 * data token carries at most this many, and a report packet as well. */
#define REPORT_DATA_MAX 1024
/* The data token begins with the data length as two bytes in hex. */
#define LAUNCH_HEX_LENGTH_DIGITS 4

/* The player's comment: at most LAUNCH_COMMENT_MAX bytes of text, merged
 * into the last record as a text item, which adds its type and length
 * words besides. A capture keeps LAUNCH_COMMENT_ROOM bytes of the record
 * free so that a whole comment always fits. */
#define LAUNCH_COMMENT_MAX        69
#define LAUNCH_TEXT_ITEM_OVERHEAD 8
#define LAUNCH_COMMENT_ROOM       (LAUNCH_TEXT_ITEM_OVERHEAD + LAUNCH_COMMENT_MAX)

/* The sender's exit code, all that the launching game learns: the report
 * was delivered in full or the player declined; or anything else. */
#define LAUNCH_EXIT_OK     0
#define LAUNCH_EXIT_FAILED 1

#endif
