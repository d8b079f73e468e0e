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
        return a.start != b.start ? a.start < b.start : (!a.is_public && b.is_public);
    });
    std::vector<symfile_func> out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        if (!out.empty() && out.back().start == f[i].start) {
            /* Aliases of one address: keep the first, with the larger size. */
            if (!f[i].is_public) out.back().size = std::max(out.back().size, f[i].size);
            continue;
        }
        /* A public symbol inside a function's range says less than it. */
        if (f[i].is_public && !out.empty() && !out.back().is_public &&
            (uint64_t)out.back().start + out.back().size > f[i].start)
            continue;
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

namespace {

/* Splits off the next field (up to a single space). */
bool sf_field(std::string_view &s, std::string_view *out)
{
    if (s.empty()) return false;
    size_t sp = s.find(' ');
    *out = s.substr(0, sp);
    s.remove_prefix(sp == std::string_view::npos ? s.size() : sp + 1);
    return !out->empty();
}

bool sf_hex64(std::string_view f, uint64_t *out)
{
    if (f.empty() || f.size() > 16) return false;
    uint64_t v = 0;
    for (char c : f) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = (v << 4) | (uint64_t)d;
    }
    *out = v;
    return true;
}

bool sf_dec32(std::string_view f, uint32_t *out)
{
    if (f.empty() || f.size() > 10) return false;
    uint64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = (uint32_t)v;
    return true;
}

/* The stamp in the first 8 hex digits of an id. */
bool sf_id_stamp(std::string_view id, uint32_t *out)
{
    uint64_t v;
    if (id.size() < 8 || !sf_hex64(id.substr(0, 8), &v)) return false;
    for (char c : id)
        if (!isxdigit((unsigned char)c)) return false;
    *out = (uint32_t)v;
    return true;
}

/* A range that lies below 2^32, where every offset of a record does. */
bool sf_fits(uint64_t start, uint64_t size) { return start <= UINT32_MAX && size <= UINT32_MAX && start + size <= UINT32_MAX + 1ull; }

} // namespace

static bool sf_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > SYMFILE_NAME_MAX) return false;
    for (char c : name) {
        if ((unsigned char)c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

int symtext_reader::feed(const char *p, size_t n, char *err, size_t errlen)
{
    while (status_ == SYMFILE_OK && n > 0) {
        const char *nl = (const char *)memchr(p, '\n', n);
        size_t take = nl ? (size_t)(nl - p) : n;
        if (pending_.size() + take > SYMTEXT_LINE_MAX) {
            status_ = symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: longer than %u bytes",
                                   (unsigned long long)lineno_ + 1, (unsigned)SYMTEXT_LINE_MAX);
            break;
        }
        if (!nl) {
            pending_.append(p, n);
            break;
        }
        if (pending_.empty()) {
            status_ = take_line_(std::string_view(p, take), err, errlen);
        } else {
            pending_.append(p, take);
            status_ = take_line_(pending_, err, errlen);
            pending_.clear();
        }
        p += take + 1;
        n -= take + 1;
    }
    return status_;
}

int symtext_reader::take_line_(std::string_view line, char *err, size_t errlen)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineno_++;
    return take(line, err, errlen);
}

int symtext_reader::finish(char *err, size_t errlen)
{
    if (status_ != SYMFILE_OK) return status_;
    if (!pending_.empty()) {
        status_ = take_line_(pending_, err, errlen);
        pending_.clear();
        if (status_ != SYMFILE_OK) return status_;
    }
    if (lineno_ == 0) return status_ = symfile_fail(SYMFILE_BADFILE, err, errlen, "empty symbol file");
    if (!have_module_) return status_ = symfile_fail(SYMFILE_BADFILE, err, errlen, "no MODULE line");
    return status_ = finish_module(err, errlen);
}

int symtext_reader::finish_module(char *err, size_t errlen)
{
    if (module_told_) return SYMFILE_OK;
    module_told_ = true;
    std::string_view name = name_;
    uint32_t stamp = stamp_;
    if (windows_) {
        /* A PE image's symbols name the PDB in MODULE; records name the
         * image, which INFO CODE_ID gives with the image's time stamp. */
        if (!have_code_id_)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "a windows module without INFO CODE_ID");
        stamp = code_stamp_;
        if (!code_name_.empty()) name = code_name_;
    }
    return sink_.module(name, stamp);
}

static const char SF_MODULE_MAGIC[] = "MODULE ";

int symtext_reader::take(std::string_view line, char *err, size_t errlen)
{
    if (lineno_ == 1) {
        if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        if (line == SF_MAGIC) {
            legacy_ = true;
            return SYMFILE_OK;
        }
        if (line.substr(0, 7) != SF_MODULE_MAGIC)
            return symfile_fail(SYMFILE_BADFILE, err, errlen,
                                "not a symbol file (the first line is neither \"%s\" nor a MODULE record)", SF_MAGIC);
    }
    return legacy_ ? take_legacy(line, err, errlen) : take_module_text(line, err, errlen);
}

int symtext_reader::take_legacy(std::string_view line, char *err, size_t errlen)
{
    if (line.empty()) return SYMFILE_OK;
    unsigned long long n = (unsigned long long)lineno_;
    std::string_view f;
    uint64_t a, b;
    if (line.substr(0, 7) == "MODULE ") {
        if (have_module_) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: a second MODULE line", n);
        line.remove_prefix(7);
        if (!sf_field(line, &f) || f.size() > 8 || !sf_hex64(f, &a) || !sf_name_ok(line))
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: bad MODULE line", n);
        have_module_ = true;
        stamp_ = (uint32_t)a;
        name_.assign(line);
        return finish_module(err, errlen);
    }
    if (line.substr(0, 5) == "FUNC ") {
        line.remove_prefix(5);
        if (!sf_field(line, &f) || f.size() > 8 || !sf_hex64(f, &a) || !sf_field(line, &f) || f.size() > 8 ||
            !sf_hex64(f, &b) || b == 0 || !sf_name_ok(line))
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: bad FUNC line", n);
        if (!have_module_) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: FUNC before MODULE", n);
        if (!sf_fits(a, b)) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: range wraps past 2^32", n);
        return sink_.func((uint32_t)a, (uint32_t)b, line);
    }
    return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: unknown record", n);
}

int symtext_reader::take_module_text(std::string_view line, char *err, size_t errlen)
{
    unsigned long long n = (unsigned long long)lineno_;
    if (line.empty()) return SYMFILE_OK;
    std::string_view rec = line, kw, f;
    uint64_t a = 0, b = 0;
    uint64_t param_size;
    uint32_t u1, u2;
#define SF_BAD(what) symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: bad %s record", n, what)
    sf_field(rec, &kw);
    static const std::string_view keywords[] = {"MODULE", "INFO", "FILE", "INLINE_ORIGIN", "INLINE", "FUNC", "PUBLIC", "STACK"};
    if (std::find(std::begin(keywords), std::end(keywords), kw) == std::end(keywords)) {
        /* A line record: the commonest, so it has no keyword. */
        rec = line;
        if (!sf_field(rec, &f) || !sf_hex64(f, &a) || !sf_field(rec, &f) || !sf_hex64(f, &b) ||
            !sf_field(rec, &f) || !sf_dec32(f, &u1) || !sf_field(rec, &f) || !sf_dec32(f, &u2) || !rec.empty())
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: unknown record", n);
        if (!have_func_) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: a line record before any FUNC", n);
        if (skip_func_ || b == 0 || !sf_fits(a, b)) return SYMFILE_OK;
        if (++lines_ > SYMFILE_MAX_LINES)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "more than %u lines in one function", SYMFILE_MAX_LINES);
        return sink_.line({(uint32_t)a, (uint32_t)b, u1, u2});
    }
    if (kw == "MODULE") {
        if (have_module_) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: a second MODULE line", n);
        std::string_view os, arch, id;
        if (!sf_field(rec, &os) || !sf_field(rec, &arch) || !sf_field(rec, &id) || !sf_id_stamp(id, &stamp_) ||
            !sf_name_ok(rec))
            return SF_BAD("MODULE");
        have_module_ = true;
        windows_ = os == "windows";
        name_.assign(rec);
        os_.assign(os);
        arch_.assign(arch);
        id_.assign(id);
        return SYMFILE_OK;
    }
    if (!have_module_) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: a record before MODULE", n);
    if (kw == "INFO") {
        if (!sf_field(rec, &f) || f != "CODE_ID") return SYMFILE_OK; /* other INFO records say nothing we use */
        std::string_view id;
        if (!sf_field(rec, &id)) return SF_BAD("INFO CODE_ID");
        if (windows_) {
            if (!sf_id_stamp(id, &code_stamp_) || (!rec.empty() && !sf_name_ok(rec))) return SF_BAD("INFO CODE_ID");
            code_name_.assign(rec);
            have_code_id_ = true;
        }
        code_id_.assign(id);
        return SYMFILE_OK;
    }
    if (kw == "STACK") return SYMFILE_OK; /* unwinding rules: the capture walked the stack already */
    int st = finish_module(err, errlen);
    if (st != SYMFILE_OK) return st;
    if (kw == "FILE" || kw == "INLINE_ORIGIN") {
        if (!sf_field(rec, &f) || !sf_dec32(f, &u1) || !sf_name_ok(rec)) return SF_BAD(kw == "FILE" ? "FILE" : "INLINE_ORIGIN");
        if (++names_ > SYMFILE_MAX_FUNCS)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "more than %u files and origins", SYMFILE_MAX_FUNCS);
        return kw == "FILE" ? sink_.file(u1, rec) : sink_.origin(u1, rec);
    }
    if (kw == "FUNC" || kw == "PUBLIC") {
        const bool func = kw == "FUNC";
        if (rec.substr(0, 2) == "m ") rec.remove_prefix(2); /* one of several names of the same code */
        if (!sf_field(rec, &f) || !sf_hex64(f, &a) || (func && (!sf_field(rec, &f) || !sf_hex64(f, &b))) ||
            !sf_field(rec, &f) || !sf_hex64(f, &param_size) || !sf_name_ok(rec))
            return SF_BAD(func ? "FUNC" : "PUBLIC");
        if (++funcs_ > SYMFILE_MAX_FUNCS)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "more than %u functions", SYMFILE_MAX_FUNCS);
        if (!func) {
            if (a > UINT32_MAX) return SYMFILE_OK;
            return sink_.public_symbol((uint32_t)a, rec);
        }
        have_func_ = true;
        lines_ = inlines_ = 0;
        skip_func_ = b == 0 || !sf_fits(a, b);
        if (skip_func_) return SYMFILE_OK;
        return sink_.func((uint32_t)a, (uint32_t)b, rec);
    }
    if (kw == "INLINE") {
        symfile_inline in;
        if (!sf_field(rec, &f) || !sf_dec32(f, &in.depth) || !sf_field(rec, &f) || !sf_dec32(f, &in.call_line) ||
            !sf_field(rec, &f) || !sf_dec32(f, &in.call_file) || !sf_field(rec, &f) || !sf_dec32(f, &in.origin) ||
            rec.empty())
            return SF_BAD("INLINE");
        while (!rec.empty()) {
            if (!sf_field(rec, &f) || !sf_hex64(f, &a) || !sf_field(rec, &f) || !sf_hex64(f, &b)) return SF_BAD("INLINE");
            if (in.ranges.size() >= SYMFILE_MAX_RANGES)
                return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: more than %u ranges", n, SYMFILE_MAX_RANGES);
            if (b != 0 && sf_fits(a, b)) in.ranges.push_back({(uint32_t)a, (uint32_t)b});
        }
        if (!have_func_) return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: INLINE before any FUNC", n);
        if (in.depth >= SYMFILE_MAX_DEPTH)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: inlined deeper than %u", n, SYMFILE_MAX_DEPTH);
        if (skip_func_ || in.ranges.empty()) return SYMFILE_OK;
        if (++inlines_ > SYMFILE_MAX_INLINES)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "more than %u inlined calls in one function",
                                SYMFILE_MAX_INLINES);
        return sink_.inline_call(in);
    }
    return symfile_fail(SYMFILE_BADFILE, err, errlen, "line %llu: unknown record", n);
#undef SF_BAD
}

namespace {

/* Keeps the records in a symfile. */
struct memory_sink : symtext_sink {
    symfile &sf;
    explicit memory_sink(symfile &s) : sf(s) {}
    int module(std::string_view name, uint32_t stamp) override
    {
        sf.module.assign(name);
        sf.stamp = stamp;
        return SYMFILE_OK;
    }
    int file(uint32_t number, std::string_view name) override
    {
        sf.files.emplace_back(number, std::string(name));
        return SYMFILE_OK;
    }
    int origin(uint32_t number, std::string_view name) override
    {
        sf.origins.emplace_back(number, std::string(name));
        return SYMFILE_OK;
    }
    int func(uint32_t start, uint32_t size, std::string_view name) override
    {
        sf.funcs.push_back({start, size, std::string(name), {}, {}, false});
        return SYMFILE_OK;
    }
    int line(const symfile_line &l) override
    {
        sf.funcs.back().lines.push_back(l);
        return SYMFILE_OK;
    }
    int inline_call(const symfile_inline &in) override
    {
        sf.funcs.back().inlines.push_back(in);
        return SYMFILE_OK;
    }
    int public_symbol(uint32_t start, std::string_view name) override
    {
        sf.funcs.push_back({start, 0, std::string(name), {}, {}, true});
        return SYMFILE_OK;
    }
};

template <class T> void sf_sort_numbered(std::vector<std::pair<uint32_t, T>> &v)
{
    std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
}

} // namespace

extern "C" int symfile_parse(const char *text, size_t len, symfile **out, char *err, size_t errlen)
{
    if (!text || !out) return symfile_fail(SYMFILE_BADARG, err, errlen, "no text");
    if (len > SYMFILE_MAX_BYTES)
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "symbol file larger than %u bytes",
                            (unsigned)SYMFILE_MAX_BYTES);
    std::unique_ptr<symfile> sf(new (std::nothrow) symfile);
    if (!sf) return SYMFILE_NOMEM;
    try {
        memory_sink sink(*sf);
        symtext_reader r(sink);
        int st = r.feed(text, len, err, errlen);
        if (st == SYMFILE_OK) st = r.finish(err, errlen);
        if (st != SYMFILE_OK) return st;
        if (r.legacy()) {
            std::sort(sf->funcs.begin(), sf->funcs.end(),
                      [](const symfile_func &a, const symfile_func &b) { return a.start < b.start; });
            for (size_t i = 1; i < sf->funcs.size(); i++) {
                if ((uint64_t)sf->funcs[i - 1].start + sf->funcs[i - 1].size > sf->funcs[i].start)
                    return symfile_fail(SYMFILE_BADFILE, err, errlen, "function ranges overlap at %X",
                                        (unsigned)sf->funcs[i].start);
            }
        } else {
            /* Kept as read, for writing the file again. */
            sf->os = r.os();
            sf->arch = r.arch();
            sf->debug_id = r.debug_id();
            sf->debug_file = r.debug_file();
            sf->code_id = r.code_id();
            symfile_settle(sf.get(), UINT32_MAX + 1ull);
        }
        sf_sort_numbered(sf->files);
        sf_sort_numbered(sf->origins);
        for (symfile_func &f : sf->funcs)
            std::sort(f.lines.begin(), f.lines.end(),
                      [](const symfile_line &a, const symfile_line &b) { return a.start < b.start; });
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

/* Adds the symbol table's functions that the debug information does not
 * cover (start-up code, libraries built without it), so every frame in
 * the image still gets a name. */
static void sf_merge(symfile *sf, symfile &dbg)
{
    std::vector<symfile_func> table = std::move(sf->funcs);
    sf->funcs = std::move(dbg.funcs);
    sf->files = std::move(dbg.files);
    sf->origins = std::move(dbg.origins);
    if (!dbg.debug_id.empty()) sf->debug_id = dbg.debug_id;
    if (!dbg.debug_file.empty()) sf->debug_file = dbg.debug_file;
    symfile_settle(sf, UINT32_MAX + 1ull);
    std::vector<symfile_func> add;
    for (symfile_func &t : table) {
        auto it = std::upper_bound(sf->funcs.begin(), sf->funcs.end(), t.start,
                                   [](uint32_t a, const symfile_func &f) { return a < f.start; });
        bool covered = it != sf->funcs.begin() && (uint64_t)t.start < (uint64_t)(it - 1)->start + (it - 1)->size;
        if (!covered) add.push_back(std::move(t));
    }
    for (symfile_func &t : add) sf->funcs.push_back(std::move(t));
    symfile_settle(sf, UINT32_MAX + 1ull);
}

extern "C" int symfile_from_binary_pdb(const char *path, const char *module_name, const char *pdb_path,
                                       symfile **out, char *err, size_t errlen)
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
        symfile dbg;
        st = symfile_read_debug(path, pdb_path, &dbg, err, errlen);
        if (st == SYMFILE_OK) sf_merge(sf.get(), dbg);
        else if (st != SYMFILE_NOSYMS && st != SYMFILE_NOTBIN) return st;
        if (sf->funcs.empty())
            return symfile_fail(SYMFILE_NOSYMS, err, errlen, "%s holds no function symbols (stripped?)", path);
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    *out = sf.release();
    return SYMFILE_OK;
}

extern "C" int symfile_from_binary(const char *path, const char *module_name, symfile **out, char *err,
                                   size_t errlen)
{
    return symfile_from_binary_pdb(path, module_name, nullptr, out, err, errlen);
}

/* ---- writing and lookups --------------------------------------------- */

namespace {

void sf_append(std::string &s, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void sf_append(std::string &s, const char *fmt, ...)
{
    char buf[96];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) s.append(buf, std::min<size_t>((size_t)n, sizeof buf - 1));
}

} // namespace

std::string symfile_text(const symfile *sf)
{
    std::string s;
    const bool windows = sf->os == "windows";
    std::string id = sf->debug_id;
    if (id.empty()) {
        char buf[40];
        snprintf(buf, sizeof buf, "%08X%024X0", (unsigned)sf->stamp, 0u);
        id = buf;
    }
    s += "MODULE " + (sf->os.empty() ? std::string("Linux") : sf->os) + " " +
         (sf->arch.empty() ? std::string("x86_64") : sf->arch) + " " + id + " " +
         (sf->debug_file.empty() ? sf->module : sf->debug_file) + "\n";
    std::string code_id = sf->code_id;
    if (code_id.empty() && windows) {
        char buf[16];
        snprintf(buf, sizeof buf, "%08X0", (unsigned)sf->stamp);
        code_id = buf;
    }
    if (!code_id.empty()) s += "INFO CODE_ID " + code_id + " " + sf->module + "\n";
    for (const auto &[n, name] : sf->files) {
        sf_append(s, "FILE %u ", (unsigned)n);
        s += name + "\n";
    }
    for (const auto &[n, name] : sf->origins) {
        sf_append(s, "INLINE_ORIGIN %u ", (unsigned)n);
        s += name + "\n";
    }
    for (const symfile_func &f : sf->funcs) {
        if (f.is_public) {
            sf_append(s, "PUBLIC %x 0 ", (unsigned)f.start);
            s += f.name + "\n";
            continue;
        }
        sf_append(s, "FUNC %x %x 0 ", (unsigned)f.start, (unsigned)f.size);
        s += f.name + "\n";
        for (const symfile_inline &in : f.inlines) {
            sf_append(s, "INLINE %u %u %u %u", (unsigned)in.depth, (unsigned)in.call_line, (unsigned)in.call_file,
                      (unsigned)in.origin);
            for (const auto &[start, size] : in.ranges) sf_append(s, " %x %x", (unsigned)start, (unsigned)size);
            s += "\n";
        }
        for (const symfile_line &l : f.lines)
            sf_append(s, "%x %x %u %u\n", (unsigned)l.start, (unsigned)l.size, (unsigned)l.line, (unsigned)l.file);
    }
    return s;
}

extern "C" char *symfile_format(const symfile *sf, size_t *len)
{
    if (!sf) return nullptr;
    try {
        std::string s = symfile_text(sf);
        char *out = (char *)malloc(s.size() + 1);
        if (!out) return nullptr;
        memcpy(out, s.c_str(), s.size() + 1);
        if (len) *len = s.size();
        return out;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::vector<symfile_chain_frame> symfile_chain(const symfile_chain_input &in,
                                               std::string (*file_name)(const void *ctx, uint32_t number),
                                               std::string (*origin_name)(const void *ctx, uint32_t number),
                                               const void *ctx)
{
    /* One call a depth, from depth 0 on without a gap: a chain with a hole
     * would put a call site in the wrong function. */
    std::vector<const symfile_inline *> calls = in.calls;
    std::stable_sort(calls.begin(), calls.end(),
                     [](const symfile_inline *a, const symfile_inline *b) { return a->depth < b->depth; });
    std::vector<const symfile_inline *> chain;
    for (const symfile_inline *c : calls) {
        if (c->depth == chain.size()) chain.push_back(c);
        else if (c->depth > chain.size()) break;
    }
    std::vector<symfile_chain_frame> out;
    /* The innermost frame is where the line record says; each frame out
     * from it is where the call one level in was made. */
    symfile_chain_frame inner;
    inner.function = chain.empty() ? in.function : origin_name(ctx, chain.back()->origin);
    if (in.line) {
        inner.file = file_name(ctx, in.line->file);
        inner.line = in.line->line;
    }
    out.push_back(std::move(inner));
    for (size_t i = chain.size(); i-- > 0;) {
        symfile_chain_frame f;
        f.function = i == 0 ? in.function : origin_name(ctx, chain[i - 1]->origin);
        f.file = file_name(ctx, chain[i]->call_file);
        f.line = chain[i]->call_line;
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

template <class T> const std::string *sf_numbered(const std::vector<std::pair<uint32_t, T>> &v, uint32_t n)
{
    auto it = std::lower_bound(v.begin(), v.end(), n, [](const auto &p, uint32_t k) { return p.first < k; });
    return it != v.end() && it->first == n ? &it->second : nullptr;
}

const symfile_func *sf_find(const symfile *sf, uint32_t offset)
{
    if (!sf || sf->funcs.empty()) return nullptr;
    auto it = std::upper_bound(sf->funcs.begin(), sf->funcs.end(), offset,
                               [](uint32_t off, const symfile_func &f) { return off < f.start; });
    if (it == sf->funcs.begin()) return nullptr;
    --it;
    if ((uint64_t)offset >= (uint64_t)it->start + it->size) return nullptr;
    return &*it;
}

} // namespace

extern "C" const char *symfile_module(const symfile *sf) { return sf ? sf->module.c_str() : ""; }
extern "C" uint32_t symfile_stamp(const symfile *sf) { return sf ? sf->stamp : 0; }
extern "C" uint32_t symfile_count(const symfile *sf) { return sf ? (uint32_t)sf->funcs.size() : 0; }

extern "C" int symfile_lookup(const symfile *sf, uint32_t offset, const char **name,
                              uint32_t *displacement)
{
    const symfile_func *f = sf_find(sf, offset);
    if (!f) return 0;
    if (name) *name = f->name.c_str();
    if (displacement) *displacement = offset - f->start;
    return 1;
}

int symfile_lookup_hit(const symfile *sf, uint32_t offset, symfile_hit *hit)
{
    const symfile_func *f = sf_find(sf, offset);
    if (!f || !hit) return 0;
    symfile_chain_input in;
    in.function = f->name;
    auto l = std::upper_bound(f->lines.begin(), f->lines.end(), offset,
                              [](uint32_t off, const symfile_line &x) { return off < x.start; });
    if (l != f->lines.begin() && (uint64_t)offset < (uint64_t)(l - 1)->start + (l - 1)->size) in.line = &*(l - 1);
    for (const symfile_inline &c : f->inlines)
        for (const auto &[start, size] : c.ranges)
            if (offset >= start && (uint64_t)offset < (uint64_t)start + size) {
                in.calls.push_back(&c);
                break;
            }
    auto file_name = [](const void *ctx, uint32_t n) {
        const std::string *s = sf_numbered(((const symfile *)ctx)->files, n);
        return s ? *s : std::string();
    };
    auto origin_name = [](const void *ctx, uint32_t n) {
        const std::string *s = sf_numbered(((const symfile *)ctx)->origins, n);
        return s ? *s : std::string("?");
    };
    hit->function_offset = offset - f->start;
    hit->frames.clear();
    for (symfile_chain_frame &c : symfile_chain(in, file_name, origin_name, sf))
        hit->frames.push_back({std::move(c.function), std::move(c.file), c.line});
    return 1;
}

extern "C" void symfile_free(symfile *sf) { delete sf; }
