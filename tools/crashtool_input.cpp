/* crashtool_input.cpp - reading report data from a token or a file, always
 * through the library's own checks: the sender's hex decoding, the packet
 * header check. */
#include "tools/crashtool_input.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "crashrec/recbuf.h"
#include "launcher/launch.h"
#include "sbd/sbdpkt.h"
#include "sbd/tools/mkreport_build.h"

namespace crashtool {

std::vector<uint8_t> read_file(const std::string &path, size_t limit)
{
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "rb"), &fclose);
    if (!f) throw failure{"cannot open " + path + ": " + strerror(errno)};
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        if (bytes.size() + got > limit)
            throw failure{path + " is larger than " + std::to_string(limit) + " bytes"};
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (ferror(f.get())) throw failure{"cannot read " + path};
    return bytes;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "wb"), &fclose);
    if (!f) throw failure{"cannot create " + path + ": " + strerror(errno)};
    if (fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || fflush(f.get()) != 0)
        throw failure{"cannot write " + path};
}

std::vector<uint8_t> data_from_token(const std::string &hex)
{
    uint8_t len[2];
    if (!hex_decode(hex.c_str(), len, 2))
        throw failure{"the data token does not start with 4 hexadecimal digits of length"};
    uint32_t n = len[0] + 256u * len[1];
    if (n < 1 || n > REPORT_DATA_MAX)
        throw failure{"the data token's length " + std::to_string(n) + " is not 1 to " +
                      std::to_string(REPORT_DATA_MAX)};
    if (hex.size() != 4 + 2 * (size_t)n)
        throw failure{"the data token holds " + std::to_string(hex.size() < 4 ? 0 : (hex.size() - 4) / 2) +
                      " bytes of data, its length says " + std::to_string(n)};
    std::vector<uint8_t> data(n);
    if (!hex_decode(hex.c_str() + 4, data.data(), n))
        throw failure{"the data token holds a character that is not a hexadecimal digit"};
    return data;
}

std::vector<uint8_t> data_from_packet(const std::string &path)
{
    std::vector<uint8_t> pkt = read_file(path, SBDPKT_MAX + 1);
    uint32_t n = 0;
    switch (sbdpkt_check_header(pkt.data(), (uint32_t)pkt.size(), &n)) {
    case SBDPKT_OK: break;
    case SBDPKT_MORE: throw failure{path + ": shorter than a packet header"};
    case SBDPKT_BADTAG: throw failure{path + ": not a report packet (the tag is not \"sb\")"};
    default: throw failure{path + ": the packet's length is not 1 to " + std::to_string(SBDPKT_DATA_MAX)};
    }
    if (pkt.size() != SBDPKT_HEADER + n)
        throw failure{path + ": the packet announces " + std::to_string(n) + " data bytes, the file holds " +
                      std::to_string(pkt.size() - SBDPKT_HEADER)};
    return std::vector<uint8_t>(pkt.begin() + SBDPKT_HEADER, pkt.end());
}

std::vector<uint8_t> data_from_raw(const std::string &path)
{
    std::vector<uint8_t> data = read_file(path, REPORT_DATA_MAX);
    if (data.empty()) throw failure{path + " is empty"};
    return data;
}

std::string token_of(const std::vector<uint8_t> &data)
{
    std::string out(4 + 2 * data.size() + 1, '\0');
    if (data.empty() || data.size() > REPORT_DATA_MAX ||
        mkreport_hex(data.data(), (uint32_t)data.size(), out.data()) < 0)
        throw failure{"report data must be 1 to " + std::to_string(REPORT_DATA_MAX) + " bytes"};
    out.resize(out.size() - 1);
    return out;
}

} // namespace crashtool
