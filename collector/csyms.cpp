/* csyms.cpp - symbol files on disk with an index each, registered by module
 * and stamp; an index is opened (or built, for a file that has none yet)
 * on the first lookup of its module. Uploads arrive in a temporary file of
 * their own and are renamed into place, so a crash mid-upload never leaves
 * half a file to be loaded next time and two uploads never share a file. */
#include "collector/csyms.h"

#include "collector/reportjson.h"
#include "symbols/symindex.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace {

const char UPLOAD_PREFIX[] = ".upload-";

int fail(int code, char *err, size_t errlen, const std::string &why)
{
    if (err && errlen) snprintf(err, errlen, "%s", why.c_str());
    return code;
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::pair<std::string, uint32_t> key_of(std::string_view module, uint32_t stamp)
{
    return {std::string(module.substr(0, CSYMS_RECORD_NAME_MAX)), stamp};
}

} // namespace

struct csyms::entry {
    csyms_added what;
    std::string text_path, index_path;
    std::mutex mu; /* opening or building the index */
    std::shared_ptr<const symindex> ix;
    bool broken = false; /* the index cannot be made: not tried again */

    /* The open index, made on first use. */
    std::shared_ptr<const symindex> get()
    {
        std::lock_guard<std::mutex> g(mu);
        if (ix || broken) return ix;
        std::unique_ptr<symindex> opened;
        char err[SYMFILE_ERR_MAX] = "";
        if (symindex::open(index_path.c_str(), text_path.c_str(), &opened, err, sizeof err) != SYMFILE_OK) {
            if (symindex_build(text_path.c_str(), index_path.c_str(), nullptr, err, sizeof err) != SYMFILE_OK ||
                symindex::open(index_path.c_str(), text_path.c_str(), &opened, err, sizeof err) != SYMFILE_OK) {
                broken = true;
                return nullptr;
            }
        }
        ix = std::move(opened);
        return ix;
    }
};

std::string csyms::file_name_of(std::string_view module, uint32_t stamp)
{
    /* Letters, digits and "-_" as they are, every other byte as %XX: the
     * name comes back whole from the file name, no two names meet, and no
     * name can be "..", start with a dot or hold a slash. */
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : module) {
        if (isalnum(c) || c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.empty() || out.size() > CSYMS_STORED_NAME_MAX) return "";
    char tail[16];
    snprintf(tail, sizeof tail, "-%08X", (unsigned)stamp);
    return out + tail + CSYMS_FILE_SUFFIX;
}

std::unique_ptr<csyms> csyms::create(const std::string &dir)
{
    try {
        std::unique_ptr<csyms> s(new csyms);
        if (dir.empty()) {
            const char *tmp = getenv("TMPDIR");
            std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/crashcollect-symbols-XXXXXX";
            std::vector<char> buf(t.begin(), t.end());
            buf.push_back('\0');
            if (!mkdtemp(buf.data())) return nullptr;
            s->dir_ = buf.data();
            s->own_dir_ = true;
        } else {
            s->dir_ = dir;
        }
        return s;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

csyms::~csyms()
{
    if (!own_dir_) return;
    for (auto &kv : files_) {
        unlink(kv.second->text_path.c_str());
        unlink(kv.second->index_path.c_str());
    }
    rmdir(dir_.c_str());
}

int csyms::load_dir(const std::function<void(const std::string &)> &log, uint32_t *loaded, uint32_t *skipped,
                    bool tidy)
{
    if (loaded) *loaded = 0;
    if (skipped) *skipped = 0;
    struct dir_closer {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> d(opendir(dir_.c_str()));
    if (!d) return CSYMS_IO;
    try {
        while (struct dirent *e = readdir(d.get())) {
            const std::string name = e->d_name;
            const std::string path = dir_ + "/" + name;
            if (tidy && (name.rfind(UPLOAD_PREFIX, 0) == 0 || name.find(SYMINDEX_SUFFIX ".") != std::string::npos)) {
                unlink(path.c_str()); /* left by an upload or an index that a crash cut short */
                continue;
            }
            if (name.size() <= strlen(CSYMS_FILE_SUFFIX) || !ends_with(name, CSYMS_FILE_SUFFIX)) continue;
            auto en = std::make_shared<entry>();
            en->text_path = path;
            en->index_path = path + SYMINDEX_SUFFIX;
            char err[SYMFILE_ERR_MAX] = "";
            std::unique_ptr<symindex> ix;
            symindex_info info;
            if (symindex::open(en->index_path.c_str(), path.c_str(), &ix, err, sizeof err) == SYMFILE_OK) {
                info = ix->info();
                en->ix = std::move(ix);
            } else if (symindex_peek(path.c_str(), &info, err, sizeof err) != SYMFILE_OK) {
                if (skipped) ++*skipped;
                if (log) log("symbols skipped file=" + name + " reason=" + err);
                continue;
            }
            en->what = {info.module, info.stamp, info.functions};
            auto key = key_of(info.module, info.stamp);
            std::unique_lock<std::shared_mutex> g(mu_);
            auto it = files_.find(key);
            /* Of two files for one module, the one under the module's own
             * name wins (the other is an older file kept under another). */
            if (it == files_.end() || name == file_name_of(info.module, info.stamp)) files_[key] = en;
            if (loaded) ++*loaded;
        }
    } catch (const std::bad_alloc &) {
        return CSYMS_NOMEM;
    }
    return CSYMS_OK;
}

csyms_upload::~csyms_upload()
{
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

bool csyms_upload::write(const char *p, size_t n)
{
    if (too_large_ || failed_) return false;
    if (written_ + n > max_) {
        too_large_ = true;
        return false;
    }
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            failed_ = true;
            return false;
        }
        p += w;
        n -= (size_t)w;
        written_ += (uint64_t)w;
    }
    return true;
}

std::unique_ptr<csyms_upload> csyms::begin_upload(uint64_t max_bytes, char *err, size_t errlen)
{
    try {
        std::unique_ptr<csyms_upload> up(new csyms_upload);
        std::string t = dir_ + "/" + UPLOAD_PREFIX + "XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        up->fd_ = mkostemp(buf.data(), O_CLOEXEC);
        if (up->fd_ < 0) {
            fail(CSYMS_IO, err, errlen, "the symbol file cannot be kept in the symbols directory");
            return nullptr;
        }
        up->path_ = buf.data();
        up->max_ = max_bytes;
        return up;
    } catch (const std::bad_alloc &) {
        fail(CSYMS_NOMEM, err, errlen, "out of memory");
        return nullptr;
    }
}

int csyms::finish_upload(std::unique_ptr<csyms_upload> up, csyms_added *added, char *err, size_t errlen)
{
    if (!up) return fail(CSYMS_BADARG, err, errlen, "no upload");
    if (up->too_large_) return fail(CSYMS_TOOLARGE, err, errlen, "the symbol file is larger than the collector takes");
    if (up->failed_ || fsync(up->fd_) != 0)
        return fail(CSYMS_IO, err, errlen, "the symbol file cannot be kept in the symbols directory");
    try {
        const std::string index_tmp = up->path_ + SYMINDEX_SUFFIX;
        symindex_info info;
        char why[SYMFILE_ERR_MAX] = "";
        int st = symindex_build(up->path_.c_str(), index_tmp.c_str(), &info, why, sizeof why);
        if (st != SYMFILE_OK) {
            unlink(index_tmp.c_str());
            if (st == SYMFILE_BADFILE) return fail(CSYMS_BADFILE, err, errlen, why);
            if (st == SYMFILE_NOMEM) return fail(CSYMS_NOMEM, err, errlen, "out of memory");
            return fail(CSYMS_IO, err, errlen, "the symbol file cannot be indexed in the symbols directory");
        }
        csyms_added what{info.module, info.stamp, info.functions};
        st = install(up->path_, index_tmp, what, err, errlen);
        if (st != CSYMS_OK) {
            unlink(index_tmp.c_str());
            return st;
        }
        up->path_.clear(); /* renamed: nothing for the destructor to remove */
        if (added) *added = what;
    } catch (const std::bad_alloc &) {
        return fail(CSYMS_NOMEM, err, errlen, "out of memory");
    }
    return CSYMS_OK;
}

int csyms::install(const std::string &text_tmp, const std::string &index_tmp, const csyms_added &what, char *err,
                   size_t errlen)
{
    const std::string leaf = file_name_of(what.module, what.stamp);
    if (leaf.empty())
        return fail(CSYMS_BADNAME, err, errlen,
                    "the module name is too long to be kept (at most " + std::to_string(CSYMS_STORED_NAME_MAX) +
                        " bytes once encoded)");
    auto en = std::make_shared<entry>();
    en->what = what;
    en->text_path = dir_ + "/" + leaf;
    en->index_path = en->text_path + SYMINDEX_SUFFIX;
    auto key = key_of(what.module, what.stamp);
    /* The renames and the swap in the map as one step, so that two
     * uploads of one module leave a file and an index that agree. */
    std::unique_lock<std::shared_mutex> g(mu_);
    if (rename(text_tmp.c_str(), en->text_path.c_str()) != 0 ||
        rename(index_tmp.c_str(), en->index_path.c_str()) != 0)
        return fail(CSYMS_IO, err, errlen, "the symbol file cannot be kept in the symbols directory");
    auto it = files_.find(key);
    if (it != files_.end() && it->second->text_path != en->text_path) {
        /* An older file of the module under another name: the new one replaces it. */
        unlink(it->second->text_path.c_str());
        unlink(it->second->index_path.c_str());
    }
    files_[key] = en;
    return CSYMS_OK;
}

int csyms::add(const char *text, size_t len, csyms_added *added, char *err, size_t errlen)
{
    if (!text) return fail(CSYMS_BADARG, err, errlen, "no symbol file");
    std::unique_ptr<csyms_upload> up = begin_upload(len, err, errlen);
    if (!up) return CSYMS_IO;
    if (!up->write(text, len)) return fail(CSYMS_IO, err, errlen, "the symbol file cannot be kept in the symbols directory");
    return finish_upload(std::move(up), added, err, errlen);
}

std::shared_ptr<csyms::entry> csyms::find(std::string_view module, uint32_t stamp) const
{
    std::shared_lock<std::shared_mutex> g(mu_);
    auto it = files_.find(key_of(module, stamp));
    if (it == files_.end()) return nullptr;
    /* A record's name is the module's first characters: a shorter one
     * must be the whole name. */
    const std::string &full = it->second->what.module;
    if (module.size() < CSYMS_RECORD_NAME_MAX && full != module) return nullptr;
    return it->second; /* kept alive past a replacement */
}

std::optional<csyms_frame> csyms::lookup(std::string_view module, uint32_t stamp, uint32_t offset) const
{
    std::shared_ptr<entry> en = find(module, stamp);
    if (!en) return std::nullopt;
    std::shared_ptr<const symindex> ix = en->get();
    symfile_hit hit;
    if (!ix || !ix->lookup(offset, &hit) || hit.frames.empty()) return std::nullopt;
    csyms_frame f;
    const symfile_frame &own = hit.frames.back();
    f.function = own.function;
    f.function_offset = hit.function_offset;
    f.file = own.file;
    f.line = own.line;
    for (size_t i = 0; i + 1 < hit.frames.size(); i++)
        f.inlined.push_back({hit.frames[i].function, hit.frames[i].file, hit.frames[i].line});
    return f;
}

uint32_t csyms::count() const
{
    std::shared_lock<std::shared_mutex> g(mu_);
    return (uint32_t)files_.size();
}

/* A frame's offset or stamp as the API writes it. */
static bool hex_field(const nlohmann::json &v, uint32_t *out)
{
    return v.is_string() && reportjson_read_hex32(v.get_ref<const std::string &>(), out);
}

static void annotate(const csyms *s, nlohmann::json &j)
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
        std::optional<csyms_frame> f = s->lookup(m->get_ref<const std::string &>(), stamp, offset);
        if (f) {
            char d[16];
            snprintf(d, sizeof d, "0x%X", (unsigned)f->function_offset);
            j["function"] = f->function;
            j["function_offset"] = d;
            if (!f->file.empty()) {
                j["file"] = f->file;
                j["line"] = f->line;
            }
            if (!f->inlined.empty()) {
                nlohmann::json chain = nlohmann::json::array();
                for (const csyms_inline &in : f->inlined) {
                    nlohmann::json x = {{"function", in.function}};
                    if (!in.file.empty()) {
                        x["file"] = in.file;
                        x["line"] = in.line;
                    }
                    chain.push_back(std::move(x));
                }
                j["inlined"] = std::move(chain);
            }
        }
        return;
    }
    for (auto &kv : j.items()) annotate(s, kv.value());
}

void csyms_annotate(const csyms *s, nlohmann::json &j)
{
    if (!s || s->count() == 0) return;
    annotate(s, j);
}
