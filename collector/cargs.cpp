/* cargs.cpp - listen addresses, read with Asio's address parser, and
 * counts. */
#include "collector/cargs.h"

#include <asio/ip/address.hpp>

int cargs_endpoint(const std::string &text, std::string *host, uint16_t *port, std::string *why)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) {
        *why = "needs HOST:PORT";
        return -1;
    }
    std::string h = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoul(p) > 65535) {
        *why = "the port must be a number from 0 to 65535";
        return -1;
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") h = "127.0.0.1";
    asio::error_code ec;
    asio::ip::make_address(h, ec);
    if (h.empty() || ec) {
        *why = "the host must be a numeric IP address or localhost";
        return -1;
    }
    *host = h;
    *port = (uint16_t)std::stoul(p);
    return 0;
}

int cargs_address(const std::string &text, std::string *out, std::string *why)
{
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(text, ec);
    if (text.empty() || ec) {
        *why = "must be a numeric IP address";
        return -1;
    }
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    *out = a.to_string();
    return 0;
}

bool cargs_loopback(const std::string &host)
{
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

std::string cargs_show(const std::string &host, uint16_t port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int cargs_uint(const std::string &text, uint32_t lo, uint32_t hi, uint32_t *out, std::string *why)
{
    /* Ten digits hold every uint32_t; anything longer is out of range
     * whatever its leading zeros, and stoull never sees it. */
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "must be a decimal whole number";
        return -1;
    }
    const unsigned long long n = std::stoull(text);
    if (n < lo || n > hi) {
        *why = "must lie in " + std::to_string(lo) + ".." + std::to_string(hi);
        return -1;
    }
    *out = (uint32_t)n;
    return 0;
}
