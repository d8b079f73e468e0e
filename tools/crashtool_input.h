/* crashtool_input.h - where crashtool's report data come from: the hex
 * data token of a launch line, a packet file, a raw data file, or the
 * entries of a crash log file. Every source is checked to hold report data
 * of 1..REPORT_DATA_MAX bytes before anything reads them. */
#ifndef TOOLS_CRASHTOOL_INPUT_H
#define TOOLS_CRASHTOOL_INPUT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace crashtool {

/* Thrown with one line for standard error. */
struct failure {
    std::string what;
};

/* Report data from the data token ("4 hex digits of little-endian length,
 * then the data" as on the sender's command line). */
std::vector<uint8_t> data_from_token(const std::string &hex);

/* Report data from a packet file ("sb", length, data, nothing after). */
std::vector<uint8_t> data_from_packet(const std::string &path);

/* Report data from a file holding the bare data bytes. */
std::vector<uint8_t> data_from_raw(const std::string &path);

/* The whole of a file, at most limit bytes. */
std::vector<uint8_t> read_file(const std::string &path, size_t limit);

/* Writes bytes to path, or throws. */
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

/* The data token of report data. */
std::string token_of(const std::vector<uint8_t> &data);

} // namespace crashtool

#endif
