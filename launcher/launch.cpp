/* launch.cpp - the launch checks of the sender: the command-line split,
 * the environment flag, the single-instance lock, the port and the hex
 * payload decoding, and the texts of the opt-in diagnostic. Nothing here
 * shows, writes or logs anything unless the diagnostic is asked for; every
 * refusal is a return value that the run turns into exit code 1.
 *
 * Character classes are tested by value, never with the C library's
 * locale-dependent classification: a byte of 0x80 or above is never a
 * digit or white space. */
#include "launcher/launch.h"

#include <string.h>

#include "util/heap.h"
#include "util/kern.h"

int32_t launch_show_cmd = KERN_SW_SHOWDEFAULT;
char *launch_cmdline;
void *launch_mutex;

static int launch_is_separator(char c) { return c == ' ' || c == '\b'; }

extern "C" int32_t split_args(const char *line, char **tokens, int32_t max)
{
    if (!line || (!tokens && max > 0)) return -1;
    size_t len = strlen(line);
    char *copy = (char *)heap_malloc(len + 1);
    if (!copy) return -1;
    memcpy(copy, line, len + 1);
    launch_cmdline = copy;

    int32_t count = 0;
    char *p = copy;
    while (count < max) {
        while (launch_is_separator(*p)) p++;
        if (*p == '\0') break;
        if (*p == '"') {
            char *start = ++p;
            while (*p != '\0' && *p != '"') p++;
            tokens[count++] = start;
            if (*p == '\0') break;
            *p++ = '\0'; /* the next token may begin right after the quote */
        } else {
            char *start = p;
            while (*p != '\0' && !launch_is_separator(*p)) p++;
            tokens[count++] = start;
            if (*p == '\0') break;
            *p++ = '\0';
        }
    }
    return count;
}

extern "C" int launch_env_ok(void)
{
    char value[LAUNCH_ENV_BUF];
    uint32_t got = kern_get_env(LAUNCH_ENV_NAME, value, sizeof value);
    /* 0: missing or empty; sizeof value or more: did not fit, and the
     * buffer holds nothing of the value. */
    if (got == 0 || got >= sizeof value) return 0;
    return got == sizeof LAUNCH_ENV_VALUE - 1 && memcmp(value, LAUNCH_ENV_VALUE, got) == 0;
}

extern "C" int launch_single_instance(void)
{
    void *handle = kern_create_mutex(LAUNCH_MUTEX_NAME);
    if (!handle) return 1; /* no lock at all: go on as the only instance */
    if (kern_get_last_error() == KERN_ERROR_ALREADY_EXISTS) {
        kern_close_handle(handle);
        return 0;
    }
    launch_mutex = handle; /* held, never waited on, until the process ends */
    return 1;
}

/* The white space of the C locale: space, \t, \n, \v, \f, \r. */
static int launch_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

extern "C" int32_t launch_port(const char *text)
{
    if (!text) return -1;
    const char *p = text;
    while (launch_is_space(*p)) p++;
    int negative = 0;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    /* Accumulation stops once the value is past the largest port, so a
     * digit run of any length reads as out of range without overflow. */
    int32_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (value <= LAUNCH_PORT_MAX) value = value * 10 + (*p - '0');
    }
    if (negative) value = -value;
    if (value < LAUNCH_PORT_MIN || value > LAUNCH_PORT_MAX) return -1;
    return value;
}

/* The value of a hexadecimal digit, or -1 for any other byte. */
static int launch_hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

extern "C" uint8_t *hex_decode(const char *text, uint8_t *out, uint32_t count)
{
    if (!text || !out || count == 0) return NULL;
    for (uint32_t i = 0; i < count; i++) {
        /* The second digit is read only once the first is known to be a
         * digit, so a short text is never read beyond its terminator. */
        int high = launch_hex_value(text[2 * (size_t)i]);
        if (high < 0) return NULL;
        int low = launch_hex_value(text[2 * (size_t)i + 1]);
        if (low < 0) return NULL;
        out[i] = (uint8_t)(high * 16 + low);
    }
    return out;
}

extern "C" int launch_args_faithful(int argc, char *const *argv)
{
    for (int i = 0; i < argc && i < LAUNCH_MAX_TOKENS; i++) {
        if (argv[i] && strchr(argv[i], '"')) return 0;
    }
    return 1;
}

extern "C" int32_t launch_args_tokens(int argc, char **argv, char **tokens, int32_t max)
{
    int32_t count = 0;
    for (; count < argc && count < max; count++) tokens[count] = argv[count];
    return count;
}

/* Where the POSIX sender cannot ask, neither side of its dialog had what
 * it needs; a studio reading the line should know which to give it. */
#ifdef _WIN32
#define LAUNCH_NO_DIALOG_TEXT "failed: the consent dialog cannot be shown"
#else
#define LAUNCH_NO_DIALOG_TEXT \
    "failed: the consent dialog cannot be shown: no display it can use and no terminal it may take"
#endif

#define LAUNCH_TEXT_(v) #v
#define LAUNCH_TEXT(v)  LAUNCH_TEXT_(v)

/* The one table of what the diagnostic says, in the order of
 * launch_reason. */
static const char *const launch_reason_texts[LAUNCH_REASON_COUNT] = {
    "delivered",
    "declined",
    "refused: " LAUNCH_ENV_NAME " is not \"" LAUNCH_ENV_VALUE "\"",
    "refused: another crashsend holds the single-instance lock",
    "refused: an argument holds a double quote",
    "refused: no memory for the command line",
    "refused: expected HOST PORT DATA after the program path",
    "refused: the port is not " LAUNCH_TEXT(LAUNCH_PORT_MIN) " to " LAUNCH_TEXT(LAUNCH_PORT_MAX),
    "refused: the data length is not " LAUNCH_TEXT(LAUNCH_HEX_LENGTH_DIGITS) " hex digits giving 1 to " LAUNCH_TEXT(REPORT_DATA_MAX),
    "refused: the data are not exactly the announced number of hex digit pairs",
    "refused: the data are not log entries ending in a crash record",
    LAUNCH_NO_DIALOG_TEXT,
    "failed: the delivery cannot start (name lookup, socket or connection)",
    "failed: the connection to the report server failed",
    "failed: the report was not sent within 30 s",
};

extern "C" const char *launch_reason_text(int32_t reason)
{
    if (reason < 0 || reason >= LAUNCH_REASON_COUNT) return "failed: unknown reason";
    return launch_reason_texts[reason];
}

#define LAUNCH_DIAG_PREFIX "crashsend: "
#define LAUNCH_DIAG_LINE_MAX 128 /* prefix, the longest text and a line feed */

extern "C" void launch_diag(int32_t reason)
{
    if (reason == LAUNCH_DELIVERED || reason == LAUNCH_DECLINED) return;
    /* Only whether it is there counts; a value too long for the buffer is
     * there as well. */
    char value[2];
    if (kern_get_env(LAUNCH_DEBUG_ENV_NAME, value, sizeof value) == 0) return;

    /* Built by hand: the formatted printing of the C runtime would more
     * than double the size of the Windows program. */
    char line[LAUNCH_DIAG_LINE_MAX];
    const char *text = launch_reason_text(reason);
    size_t prefix = sizeof LAUNCH_DIAG_PREFIX - 1;
    size_t len = strlen(text);
    if (len > sizeof line - prefix - 1) len = sizeof line - prefix - 1;
    memcpy(line, LAUNCH_DIAG_PREFIX, prefix);
    memcpy(line + prefix, text, len);
    line[prefix + len] = '\n';
    launch_diag_write(line, (uint32_t)(prefix + len + 1));
}
