/* cargs.h - the collector's listen addresses as given on its command line:
 * "HOST:PORT" with a numeric IPv4 address, "[IPv6]:PORT" or "localhost".
 *
 * Errors: cargs_endpoint returns 0 or -1. */
#ifndef COLLECTOR_CARGS_H
#define COLLECTOR_CARGS_H

#include <stdint.h>
#include <string>

/* Splits text into a numeric host and a port (0..65535). "localhost"
 * stands for 127.0.0.1. Returns 0, or -1 with *why set for a text without
 * a port, a port out of range or a host that is not a numeric address. */
int cargs_endpoint(const std::string &text, std::string *host, uint16_t *port, std::string *why);

/* True for an address of the loopback network (127.0.0.0/8, ::1). */
bool cargs_loopback(const std::string &host);

/* The host as it goes into a URL or a "HOST:PORT" line (brackets for IPv6). */
std::string cargs_show(const std::string &host, uint16_t port);

#endif
