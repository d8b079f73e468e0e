/* crashtool.cpp - the studio's command-line tool: makes and reads crash
 * log files and report data, and writes symbol files. Each subcommand is a
 * thin layer over the library; bad input of any kind ends with one line on
 * standard error and exit code 1. */
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "collector/cgroup.h"
#include "collector/csyms.h"
#include "crashlog/crashlog.h"
#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "launcher/launch.h"
#include "report/reportdata.h"
#include "report/reportjson.h"
#include "sbd/sbdpkt.h"
#include "sbd/sbdrecv/sbdrecv_fmt.h"
#include "sbd/tools/mkreport_build.h"
#include "symbols/symfile.h"
#include "tools/crashtool_input.h"
#include "tools/crashtool_json.h"
#include "util/heap.h"

using crashtool::failure;

namespace {

/* A decoded record released on every path. */
struct record {
    crashrec rec;
    record() { memset(&rec, 0, sizeof rec); }
    ~record() { crashrec_free(&rec); }
    record(const record &) = delete;
    record &operator=(const record &) = delete;
};

const char *status_text(int st)
{
    switch (st) {
    case ST_OK: return "ok";
    case ST_NOMEM: return "out of memory";
    case ST_NOFILE: return "the log file cannot be opened or has ended";
    case ST_TRUNC: return "the record does not fit in 512 bytes";
    case ST_BADARG: return "bad argument";
    case ST_BADDATA: return "malformed data";
    default: return "unknown status";
    }
}

/* A report read by the report module, released on every path. */
struct decoded {
    reportdata r;
    decoded() { memset(&r, 0, sizeof r); }
    ~decoded() { reportdata_free(&r); }
    decoded(const decoded &) = delete;
    decoded &operator=(const decoded &) = delete;
};

std::string signature_of(const recbuf &payload)
{
    decoded d;
    if (reportdata_parse_record(&payload, &d.r) != REPORTDATA_OK) return "(no valid record)";
    char code[16];
    snprintf(code, sizeof code, "%08X", (unsigned)d.r.rec.code);
    return std::string(d.r.sigtext) + " code " + code;
}

std::vector<uint8_t> data_from_json(const std::string &file);

/* The data a subcommand reads: exactly one of the sources. */
struct data_source {
    std::string hex, packet, raw, json_file;
    void add_to(CLI::App *app, bool with_json = false)
    {
        auto *h = app->add_option("HEX", hex, "the hex data token of a launch line");
        auto *p = app->add_option("--packet", packet, "a report packet file");
        auto *r = app->add_option("--raw", raw, "a file holding the bare report data");
        h->excludes(p)->excludes(r);
        p->excludes(r);
        if (with_json) {
            auto *j = app->add_option("--json", json_file, "a record as decode writes it (- for standard input)");
            j->excludes(h)->excludes(p)->excludes(r);
        }
    }
    std::vector<uint8_t> load() const
    {
        if (!json_file.empty()) return data_from_json(json_file);
        if (!packet.empty()) return crashtool::data_from_packet(packet);
        if (!raw.empty()) return crashtool::data_from_raw(raw);
        if (!hex.empty()) return crashtool::data_from_token(hex);
        throw failure{"no report data given (HEX, --packet FILE or --raw FILE)"};
    }
};

/* ---- log --------------------------------------------------------------- */

/* Whether path can be opened for reading: listing or searching a log that
 * is not there is an error, not an empty log. */
bool fopen_ok(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

void log_open(const std::string &path, crashlog *log)
{
    if (path.size() >= CRASHLOG_PATH_MAX)
        throw failure{"the log path is longer than " + std::to_string(CRASHLOG_PATH_MAX - 1) + " characters"};
    int st = crashlog_init(path.c_str(), log);
    if (st != ST_OK) throw failure{std::string("cannot use the log ") + path + ": " + status_text(st)};
}

/* Reads the log's entries in order and hands each to visit (payload,
 * count) until visit returns false or the log ends; the log is closed on
 * every path. Returns the bytes of the whole entries read. */
template <class F> uint64_t log_each(const std::string &path, F visit)
{
    crashlog log;
    log_open(path, &log);
    std::unique_ptr<crashlog, decltype(&crashlog_close)> closer(&log, &crashlog_close);
    uint64_t at = 0; /* each entry read whole moves by its frame's size */
    for (uint32_t index = 1;; index++) {
        recbuf rb;
        uint32_t count = 0;
        int st = crashlog_read_next(&log, &rb, &count);
        if (st == ST_NOFILE) break;
        if (st != ST_OK)
            throw failure{"entry " + std::to_string(index) + " cannot be read: " + status_text(st)};
        const uint64_t start = at;
        at += LOGENTRY_HEADER + rb.length;
        if (!visit(rb, count, start)) break;
    }
    return at;
}

int log_list(const std::string &path)
{
    if (!fopen_ok(path)) throw failure{"cannot open " + path};
    uint32_t index = 0;
    uint64_t at = log_each(path, [&](const recbuf &rb, uint32_t count, uint64_t start) {
        printf("%u offset %llu count %u length %u signature %s\n", (unsigned)++index, (unsigned long long)start,
               (unsigned)count, (unsigned)rb.length, signature_of(rb).c_str());
        return true;
    });
    printf("%u entries\n", (unsigned)index);
    int32_t size = crashlog_file_size(path.c_str());
    if (size > 0 && (uint64_t)size > at)
        throw failure{std::to_string((uint64_t)size - at) + " bytes after the last whole entry at offset " +
                      std::to_string(at) + " (a torn write, or not a crash log)"};
    return 0;
}

/* The count of the entry whose payload equals the data's last record:
 * 1 and the count when there is one, 0 when there is none. */
int log_count_of(const std::string &path, const recbuf &want, uint32_t *count_out)
{
    int found = 0;
    log_each(path, [&](const recbuf &rb, uint32_t count, uint64_t) {
        if (rb.length != want.length || memcmp(rb.data, want.data, want.length) != 0) return true;
        *count_out = count;
        found = 1;
        return false;
    });
    return found;
}

recbuf last_record(const std::vector<uint8_t> &data)
{
    recbuf last;
    uint32_t count = 0;
    if (logentry_walk(data.data(), (uint32_t)data.size(), &last, &count, nullptr) < 0)
        throw failure{"the data are not log entries laid end to end"};
    return last;
}

int log_add(const std::string &path, const std::vector<uint8_t> &data, int32_t add, uint32_t limit)
{
    recbuf last = last_record(data);
    crashlog log;
    log_open(path, &log);
    int st = crashlog_add(&log, &last, add, limit);
    crashlog_close(&log);
    if (st != ST_OK) throw failure{"the counted write failed: " + std::string(status_text(st))};
    uint32_t now = 0;
    if (!log_count_of(path, last, &now)) throw failure{"the written entry cannot be read back"};
    printf("count %u\n", (unsigned)now);
    return 0;
}

int log_find(const std::string &path, const std::vector<uint8_t> &data)
{
    recbuf last = last_record(data);
    if (!fopen_ok(path)) throw failure{"cannot open " + path};
    uint32_t now = 0;
    if (!log_count_of(path, last, &now)) {
        printf("not found\n");
        return 1;
    }
    printf("count %u\n", (unsigned)now);
    return 0;
}

int log_clear(const std::string &path)
{
    crashlog log;
    log_open(path, &log);
    crashlog_delete(&log);
    printf("cleared\n");
    return 0;
}

/* ---- decode and encode ----------------------------------------------------- */

using nlohmann::json;

/* The report object of data, in the collector's shape; with every
 * entry's record under "records" when all is set. */
json report_json(const std::vector<uint8_t> &data, bool all)
{
    decoded d;
    int st = reportdata_parse(data.data(), (uint32_t)data.size(), &d.r);
    if (st != REPORTDATA_OK)
        throw failure{std::string("the data do not decode: ") + reportdata_reason(st) +
                      (st == REPORTDATA_BADENTRIES ? " (not whole log entries filling the data)" : "")};
    json o = reportjson_report(d.r, (uint32_t)data.size());
    if (all) {
        json records = json::array();
        for (uint32_t i = 0; i < d.r.entry_count; i++) {
            const reportdata_entry &e = d.r.entries[i];
            decoded one;
            if (reportdata_parse(data.data() + e.offset, LOGENTRY_HEADER + e.length, &one.r) == REPORTDATA_OK)
                records.push_back(reportjson_report(one.r, LOGENTRY_HEADER + e.length)["record"]);
            else
                records.push_back(nullptr); /* an earlier entry whose payload is no record */
        }
        o["records"] = records;
    }
    return o;
}

void print_text(const std::vector<uint8_t> &data)
{
    int st = sbdrecv_format(data.data(), (uint32_t)data.size(),
                            [](void *, const char *t) { fputs(t, stdout); }, nullptr);
    if (st != 0) throw failure{"the data do not decode"};
}

/* Every whole entry of a crash log file, each as report data of its own. */
std::vector<std::vector<uint8_t>> log_entries(const std::string &path)
{
    if (!fopen_ok(path)) throw failure{"cannot open " + path};
    std::vector<std::vector<uint8_t>> out;
    log_each(path, [&](const recbuf &rb, uint32_t count, uint64_t) {
        std::vector<uint8_t> one(LOGENTRY_HEADER + rb.length);
        logentry_encode(&rb, count, one.data(), (uint32_t)one.size());
        out.push_back(std::move(one));
        return true;
    });
    if (out.empty()) throw failure{path + " holds no entry"};
    return out;
}

int decode(const data_source &src, const std::string &log_path, bool all, bool text)
{
    if (!log_path.empty()) {
        std::vector<std::vector<uint8_t>> entries = log_entries(log_path);
        if (!all) entries.erase(entries.begin(), entries.end() - 1);
        if (text) {
            for (const auto &e : entries) print_text(e);
            return 0;
        }
        json list = json::array();
        for (const auto &e : entries) list.push_back(report_json(e, false));
        printf("%s\n", reportjson_dump(all ? list : list[0]).c_str());
        return 0;
    }
    std::vector<uint8_t> data = src.load();
    if (text) {
        print_text(data);
        return 0;
    }
    printf("%s\n", reportjson_dump(report_json(data, all)).c_str());
    return 0;
}

/* One log entry holding the record object j with the given count. */
void append_entry(std::vector<uint8_t> &data, const json &j, uint32_t count)
{
    record r;
    crashtool::record_from_json(j, &r.rec);
    recbuf rb;
    int st = crashrec_encode(&r.rec, &rb);
    if (st != ST_OK) throw failure{std::string("the record cannot be encoded: ") + status_text(st)};
    uint8_t frame[LOGENTRY_HEADER + RECBUF_MAX];
    int32_t n = logentry_encode(&rb, count, frame, sizeof frame);
    if (n < 0) throw failure{"the record cannot be framed"};
    data.insert(data.end(), frame, frame + n);
    if (data.size() > REPORT_DATA_MAX)
        throw failure{"the report data would pass " + std::to_string(REPORT_DATA_MAX) + " bytes"};
}

uint32_t count_of(const json &e, const char *what)
{
    auto it = e.find("count");
    if (it == e.end()) return 1;
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
        throw failure{std::string(what) + " must be a whole number of 32 bits"};
    return it->get<uint32_t>();
}

/* A JSON object from a file of at most 1 MiB, or from standard input for "-". */
json object_of_file(const std::string &file)
{
    std::vector<uint8_t> bytes;
    if (file == "-") {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, stdin)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (bytes.size() > (1u << 20)) throw failure{"the JSON is larger than 1 MiB"};
        }
    } else {
        bytes = crashtool::read_file(file, 1u << 20);
    }
    json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw failure{"the input is not a JSON object"};
    return j;
}

std::vector<uint8_t> data_from_json(const std::string &file)
{
    const json j = object_of_file(file);
    std::vector<uint8_t> data;
    auto records = j.find("records");
    if (records != j.end()) {
        /* Every entry, with its own count, as decode --all wrote them. */
        const json &entries = j.value("entries", json::array());
        if (!records->is_array() || !entries.is_array() || records->size() != entries.size() || records->empty())
            throw failure{"\"records\" and \"entries\" must be lists of the same length"};
        for (size_t i = 0; i < records->size(); i++) {
            if ((*records)[i].is_null()) throw failure{"entry " + std::to_string(i + 1) + " holds no record"};
            append_entry(data, (*records)[i], count_of(entries[i], "an entry's count"));
        }
    } else {
        auto rec = j.find("record");
        append_entry(data, rec != j.end() ? *rec : j, count_of(j, "the count"));
    }
    return data;
}

int encode(const std::string &file, const std::string &packet)
{
    std::vector<uint8_t> data = data_from_json(file);
    printf("%s\n", crashtool::token_of(data).c_str());
    if (!packet.empty()) {
        std::vector<uint8_t> pkt(SBDPKT_HEADER);
        sbdpkt_put_header(pkt.data(), (uint32_t)data.size());
        pkt.insert(pkt.end(), data.begin(), data.end());
        crashtool::write_file(packet, pkt);
    }
    return 0;
}

/* ---- group ----------------------------------------------------------------- */

void log_to_stderr(void *, const char *line) { fprintf(stderr, "crashtool: %s\n", line); }

/* The group a report would join on the collector: its id and key, under
 * the built-in rules or those of rules_file, with the frames named by the
 * JSON's own functions and, when given, the symbol files of symbols_dir. */
int group(const std::string &file, const std::string &rules_file, const std::string &symbols_dir)
{
    std::string why;
    std::unique_ptr<cgroup_rules> rules =
        rules_file.empty() ? cgroup_rules::defaults() : cgroup_rules::load(rules_file, &why);
    if (!rules) throw failure{rules_file + ": " + why};
    json j = object_of_file(file);
    auto rec = j.find("record");
    json &record = rec != j.end() ? *rec : j;
    if (!symbols_dir.empty()) {
        std::unique_ptr<csyms> syms = csyms::create(symbols_dir);
        if (!syms) throw failure{"out of memory"};
        if (syms->load_dir([](const std::string &l) { log_to_stderr(nullptr, l.c_str()); }, nullptr, nullptr) != CSYMS_OK)
            throw failure{symbols_dir + " cannot be read"};
        csyms_annotate(syms.get(), record);
    }
    auto sig = j.find("signature");
    const std::string signature = sig != j.end() && sig->is_string() ? sig->get<std::string>() : "";
    const std::string key = rules->key(cgroup_frames_of(record), signature);
    if (key.empty()) throw failure{"the report names no symbolised frame and has no signature"};
    printf("%s %s\n", cgroup_id(key).c_str(), key.c_str());
    return 0;
}

/* ---- send ----------------------------------------------------------------- */

/* Delivers data as the sender does after its dialog: same client, same
 * time-out, same exit code. */
int send(const std::string &host, const std::string &port_text, const std::vector<uint8_t> &data)
{
    int32_t port = launch_port(port_text.c_str());
    if (port < 0)
        throw failure{"the port must be " + std::to_string(LAUNCH_PORT_MIN) + " to " + std::to_string(LAUNCH_PORT_MAX)};
    int32_t reason = report_deliver(data.data(), (int32_t)data.size(), host.c_str(), port);
    if (reason != LAUNCH_DELIVERED) throw failure{launch_reason_text(reason)};
    printf("sent %zu bytes\n", data.size());
    return 0;
}

/* ---- sample and symbols ------------------------------------------------ */

int sample(const mkreport_opts &o, const std::string &packet, const std::string &text)
{
    mkreport_opts opts = o;
    if (!text.empty()) opts.text = text.c_str();
    uint8_t data[REPORT_DATA_MAX];
    int32_t n = mkreport_build(&opts, data, sizeof data);
    if (n < 0) throw failure{"the sample does not fit in " + std::to_string(REPORT_DATA_MAX) + " bytes (fewer entries or frames)"};
    std::vector<uint8_t> bytes(data, data + n);
    printf("%s\n", crashtool::token_of(bytes).c_str());
    if (!packet.empty()) {
        std::vector<uint8_t> pkt(SBDPKT_HEADER);
        sbdpkt_put_header(pkt.data(), (uint32_t)n);
        pkt.insert(pkt.end(), bytes.begin(), bytes.end());
        crashtool::write_file(packet, pkt);
    }
    return 0;
}

int symbols(const std::string &binary, const std::string &name, const std::string &pdb, const std::string &out)
{
    symfile *raw = nullptr;
    char err[SYMFILE_ERR_MAX] = "";
    int st = symfile_from_binary_pdb(binary.c_str(), name.empty() ? nullptr : name.c_str(),
                                     pdb.empty() ? nullptr : pdb.c_str(), &raw, err, sizeof err);
    if (st != SYMFILE_OK) throw failure{err[0] ? err : "cannot read symbols"};
    std::unique_ptr<symfile, decltype(&symfile_free)> sf(raw, &symfile_free);
    size_t len = 0;
    std::unique_ptr<char, decltype(&free)> text(symfile_format(sf.get(), &len), &free);
    if (!text) throw failure{"out of memory"};
    if (out.empty() || out == "-") {
        if (fwrite(text.get(), 1, len, stdout) != len || fflush(stdout) != 0) throw failure{"cannot write the symbols"};
    } else {
        crashtool::write_file(out, std::vector<uint8_t>(text.get(), text.get() + len));
        fprintf(stderr, "crashtool: %s %08X: %u functions written to %s\n", symfile_module(sf.get()),
                (unsigned)symfile_stamp(sf.get()), (unsigned)symfile_count(sf.get()), out.c_str());
    }
    return 0;
}

/* ---- upload ------------------------------------------------------------ */

/* Sends a symbol file to a collector's /api/symbols, streamed from the
 * disk: a game's symbol file may be larger than the memory one would
 * spend on it. */
int upload(const std::string &file, const std::string &url, const std::string &token_file)
{
    static const char route[] = "/api/symbols";
    const size_t scheme = url.find("://");
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw failure{"--url must start with http:// or https://"};
    const size_t path_at = url.find('/', scheme + 3);
    const std::string origin = url.substr(0, path_at);
    std::string prefix = path_at == std::string::npos ? "" : url.substr(path_at);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

    std::string token;
    if (!token_file.empty()) {
        std::vector<uint8_t> t = crashtool::read_file(token_file, 4096);
        token.assign(t.begin(), t.end());
        token = token.substr(0, token.find_first_of("\r\n"));
        if (token.empty()) throw failure{"the token file's first line is empty"};
    }
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(file.c_str(), "rb"), &fclose);
    if (!f) throw failure{"cannot open " + file};
    if (fseeko(f.get(), 0, SEEK_END) != 0) throw failure{"cannot read " + file};
    const off_t size = ftello(f.get());
    if (size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) throw failure{"cannot read " + file};

    httplib::Client cli(origin);
    if (!cli.is_valid()) throw failure{"--url " + url + " is not an address this tool can reach"};
    cli.set_connection_timeout(10, 0);
    /* The collector indexes the file before it answers: give it time. */
    cli.set_read_timeout(600, 0);
    cli.set_write_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    bool read_failed = false;
    auto res = cli.Post(
        (prefix + route).c_str(), headers, (size_t)size,
        [&](size_t, size_t length, httplib::DataSink &sink) {
            char buf[1 << 16];
            size_t n = fread(buf, 1, std::min(length, sizeof buf), f.get());
            if (n == 0) {
                read_failed = true;
                return false;
            }
            return sink.write(buf, n);
        },
        "text/plain");
    if (read_failed) throw failure{"cannot read " + file};
    if (!res) throw failure{"the collector at " + origin + " cannot be reached (" + httplib::to_string(res.error()) + ")"};
    const nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status != 201) {
        std::string why = j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                                           : res->body.substr(0, 200);
        throw failure{"the collector refused the symbol file (" + std::to_string(res->status) + "): " + why};
    }
    if (j.is_object() && j.contains("module"))
        fprintf(stderr, "crashtool: %s %s: %s functions taken\n", j.value("module", "").c_str(),
                j.value("stamp", "").c_str(), j.contains("functions") ? j["functions"].dump().c_str() : "?");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"crashtool: inspect and make crash records, crash logs and report packets; write symbol files"};
    app.require_subcommand(1);

    /* log */
    auto *log = app.add_subcommand("log", "the crash log file's operations");
    log->require_subcommand(1);
    std::string log_path;
    auto *l_list = log->add_subcommand("list", "every entry with its count and signature");
    l_list->add_option("PATH", log_path, "the crash log file")->required();
    data_source add_src, find_src;
    int32_t add_count = 1;
    uint32_t add_limit = 65536;
    auto *l_add = log->add_subcommand("add", "the counted write of the data's last record");
    l_add->add_option("PATH", log_path, "the crash log file")->required();
    add_src.add_to(l_add);
    l_add->add_option("--count", add_count, "the count to add (default 1)");
    l_add->add_option("--limit", add_limit, "empty the log first once it is larger (default 65536)");
    auto *l_find = log->add_subcommand("find", "the count of the data's last record in the log");
    l_find->add_option("PATH", log_path, "the crash log file")->required();
    find_src.add_to(l_find);
    auto *l_clear = log->add_subcommand("clear", "remove the log file");
    l_clear->add_option("PATH", log_path, "the crash log file")->required();

    /* decode and encode */
    auto *dec = app.add_subcommand("decode", "the log entries and the last record as JSON (or text)");
    data_source dec_src;
    dec_src.add_to(dec);
    std::string dec_log;
    bool dec_all = false, dec_text = false;
    dec->add_option("--log", dec_log, "a crash log file: its last entry (every entry with --all)");
    dec->add_flag("--all", dec_all, "every entry's record, not only the last one");
    dec->add_flag("--text", dec_text, "readable text instead of JSON");
    auto *enc = app.add_subcommand("encode", "the data token (or a packet) of a record written as decode writes it");
    std::string enc_file, enc_packet;
    enc->add_option("FILE", enc_file, "the JSON file, or - for standard input")->required();
    enc->add_option("--packet", enc_packet, "also write the report packet to this file");

    /* send */
    auto *snd = app.add_subcommand("send", "deliver report data to a collector, without a dialog");
    std::string snd_host, snd_port;
    data_source snd_src;
    snd->add_option("HOST", snd_host, "the report server's host")->required();
    snd->add_option("PORT", snd_port, "its port")->required();
    snd_src.add_to(snd, true);

    /* sample */
    auto *smp = app.add_subcommand("sample", "print the hex data token of a sample report");
    mkreport_opts mo;
    mkreport_defaults(&mo);
    std::string smp_packet, smp_text, smp_code;
    smp->add_option("--entries", mo.entries, "log entries, the last one full (default 1)")->check(CLI::Range(1, 20));
    smp->add_option("--count", mo.count, "count of the last entry (default 1)");
    smp->add_option("--code", smp_code, "record code of the last entry, hex (default C0000005)");
    smp->add_option("--frames", mo.frames, "frames of the last record (default 4)")->check(CLI::Range(0, MKREPORT_MAX_FRAMES));
    smp->add_option("--text", smp_text, "append a text item to the last record");
    smp->add_option("--packet", smp_packet, "also write the report packet to this file");

    /* group */
    auto *grp = app.add_subcommand("group", "the crash group a report's JSON would join on the collector: id and key");
    std::string grp_file, grp_rules, grp_symbols;
    grp->add_option("FILE", grp_file, "the report as the collector's API or decode writes it (- for standard input)")
        ->required();
    grp->add_option("--rules", grp_rules, "a grouping rules file (default: the collector's built-in rules)");
    grp->add_option("--symbols", grp_symbols, "a directory of symbol files that name the frames");

    /* symbols */
    auto *sym = app.add_subcommand("symbols", "write the symbol file of an executable or library (ELF or PE): "
                                              "functions, source lines and inlined calls from its DWARF or PDB");
    std::string sym_file, sym_name, sym_out, sym_pdb;
    sym->add_option("FILE", sym_file, "the game's executable or library")->required();
    sym->add_option("--name", sym_name, "the module name frames use (default: the file's base name)");
    sym->add_option("--pdb", sym_pdb, "the PDB of a PE image (default: the one the image names, beside it)");
    sym->add_option("-o,--output", sym_out, "where to write the symbol file (default: standard output)");

    /* upload */
    auto *upl = app.add_subcommand("upload", "send a symbol file to a collector");
    std::string upl_file, upl_url, upl_token;
    upl->add_option("FILE", upl_file, "the symbol file (crashtool symbols writes one)")->required();
    upl->add_option("--url", upl_url, "the collector's web address, e.g. http://127.0.0.1:8080")->required();
    upl->add_option("--token-file", upl_token, "a file whose first line is the collector's web token");

    /* A missing or unknown first word gets the list of what there is; the
     * parser's own answer would only say that one is required. */
    std::string names;
    bool known = false;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
        if (argc >= 2 && sub->get_name() == argv[1]) known = true;
    }
    if (argc < 2 || (!known && argv[1][0] != '-')) {
        if (argc < 2) fprintf(stderr, "crashtool: a subcommand is needed: %s (--help for more)\n", names.c_str());
        else fprintf(stderr, "crashtool: no subcommand '%s': %s (--help for more)\n", argv[1], names.c_str());
        return 1;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 1;
    }

    try {
        if (*l_list) return log_list(log_path);
        if (*l_add) return log_add(log_path, add_src.load(), add_count, add_limit);
        if (*l_find) return log_find(log_path, find_src.load());
        if (*l_clear) return log_clear(log_path);
        if (*smp) {
            if (!smp_code.empty()) {
                const char *c = smp_code.c_str();
                if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) c += 2;
                char *end = nullptr;
                unsigned long v = strtoul(c, &end, 16);
                if (!*c || *end || v > 0xFFFFFFFFul) throw failure{"--code must be hexadecimal, 8 digits at most"};
                mo.code = (uint32_t)v;
            }
            return sample(mo, smp_packet, smp_text);
        }
        if (*sym) return symbols(sym_file, sym_name, sym_pdb, sym_out);
        if (*upl) return upload(upl_file, upl_url, upl_token);
        if (*grp) return group(grp_file, grp_rules, grp_symbols);
        if (*snd) return send(snd_host, snd_port, snd_src.load());
        if (*dec) return decode(dec_src, dec_log, dec_all, dec_text);
        if (*enc) return encode(enc_file, enc_packet);
    } catch (const failure &f) {
        fprintf(stderr, "crashtool: %s\n", f.what.c_str());
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "crashtool: %s\n", e.what());
        return 1;
    }
    return 1;
}
