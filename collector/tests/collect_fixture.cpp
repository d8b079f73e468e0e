// collect_fixture.cpp - sample reports through crashrec_encode and
// logentry_encode.
#include "collector/tests/collect_fixture.h"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"

namespace {

// Turns a SampleRecord into report bytes and gives tests a scratch directory. Each record is
// encoded into a stack buffer, framed with its count and appended to the output, so entries lie
// back to back in call order. A failed encoding throws, before any byte of that entry is appended.
void append_entry(Bytes &out, const crashrec &rec, uint32_t count)
{
    recbuf buf;
    if (crashrec_encode(&rec, &buf) != ST_OK) throw std::runtime_error("sample record does not fit");
    uint8_t frame[LOGENTRY_HEADER + RECBUF_MAX];
    const int32_t n = logentry_encode(&buf, count, frame, sizeof frame);
    if (n < 0) throw std::runtime_error("sample entry does not encode");
    out.insert(out.end(), frame, frame + n);
}

} // namespace

Bytes sample_report(const SampleRecord &r)
{
    Bytes out;
    // With earlier_entries = 2 the result holds three entries: two short ones with count 1, then
    // the full record with r.count.
    for (uint32_t i = 0; i < r.earlier_entries; i++) {
        crashrec s;
        memset(&s, 0, sizeof s);
        s.code = CRASHREC_CODE_SHORT;
        s.str_flag = 1;
        s.str1 = (char *)"an earlier report";
        append_entry(out, s, 1);
    }
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    rec.code = r.code;
    rec.word1 = 0x00401000u;
    rec.str_flag = 1;
    rec.str1 = (char *)r.program.c_str();
    rec.str2 = (char *)"1.2 build 7";
    rec.str3 = (char *)"Windows 5.1";
    std::vector<crashrec_frame> frames;
    for (auto &f : r.frames) frames.push_back({f.first, f.second});
    std::vector<crashrec_module> modules;
    for (auto &m : r.modules) modules.push_back({m.first, (char *)m.second.c_str()});
    std::vector<crashrec_item> items;
    for (auto &t : r.texts) items.push_back({ITEM_TEXT, (void *)t.c_str()});
    // Pointers are taken only once the vectors are full, since push_back may move their storage;
    // the vectors and r must outlive the encoding below.
    rec.frame_count = (uint32_t)frames.size();
    rec.frames = frames.empty() ? nullptr : frames.data();
    rec.module_count = (uint32_t)modules.size();
    rec.modules = modules.empty() ? nullptr : modules.data();
    rec.item_count = (uint32_t)items.size();
    rec.items = items.empty() ? nullptr : items.data();
    rec.quad_present = r.quad ? 1 : 0;
    memcpy(rec.quad, r.version, sizeof rec.quad);
    append_entry(out, rec, r.count);
    return out;
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "crashcollect-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("no temporary directory");
    path = buf.data();
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal through ec, which is ignored, instead of
    // throwing from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}
