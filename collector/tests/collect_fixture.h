// collect_fixture.h - report data for the collector's tests, encoded with
// the crash record library from records laid out on the stack, and a
// private temporary directory per test.
#ifndef COLLECTOR_TESTS_COLLECT_FIXTURE_H
#define COLLECTOR_TESTS_COLLECT_FIXTURE_H

#include <stdint.h>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

struct SampleRecord {
    uint32_t code = 0xC0000005u;
    std::vector<std::pair<uint32_t, uint32_t>> frames = {{1, 0x1000}}; // (module, offset)
    std::vector<std::pair<uint32_t, std::string>> modules = {{0x12345678u, "game.exe"}};
    std::vector<std::string> texts;     // text items, in order (the last one is the comment)
    bool quad = false;
    uint16_t version[4] = {1, 2, 3, 4};
    std::string program = "game.exe";
    uint32_t count = 1;
    uint32_t earlier_entries = 0;       // short-record entries before the last one
};

// The report data: the earlier entries, then the record in the last entry.
Bytes sample_report(const SampleRecord &r);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const char *name) const { return path + "/" + name; }
};

#endif
