/* symfile.cpp - the symbol file: parsing its text (which comes from
 * outside), writing it, and looking offsets up in it. */
#include "symbols/symfile.h"

#include <cxxabi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

#include "symbols/symfile_impl.h"

static const char SF_MAGIC[] = "CRASHSYM 1";

int symfile_fail(int code, char *err, size_t errlen, const char *fmt, ...)
{
    if (err && errlen) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, errlen, fmt, ap);
        va_end(ap);
    }
    return code;
}

std::string symfile_demangle(const std::string &raw)
{
    if (raw.rfind("_Z", 0) != 0) return raw;
    int status = 0;
    std::unique_ptr<char, decltype(&free)> out(
        abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status), &free);
    return status == 0 && out ? std::string(out.get()) : raw;
}

static void sf_clean_name(std::string &name)
{
    for (char &c : name) {
        if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
    }
    if (name.size() > SYMFILE_NAME_MAX) name.resize(SYMFILE_NAME_MAX);
}

void symfile_settle(symfile *sf, uint64_t limit)
{
    auto &f = sf->funcs;
    std::stable_sort(f.begin(), f.end(), [](const symfile_func &a, const symfile_func &b) {
        return a.start < b.start;
    });
    std::vector<symfile_func> out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        if (!out.empty() && out.back().start == f[i].start) {
            /* Aliases of one address: keep the first, with the larger size. */
            out.back().size = std::max(out.back().size, f[i].size);
            continue;
        }
        out.push_back(std::move(f[i]));
    }
    for (size_t i = 0; i < out.size(); i++) {
        uint64_t end = i + 1 < out.size() ? out[i + 1].start : limit;
        if (end > UINT32_MAX + 1ull) end = UINT32_MAX + 1ull;
        uint64_t room = end > out[i].start ? end - out[i].start : 0;
        if (out[i].size == 0 || out[i].size > room) out[i].size = (uint32_t)std::min<uint64_t>(room, UINT32_MAX);
        sf_clean_name(out[i].name);
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const symfile_func &x) { return x.size == 0 || x.name.empty(); }),
              out.end());
    sf_clean_name(sf->module);
    f = std::move(out);
}

/* ---- parsing ------------------------------------------------------------ */

/* Reads a hex number of 1..8 digits followed by one space. */
static bool sf_hex(std::string_view &s, uint32_t *out)
{
    size_t i = 0;
    uint32_t v = 0;
    while (i < s.size() && i < 9) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = (v << 4) | (uint32_t)d;
        i++;
    }
    if (i == 0 || i > 8 || i >= s.size() || s[i] != ' ') return false;
    *out = v;
    s.remove_prefix(i + 1);
    return true;
}

static bool sf_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > SYMFILE_NAME_MAX) return false;
    for (char c : name) {
        if ((unsigned char)c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

extern "C" int symfile_parse(const char *text, size_t len, symfile **out, char *err, size_t errlen)
{
    if (!text || !out) return symfile_fail(SYMFILE_BADARG, err, errlen, "no text");
    if (len > SYMFILE_MAX_BYTES)
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "symbol file larger than %u bytes",
                            (unsigned)SYMFILE_MAX_BYTES);
    std::unique_ptr<symfile> sf(new (std::nothrow) symfile);
    if (!sf) return SYMFILE_NOMEM;
    std::string_view all(text, len);
    size_t lineno = 0;
    bool have_module = false;
    try {
        while (!all.empty()) {
            size_t nl = all.find('\n');
            std::string_view line = all.substr(0, nl);
            all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lineno++;
            if (lineno == 1) {
                if (line != SF_MAGIC)
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "not a symbol file (first line is not \"%s\")", SF_MAGIC);
                continue;
            }
            if (line.empty()) continue;
            if (line.substr(0, 7) == "MODULE ") {
                if (have_module)
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %zu: a second MODULE line", lineno);
                line.remove_prefix(7);
                uint32_t stamp;
                if (!sf_hex(line, &stamp) || !sf_name_ok(line))
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %zu: bad MODULE line", lineno);
                sf->stamp = stamp;
                sf->module.assign(line);
                have_module = true;
            } else if (line.substr(0, 5) == "FUNC ") {
                line.remove_prefix(5);
                uint32_t start, size;
                if (!sf_hex(line, &start) || !sf_hex(line, &size) || size == 0 || !sf_name_ok(line))
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %zu: bad FUNC line", lineno);
                if ((uint64_t)start + size > UINT32_MAX + 1ull)
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %zu: range wraps past 2^32", lineno);
                if (sf->funcs.size() >= SYMFILE_MAX_FUNCS)
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "more than %u functions", (unsigned)SYMFILE_MAX_FUNCS);
                sf->funcs.push_back({start, size, std::string(line)});
            } else {
                return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %zu: unknown record", lineno);
            }
        }
        if (lineno == 0) return symfile_fail(SYMFILE_BADFILE, err, errlen, "empty symbol file");
        if (!have_module) return symfile_fail(SYMFILE_BADFILE, err, errlen, "no MODULE line");
        std::sort(sf->funcs.begin(), sf->funcs.end(),
                  [](const symfile_func &a, const symfile_func &b) { return a.start < b.start; });
        for (size_t i = 1; i < sf->funcs.size(); i++) {
            if ((uint64_t)sf->funcs[i - 1].start + sf->funcs[i - 1].size > sf->funcs[i].start)
                return symfile_fail(SYMFILE_BADFILE, err, errlen, "function ranges overlap at %X",
                                    (unsigned)sf->funcs[i].start);
        }
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    *out = sf.release();
    return SYMFILE_OK;
}

/* Reads a whole file, at most limit bytes. */
static int sf_slurp(const char *path, size_t limit, std::vector<uint8_t> &bytes, char *err, size_t errlen)
{
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path, "rb"), &fclose);
    if (!f) return symfile_fail(SYMFILE_IO, err, errlen, "cannot open %s", path);
    try {
        uint8_t chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, f.get())) > 0) {
            if (bytes.size() + got > limit)
                return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s is larger than %zu bytes", path, limit);
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    if (ferror(f.get())) return symfile_fail(SYMFILE_IO, err, errlen, "cannot read %s", path);
    return SYMFILE_OK;
}

extern "C" int symfile_load(const char *path, symfile **out, char *err, size_t errlen)
{
    if (!path || !out) return symfile_fail(SYMFILE_BADARG, err, errlen, "no path");
    std::vector<uint8_t> bytes;
    int st = sf_slurp(path, SYMFILE_MAX_BYTES, bytes, err, errlen);
    if (st != SYMFILE_OK) return st;
    return symfile_parse((const char *)bytes.data(), bytes.size(), out, err, errlen);
}

static std::string sf_base_name(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

#define SF_BINARY_MAX (1u << 30) /* largest binary read for its symbols */

extern "C" int symfile_from_binary(const char *path, const char *module_name, symfile **out,
                                   char *err, size_t errlen)
{
    if (!path || !out) return symfile_fail(SYMFILE_BADARG, err, errlen, "no path");
    std::unique_ptr<symfile> sf(new (std::nothrow) symfile);
    if (!sf) return SYMFILE_NOMEM;
    try {
        sf->module = module_name ? module_name : sf_base_name(path);
        if (!sf_name_ok(sf->module))
            return symfile_fail(SYMFILE_BADARG, err, errlen, "bad module name");
        int st = symfile_read_elf(path, sf.get(), err, errlen);
        if (st == SYMFILE_NOTBIN) {
            std::vector<uint8_t> bytes;
            st = sf_slurp(path, SF_BINARY_MAX, bytes, err, errlen);
            if (st != SYMFILE_OK) return st;
            st = symfile_read_pe(bytes, sf.get(), err, errlen);
        }
        if (st == SYMFILE_NOTBIN)
            return symfile_fail(st, err, errlen, "%s is neither an ELF object nor a PE image", path);
        if (st != SYMFILE_OK) return st;
        if (sf->funcs.empty())
            return symfile_fail(SYMFILE_NOSYMS, err, errlen, "%s holds no function symbols (stripped?)", path);
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    *out = sf.release();
    return SYMFILE_OK;
}

/* ---- writing and lookups --------------------------------------------- */

extern "C" char *symfile_format(const symfile *sf, size_t *len)
{
    if (!sf) return nullptr;
    try {
        std::string s = std::string(SF_MAGIC) + "\n";
        char head[32];
        snprintf(head, sizeof head, "MODULE %08X ", (unsigned)sf->stamp);
        s += head;
        s += sf->module;
        s += '\n';
        for (const symfile_func &f : sf->funcs) {
            char nums[40];
            snprintf(nums, sizeof nums, "FUNC %X %X ", (unsigned)f.start, (unsigned)f.size);
            s += nums;
            s += f.name;
            s += '\n';
        }
        char *out = (char *)malloc(s.size() + 1);
        if (!out) return nullptr;
        memcpy(out, s.c_str(), s.size() + 1);
        if (len) *len = s.size();
        return out;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" const char *symfile_module(const symfile *sf) { return sf ? sf->module.c_str() : ""; }
extern "C" uint32_t symfile_stamp(const symfile *sf) { return sf ? sf->stamp : 0; }
extern "C" uint32_t symfile_count(const symfile *sf) { return sf ? (uint32_t)sf->funcs.size() : 0; }

extern "C" int symfile_lookup(const symfile *sf, uint32_t offset, const char **name,
                              uint32_t *displacement)
{
    if (!sf || sf->funcs.empty()) return 0;
    auto it = std::upper_bound(sf->funcs.begin(), sf->funcs.end(), offset,
                               [](uint32_t off, const symfile_func &f) { return off < f.start; });
    if (it == sf->funcs.begin()) return 0;
    --it;
    if ((uint64_t)offset >= (uint64_t)it->start + it->size) return 0;
    if (name) *name = it->name.c_str();
    if (displacement) *displacement = offset - it->start;
    return 1;
}

extern "C" void symfile_free(symfile *sf) { delete sf; }
