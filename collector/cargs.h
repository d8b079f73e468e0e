/* cargs.h - the collector's command-line values: listen addresses
 * ("HOST:PORT" with a numeric IPv4 address, "[IPv6]:PORT" or "localhost")
 * and counts (decimal digits only).
 *
 * Errors: cargs_endpoint, cargs_address and cargs_uint return 0 or -1 with
 * a reason. */
#ifndef COLLECTOR_CARGS_H
#define COLLECTOR_CARGS_H

#include <stdint.h>
#include <string>

/* Splits text into a numeric host and a port (0..65535). "localhost"
 * stands for 127.0.0.1. Returns 0, or -1 with *why set for a text without
 * a port, a port out of range or a host that is not a numeric address. */
int cargs_endpoint(const std::string &text, std::string *host, uint16_t *port, std::string *why);

/* Reads text as a decimal whole number in lo..hi: digits only, no sign,
 * space, prefix or exponent ("0x10", " 5", "5 ", "+5" and "1e3" are all
 * refused). Returns 0 with *out set, or -1 with *why set and *out kept. */
int cargs_uint(const std::string &text, uint32_t lo, uint32_t hi, uint32_t *out, std::string *why);

/* Reads a numeric IPv4 or IPv6 address into the form the listener shows
 * peers in (an IPv4-mapped IPv6 address as IPv4). Returns 0, or -1 with
 * *why set. */
int cargs_address(const std::string &text, std::string *out, std::string *why);

/* True for an address of the loopback network (127.0.0.0/8, ::1). */
bool cargs_loopback(const std::string &host);

/* The host as it goes into a URL or a "HOST:PORT" line (brackets for IPv6). */
std::string cargs_show(const std::string &host, uint16_t port);

#endif
