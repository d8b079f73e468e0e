/* crashtool_json.h - the reverse of the report JSON: a crash record built
 * from the "record" object that reportjson (report/reportjson.h) writes, so that a record read
 * with `crashtool decode` comes back byte for byte from `crashtool encode`
 * (texts that are valid UTF-8; the JSON cannot carry other bytes). */
#ifndef TOOLS_CRASHTOOL_JSON_H
#define TOOLS_CRASHTOOL_JSON_H

#include <nlohmann/json.hpp>

#include "crashrec/crashrec.h"

namespace crashtool {

/* Fills rec (cleared by the caller) from a record object; every block it
 * holds afterwards comes from the library's heap, for crashrec_free, also
 * when it throws crashtool::failure on a missing or malformed field. */
void record_from_json(const nlohmann::json &j, crashrec *rec);

} // namespace crashtool

#endif
