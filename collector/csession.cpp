/* csession.cpp - session ids from OpenSSL's random generator. */
#include "collector/csession.h"

#include <openssl/rand.h>

std::string SessionTable::create(int64_t now_ms)
{
    unsigned char raw[CSESSION_ID_BYTES];
    if (RAND_bytes(raw, sizeof raw) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    std::lock_guard<std::mutex> g(mu_);
    if (expires_.size() >= CSESSION_MAX) drop_expired(now_ms);
    if (expires_.size() >= CSESSION_MAX) {
        auto first = expires_.begin();
        for (auto it = expires_.begin(); it != expires_.end(); ++it)
            if (it->second < first->second) first = it;
        expires_.erase(first);
    }
    expires_[id] = now_ms + lifetime_ms_;
    return id;
}

bool SessionTable::valid(const std::string &id, int64_t now_ms)
{
    if (id.size() != 2 * CSESSION_ID_BYTES) return false;
    std::lock_guard<std::mutex> g(mu_);
    auto it = expires_.find(id);
    if (it == expires_.end()) return false;
    if (now_ms >= it->second) {
        expires_.erase(it);
        return false;
    }
    return true;
}

void SessionTable::end(const std::string &id)
{
    std::lock_guard<std::mutex> g(mu_);
    expires_.erase(id);
}

size_t SessionTable::size()
{
    std::lock_guard<std::mutex> g(mu_);
    return expires_.size();
}

void SessionTable::drop_expired(int64_t now_ms)
{
    for (auto it = expires_.begin(); it != expires_.end();)
        it = now_ms >= it->second ? expires_.erase(it) : std::next(it);
}
