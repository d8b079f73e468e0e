/* csyms.cpp - symbol files held in memory under a reader-writer lock;
 * uploads written to the directory through a temporary file and a rename,
 * so a crash mid-write never leaves half a file to be loaded next time. */
#include "collector/csyms.h"

#include "collector/reportjson.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

namespace {

struct sym_deleter {
    void operator()(symfile *sf) const { symfile_free(sf); }
};
typedef std::shared_ptr<symfile> sym_ptr;
typedef std::pair<std::string, uint32_t> sym_key;

int fail(int code, char *err, size_t errlen, const std::string &why)
{
    if (err && errlen) snprintf(err, errlen, "%s", why.c_str());
    return code;
}

/* A file name for a module that cannot climb out of the directory. */
std::string file_name_of(const std::string &module, uint32_t stamp)
{
    std::string safe;
    for (char c : module) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        safe += ok ? c : '_';
    }
    if (safe.empty() || safe[0] == '.') safe = "_" + safe;
    char tail[16];
    snprintf(tail, sizeof tail, "-%08X", (unsigned)stamp);
    return safe + tail + CSYMS_FILE_SUFFIX;
}

} // namespace

struct csyms {
    std::string dir;
    std::shared_mutex mu;
    std::map<sym_key, sym_ptr> files;
};

extern "C" csyms *csyms_new(const char *dir)
{
    csyms *s = new (std::nothrow) csyms;
    if (s && dir) {
        try {
            s->dir = dir;
        } catch (const std::bad_alloc &) {
            delete s;
            return nullptr;
        }
    }
    return s;
}

extern "C" void csyms_free(csyms *s) { delete s; }

static void csyms_put(csyms *s, symfile *raw)
{
    sym_ptr sf(raw, sym_deleter());
    sym_key key(symfile_module(raw), symfile_stamp(raw));
    std::unique_lock<std::shared_mutex> g(s->mu);
    s->files[key] = std::move(sf);
}

extern "C" int csyms_load_dir(csyms *s, void (*log)(void *ctx, const char *line), void *ctx, uint32_t *loaded,
                              uint32_t *skipped)
{
    if (loaded) *loaded = 0;
    if (skipped) *skipped = 0;
    if (!s || s->dir.empty()) return CSYMS_BADARG;
    struct dir_closer {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> d(opendir(s->dir.c_str()));
    if (!d) return CSYMS_IO;
    try {
        const size_t suffix = strlen(CSYMS_FILE_SUFFIX);
        while (struct dirent *e = readdir(d.get())) {
            std::string name = e->d_name;
            if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, CSYMS_FILE_SUFFIX) != 0)
                continue;
            std::string path = s->dir + "/" + name;
            symfile *sf = nullptr;
            char err[SYMFILE_ERR_MAX] = "";
            if (symfile_load(path.c_str(), &sf, err, sizeof err) != SYMFILE_OK) {
                if (skipped) ++*skipped;
                if (log) log(ctx, ("symbols skipped file=" + name + " reason=" + err).c_str());
                continue;
            }
            csyms_put(s, sf);
            if (loaded) ++*loaded;
        }
    } catch (const std::bad_alloc &) {
        return CSYMS_NOMEM;
    }
    return CSYMS_OK;
}

extern "C" int csyms_add(csyms *s, const char *text, size_t len, char *module, size_t module_size,
                         uint32_t *stamp, uint32_t *functions, char *err, size_t errlen)
{
    if (!s || !text) return fail(CSYMS_BADARG, err, errlen, "no symbol file");
    symfile *raw = nullptr;
    char why[SYMFILE_ERR_MAX] = "";
    int st = symfile_parse(text, len, &raw, why, sizeof why);
    if (st == SYMFILE_NOMEM) return fail(CSYMS_NOMEM, err, errlen, "out of memory");
    if (st != SYMFILE_OK) return fail(CSYMS_BADFILE, err, errlen, why);
    std::unique_ptr<symfile, sym_deleter> sf(raw);
    try {
        if (!s->dir.empty()) {
            const std::string final_path = s->dir + "/" + file_name_of(symfile_module(raw), symfile_stamp(raw));
            const std::string tmp = final_path + ".part";
            std::unique_ptr<FILE, decltype(&fclose)> f(fopen(tmp.c_str(), "wb"), &fclose);
            bool ok = f && fwrite(text, 1, len, f.get()) == len && fflush(f.get()) == 0 &&
                      fsync(fileno(f.get())) == 0;
            f.reset();
            if (!ok || rename(tmp.c_str(), final_path.c_str()) != 0) {
                unlink(tmp.c_str());
                return fail(CSYMS_IO, err, errlen, "the symbol file cannot be kept in the symbols directory");
            }
        }
        if (module && module_size) snprintf(module, module_size, "%s", symfile_module(raw));
        if (stamp) *stamp = symfile_stamp(raw);
        if (functions) *functions = symfile_count(raw);
        csyms_put(s, sf.release());
    } catch (const std::bad_alloc &) {
        return fail(CSYMS_NOMEM, err, errlen, "out of memory");
    }
    return CSYMS_OK;
}

extern "C" int csyms_lookup(csyms *s, const char *module, uint32_t stamp, uint32_t offset, char *function,
                            uint32_t *displacement)
{
    if (!s || !module) return 0;
    sym_ptr sf;
    {
        std::shared_lock<std::shared_mutex> g(s->mu);
        auto it = s->files.find(sym_key(module, stamp));
        if (it == s->files.end()) return 0;
        sf = it->second; /* kept alive past a replacement */
    }
    const char *name = nullptr;
    uint32_t disp = 0;
    if (!symfile_lookup(sf.get(), offset, &name, &disp)) return 0;
    if (function) snprintf(function, CSYMS_FUNCTION_MAX, "%s", name);
    if (displacement) *displacement = disp;
    return 1;
}

extern "C" uint32_t csyms_count(csyms *s)
{
    if (!s) return 0;
    std::shared_lock<std::shared_mutex> g(s->mu);
    return (uint32_t)s->files.size();
}

/* A frame's offset or stamp as the API writes it. */
static bool hex_field(const nlohmann::json &v, uint32_t *out)
{
    return v.is_string() && reportjson_read_hex32(v.get_ref<const std::string &>(), out);
}

static void annotate(csyms *s, nlohmann::json &j)
{
    if (j.is_array()) {
        for (auto &e : j) annotate(s, e);
        return;
    }
    if (!j.is_object()) return;
    auto m = j.find("module"), st = j.find("stamp"), off = j.find("offset");
    uint32_t stamp, offset;
    if (m != j.end() && m->is_string() && st != j.end() && off != j.end() && hex_field(*st, &stamp) &&
        hex_field(*off, &offset)) {
        char fn[CSYMS_FUNCTION_MAX];
        uint32_t disp = 0;
        if (csyms_lookup(s, m->get_ref<const std::string &>().c_str(), stamp, offset, fn, &disp)) {
            char d[16];
            snprintf(d, sizeof d, "0x%X", (unsigned)disp);
            j["function"] = fn;
            j["function_offset"] = d;
        }
        return;
    }
    for (auto &kv : j.items()) annotate(s, kv.value());
}

void csyms_annotate(csyms *s, nlohmann::json &j)
{
    if (!s || csyms_count(s) == 0) return;
    annotate(s, j);
}
