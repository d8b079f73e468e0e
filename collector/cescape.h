/* cescape.h - how text from reports leaves the collector: escaped for HTML
 * (element text and quoted attribute values alike) and quoted as one CSV
 * field. Reports come from players and can hold anything; every page and
 * export writes their texts through these.
 *
 * Errors: none (std::bad_alloc only). */
#ifndef COLLECTOR_CESCAPE_H
#define COLLECTOR_CESCAPE_H

#include <string>

/* & < > " ' become entities; bytes below 0x20 other than tab and newline
 * become U+FFFD's entity, so no control byte reaches the browser. */
std::string cescape_html(const std::string &s);

/* One CSV field: always in double quotes, quotes doubled. A field that a
 * spreadsheet would take for a formula (starting with = + - @, tab or
 * carriage return) gets a leading apostrophe inside the quotes. */
std::string cescape_csv(const std::string &s);

/* The percent-encoding of a URL query value. */
std::string cescape_url(const std::string &s);

#endif
