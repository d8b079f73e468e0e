/* csession.h - the web side's login sessions: a random id handed out in
 * the cookie once the token was shown, valid until it expires or is ended
 * (logout). The token itself never leaves the server. Held in memory: a
 * restart ends every session. Times are handed in, so the table is tested
 * without waiting.
 *
 * Errors: create returns "" when no random id can be drawn; the rest do not
 * fail. */
#ifndef COLLECTOR_CSESSION_H
#define COLLECTOR_CSESSION_H

#include <stdint.h>
#include <mutex>
#include <string>
#include <unordered_map>

#define CSESSION_ID_BYTES 32     /* random bytes of an id, shown as hex */
#define CSESSION_MAX      10000  /* sessions held at once; past it the one expiring first goes */
#define CSESSION_HOURS_DEFAULT 12
#define CSESSION_HOURS_MAX 8760  /* a year */

class SessionTable {
public:
    explicit SessionTable(int64_t lifetime_ms) : lifetime_ms_(lifetime_ms) {}

    /* A new session valid from now_ms for the lifetime: its id (hex), or
     * "" when the random source fails. */
    std::string create(int64_t now_ms);

    /* Whether id names a session that has not expired at now_ms. */
    bool valid(const std::string &id, int64_t now_ms);

    /* Ends the session id names, if any. */
    void end(const std::string &id);

    int64_t lifetime_ms() const { return lifetime_ms_; }
    size_t size();

private:
    void drop_expired(int64_t now_ms);
    int64_t lifetime_ms_;
    std::mutex mu_;
    std::unordered_map<std::string, int64_t> expires_;
};

#endif
