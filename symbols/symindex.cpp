/* symindex.cpp - the on-disk index of a symbol file: built by streaming
 * the text through the one reader of the format, read back with pread. */
#include "symbols/symindex.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "symbols/symfile_impl.h"

namespace {

const char IX_MAGIC[8] = {'C', 'R', 'S', 'Y', 'M', 'I', 'X', '1'};
const uint32_t IX_VERSION = 1;
const size_t IX_CHUNK = 1 << 16; /* bytes read from the text at a time */

/* The records on disk, in the host's byte order: an index is made and
 * read on the same machine, never shipped. */
struct ix_header {
    char magic[8];
    uint32_t version;
    uint32_t stamp;
    uint64_t text_size;
    int64_t text_mtime_ns;
    uint32_t module; /* string offset */
    uint32_t nfuncs, nfiles, norigins;
    uint64_t nlines, ninlines, nranges, strings_size;
    uint64_t off_funcs, off_files, off_origins, off_lines, off_inlines, off_ranges, off_strings;
};

struct ix_func {
    uint32_t start, size, name, nlines;
    uint64_t line_first;
    uint64_t inl_first;
    uint32_t ninl, is_public;
};

struct ix_numbered {
    uint32_t number, name;
};

struct ix_inline {
    uint32_t depth, call_line, call_file, origin;
    uint64_t range_first;
    uint32_t nranges, pad;
};

struct ix_range {
    uint32_t start, size;
};

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0) close(fd);
    }
};

struct file_guard {
    FILE *f = nullptr;
    ~file_guard()
    {
        if (f) fclose(f);
    }
};

bool read_at(int fd, void *buf, size_t n, uint64_t off)
{
    char *p = (char *)buf;
    while (n > 0) {
        ssize_t got = pread(fd, p, n, (off_t)off);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= (size_t)got;
        off += (uint64_t)got;
    }
    return true;
}

int64_t mtime_ns(const struct stat &st) { return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec; }

/* Spills a record kind to an anonymous temporary file as it comes. */
struct spill {
    file_guard f;
    uint64_t count = 0;
    bool ok = true;
    bool open() { return (f.f = tmpfile()) != nullptr; }
    template <class T> void put(const T &v)
    {
        ok = ok && fwrite(&v, sizeof v, 1, f.f) == 1;
        count++;
    }
    void put_bytes(const void *p, size_t n)
    {
        ok = ok && fwrite(p, 1, n, f.f) == n;
        count += n;
    }
};

/* The order settling puts functions and public symbols in: by address,
 * a function before a public symbol at the same one. */
bool settle_before(const ix_func &a, const ix_func &b)
{
    return a.start != b.start ? a.start < b.start : (!a.is_public && b.is_public);
}

/* The sink that turns the text's records into the index's sections.
 * Functions go to a spill file as they end, so memory does not grow with
 * their count; in_order says whether they came in settling order (as
 * every tool writes them), which lets them be settled as they are read
 * back. */
struct index_sink : symtext_sink {
    spill lines, inlines, ranges, strings, funcs;
    ix_func cur{}, last{};
    bool have_cur = false, in_order = true;
    std::vector<ix_numbered> files, origins;
    std::vector<symfile_line> cur_lines; /* of the latest function, sorted when it ends */
    std::vector<symfile_inline> cur_inlines;
    uint32_t module_name = 0;
    std::string module_text;
    uint32_t stamp = 0;
    bool too_big = false;

    uint32_t str(std::string_view s)
    {
        if (strings.count + s.size() + 1 > UINT32_MAX) {
            too_big = true;
            return 0;
        }
        uint32_t at = (uint32_t)strings.count;
        strings.put_bytes(s.data(), s.size());
        strings.put_bytes("", 1);
        return at;
    }
    int check() const { return too_big ? SYMFILE_BADFILE : (lines.ok && inlines.ok && ranges.ok && strings.ok && funcs.ok) ? SYMFILE_OK : SYMFILE_IO; }

    void end_func()
    {
        if (!have_cur) return;
        have_cur = false;
        if (!cur.is_public) finish_lines(cur);
        if (funcs.count > 0 && settle_before(cur, last)) in_order = false;
        last = cur;
        funcs.put(cur);
    }

    void finish_lines(ix_func &f)
    {
        std::sort(cur_lines.begin(), cur_lines.end(),
                  [](const symfile_line &a, const symfile_line &b) { return a.start < b.start; });
        f.line_first = lines.count;
        f.nlines = (uint32_t)cur_lines.size();
        for (const symfile_line &l : cur_lines) lines.put(l);
        f.inl_first = inlines.count;
        f.ninl = (uint32_t)cur_inlines.size();
        for (const symfile_inline &in : cur_inlines) {
            ix_inline r{in.depth, in.call_line, in.call_file, in.origin, ranges.count, (uint32_t)in.ranges.size(), 0};
            inlines.put(r);
            for (const auto &[start, size] : in.ranges) ranges.put(ix_range{start, size});
        }
        cur_lines.clear();
        cur_inlines.clear();
    }

    int module(std::string_view name, uint32_t s) override
    {
        module_text.assign(name);
        stamp = s;
        module_name = str(name);
        return check();
    }
    int file(uint32_t number, std::string_view name) override
    {
        files.push_back({number, str(name)});
        return check();
    }
    int origin(uint32_t number, std::string_view name) override
    {
        origins.push_back({number, str(name)});
        return check();
    }
    int func(uint32_t start, uint32_t size, std::string_view name) override
    {
        end_func();
        cur = {start, size, str(name), 0, 0, 0, 0, 0};
        have_cur = true;
        return check();
    }
    int line(const symfile_line &l) override
    {
        if (have_cur && !cur.is_public) cur_lines.push_back(l);
        return SYMFILE_OK;
    }
    int inline_call(const symfile_inline &in) override
    {
        if (have_cur && !cur.is_public) cur_inlines.push_back(in);
        return SYMFILE_OK;
    }
    int public_symbol(uint32_t start, std::string_view name) override
    {
        end_func();
        cur = {start, 0, str(name), 0, 0, 0, 0, 1};
        have_cur = true;
        return check();
    }
};

/* Reads a spill's records back from its start; false on a read error or
 * when each says stop. */
template <class T, class F> bool each_record(spill &s, F each)
{
    if (fflush(s.f.f) != 0 || fseek(s.f.f, 0, SEEK_SET) != 0) return false;
    T v;
    for (uint64_t i = 0; i < s.count; i++)
        if (fread(&v, sizeof v, 1, s.f.f) != 1 || !each(v)) return false;
    return true;
}

/* The same settling as symfile_settle, over index records that come in
 * settling order, a record at a time: one record an address (the first
 * function's, with the largest size), public symbols inside a function
 * dropped, sizes cut at the next start. What is kept goes to out. */
class settler {
public:
    explicit settler(spill &out) : out_(out) {}
    void add(const ix_func &f)
    {
        if (have_ && pend_.start == f.start) {
            if (!f.is_public) pend_.size = std::max(pend_.size, f.size);
            return;
        }
        if (have_ && f.is_public && !pend_.is_public && (uint64_t)pend_.start + pend_.size > f.start) return;
        if (have_) emit(f.start);
        pend_ = f;
        have_ = true;
    }
    void finish()
    {
        if (have_) emit(UINT32_MAX + 1ull);
        have_ = false;
    }

private:
    void emit(uint64_t end)
    {
        const uint64_t room = end - pend_.start;
        if (pend_.size == 0 || pend_.size > room) pend_.size = (uint32_t)std::min<uint64_t>(room, UINT32_MAX);
        out_.put(pend_);
    }
    spill &out_;
    ix_func pend_{};
    bool have_ = false;
};

bool copy_spill(spill &s, FILE *out)
{
    if (fflush(s.f.f) != 0 || fseek(s.f.f, 0, SEEK_SET) != 0) return false;
    std::vector<char> buf(IX_CHUNK);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), s.f.f)) > 0)
        if (fwrite(buf.data(), 1, n, out) != n) return false;
    return !ferror(s.f.f);
}

/* Feeds the text at path to r, a chunk at a time; stops early when stop
 * says so. */
int feed_file(const char *path, symtext_reader &r, struct stat *st, char *err, size_t errlen, bool (*stop)(void *),
              void *ctx)
{
    fd_guard fd;
    fd.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd.fd < 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot open %s", path);
    if (st && fstat(fd.fd, st) != 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot read %s", path);
    std::vector<char> buf(IX_CHUNK);
    for (;;) {
        ssize_t n = read(fd.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot read %s", path);
        if (n == 0) break;
        int s = r.feed(buf.data(), (size_t)n, err, errlen);
        if (s != SYMFILE_OK) return s;
        if (stop && stop(ctx)) return SYMFILE_OK;
    }
    return stop ? SYMFILE_OK : r.finish(err, errlen);
}

/* Stops the peek once the module is known. */
struct peek_sink : symtext_sink {
    symindex_info *info;
    bool done = false;
    int module(std::string_view name, uint32_t stamp) override
    {
        info->module.assign(name);
        info->stamp = stamp;
        done = true;
        return SYMFILE_OK;
    }
    int file(uint32_t, std::string_view) override { return SYMFILE_OK; }
    int origin(uint32_t, std::string_view) override { return SYMFILE_OK; }
    int func(uint32_t, uint32_t, std::string_view) override { return SYMFILE_OK; }
    int line(const symfile_line &) override { return SYMFILE_OK; }
    int inline_call(const symfile_inline &) override { return SYMFILE_OK; }
    int public_symbol(uint32_t, std::string_view) override { return SYMFILE_OK; }
};

} // namespace

int symindex_peek(const char *text_path, symindex_info *info, char *err, size_t errlen)
{
    if (!text_path || !info) return symfile_fail(SYMFILE_BADARG, err, errlen, "no path");
    try {
        symindex_info got;
        peek_sink sink;
        sink.info = &got;
        symtext_reader r(sink);
        int st = feed_file(text_path, r, nullptr, err, errlen, [](void *c) { return ((peek_sink *)c)->done; }, &sink);
        /* A file of a module and nothing else says its module only at its end. */
        if (st == SYMFILE_OK && !sink.done) st = r.finish(err, errlen);
        if (st != SYMFILE_OK) return st;
        if (!sink.done) return symfile_fail(SYMFILE_BADFILE, err, errlen, "no MODULE line");
        *info = std::move(got);
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    return SYMFILE_OK;
}

int symindex_build(const char *text_path, const char *index_path, symindex_info *info, char *err, size_t errlen)
{
    if (!text_path || !index_path) return symfile_fail(SYMFILE_BADARG, err, errlen, "no path");
    try {
        index_sink sink;
        if (!sink.lines.open() || !sink.inlines.open() || !sink.ranges.open() || !sink.strings.open() ||
            !sink.funcs.open())
            return symfile_fail(SYMFILE_IO, err, errlen, "no room for temporary files");
        symtext_reader r(sink);
        struct stat st;
        int s = feed_file(text_path, r, &st, err, errlen, nullptr, nullptr);
        if (s != SYMFILE_OK) return s;
        sink.end_func();
        if ((s = sink.check()) != SYMFILE_OK)
            return symfile_fail(s, err, errlen, s == SYMFILE_IO ? "cannot write the index" : "too many names");
        /* The functions as the index keeps them, in a spill of their own:
         * settled as they are read back when they came in order, else
         * sorted in memory first. */
        spill funcs;
        if (!funcs.open()) return symfile_fail(SYMFILE_IO, err, errlen, "no room for temporary files");
        if (!r.legacy() && sink.in_order) {
            settler st(funcs);
            if (!each_record<ix_func>(sink.funcs, [&](const ix_func &f) {
                    st.add(f);
                    return true;
                }))
                return symfile_fail(SYMFILE_IO, err, errlen, "cannot read back the functions");
            st.finish();
        } else {
            std::vector<ix_func> all;
            all.reserve((size_t)sink.funcs.count);
            if (!each_record<ix_func>(sink.funcs, [&](const ix_func &f) {
                    all.push_back(f);
                    return true;
                }))
                return symfile_fail(SYMFILE_IO, err, errlen, "cannot read back the functions");
            if (r.legacy()) {
                std::sort(all.begin(), all.end(), [](const ix_func &a, const ix_func &b) { return a.start < b.start; });
                for (size_t i = 1; i < all.size(); i++)
                    if ((uint64_t)all[i - 1].start + all[i - 1].size > all[i].start)
                        return symfile_fail(SYMFILE_BADFILE, err, errlen, "function ranges overlap at %X",
                                            (unsigned)all[i].start);
                for (const ix_func &f : all) funcs.put(f);
            } else {
                std::stable_sort(all.begin(), all.end(), settle_before);
                settler st(funcs);
                for (const ix_func &f : all) st.add(f);
                st.finish();
            }
        }
        if (!funcs.ok || funcs.count > UINT32_MAX) return symfile_fail(SYMFILE_IO, err, errlen, "cannot write the index");
        auto by_number = [](const ix_numbered &a, const ix_numbered &b) { return a.number < b.number; };
        std::stable_sort(sink.files.begin(), sink.files.end(), by_number);
        std::stable_sort(sink.origins.begin(), sink.origins.end(), by_number);

        ix_header h{};
        memcpy(h.magic, IX_MAGIC, sizeof h.magic);
        h.version = IX_VERSION;
        h.stamp = sink.stamp;
        h.text_size = (uint64_t)st.st_size;
        h.text_mtime_ns = mtime_ns(st);
        h.module = sink.module_name;
        h.nfuncs = (uint32_t)funcs.count;
        h.nfiles = (uint32_t)sink.files.size();
        h.norigins = (uint32_t)sink.origins.size();
        h.nlines = sink.lines.count;
        h.ninlines = sink.inlines.count;
        h.nranges = sink.ranges.count;
        h.strings_size = sink.strings.count;
        h.off_funcs = sizeof h;
        h.off_files = h.off_funcs + (uint64_t)h.nfuncs * sizeof(ix_func);
        h.off_origins = h.off_files + (uint64_t)h.nfiles * sizeof(ix_numbered);
        h.off_lines = h.off_origins + (uint64_t)h.norigins * sizeof(ix_numbered);
        h.off_inlines = h.off_lines + h.nlines * sizeof(symfile_line);
        h.off_ranges = h.off_inlines + h.ninlines * sizeof(ix_inline);
        h.off_strings = h.off_ranges + h.nranges * sizeof(ix_range);

        std::string tmp = std::string(index_path) + ".XXXXXX";
        std::vector<char> tmpl(tmp.begin(), tmp.end());
        tmpl.push_back('\0');
        int tfd = mkstemp(tmpl.data());
        if (tfd < 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot write the index beside %s", text_path);
        file_guard out;
        out.f = fdopen(tfd, "wb");
        if (!out.f) {
            close(tfd);
            unlink(tmpl.data());
            return symfile_fail(SYMFILE_IO, err, errlen, "cannot write the index");
        }
        bool ok = fwrite(&h, sizeof h, 1, out.f) == 1 &&
                  copy_spill(funcs, out.f) &&
                  (sink.files.empty() || fwrite(sink.files.data(), sizeof(ix_numbered), sink.files.size(), out.f) == sink.files.size()) &&
                  (sink.origins.empty() ||
                   fwrite(sink.origins.data(), sizeof(ix_numbered), sink.origins.size(), out.f) == sink.origins.size()) &&
                  copy_spill(sink.lines, out.f) && copy_spill(sink.inlines, out.f) && copy_spill(sink.ranges, out.f) &&
                  copy_spill(sink.strings, out.f) && fflush(out.f) == 0 && fsync(fileno(out.f)) == 0;
        ok = fclose(out.f) == 0 && ok;
        out.f = nullptr;
        if (!ok || rename(tmpl.data(), index_path) != 0) {
            unlink(tmpl.data());
            return symfile_fail(SYMFILE_IO, err, errlen, "cannot write the index");
        }
        if (info) {
            info->module = sink.module_text;
            info->stamp = sink.stamp;
            info->functions = funcs.count;
        }
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    return SYMFILE_OK;
}

/* ---- reading ----------------------------------------------------------- */

struct symindex::layout {
    ix_header h;
    uint64_t file_size;
};

symindex::~symindex()
{
    if (fd_ >= 0) close(fd_);
}

int symindex::open(const char *index_path, const char *text_path, std::unique_ptr<symindex> *out, char *err,
                   size_t errlen)
{
    if (!index_path || !out) return symfile_fail(SYMFILE_BADARG, err, errlen, "no path");
    try {
        std::unique_ptr<symindex> ix(new symindex);
        ix->at_.reset(new layout);
        ix->fd_ = ::open(index_path, O_RDONLY | O_CLOEXEC);
        if (ix->fd_ < 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot open %s", index_path);
        struct stat st;
        if (fstat(ix->fd_, &st) != 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot read %s", index_path);
        ix_header &h = ix->at_->h;
        const uint64_t size = (uint64_t)st.st_size;
        ix->at_->file_size = size;
        if (size < sizeof h || !read_at(ix->fd_, &h, sizeof h, 0) || memcmp(h.magic, IX_MAGIC, sizeof h.magic) != 0 ||
            h.version != IX_VERSION)
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s is no symbol index", index_path);
        /* Each section where the one before it ends, the last at the end
         * of the file: a truncated or foreign file does not pass. */
        const uint64_t big = 1ull << 40;
        bool fits = h.nlines < big && h.ninlines < big && h.nranges < big && h.strings_size < big &&
                    h.off_funcs == sizeof h &&
                    h.off_files == h.off_funcs + (uint64_t)h.nfuncs * sizeof(ix_func) &&
                    h.off_origins == h.off_files + (uint64_t)h.nfiles * sizeof(ix_numbered) &&
                    h.off_lines == h.off_origins + (uint64_t)h.norigins * sizeof(ix_numbered) &&
                    h.off_inlines == h.off_lines + h.nlines * sizeof(symfile_line) &&
                    h.off_ranges == h.off_inlines + h.ninlines * sizeof(ix_inline) &&
                    h.off_strings == h.off_ranges + h.nranges * sizeof(ix_range) &&
                    h.off_strings + h.strings_size == size && h.module < h.strings_size;
        if (!fits) return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s is a damaged symbol index", index_path);
        if (text_path) {
            struct stat ts;
            if (stat(text_path, &ts) != 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot read %s", text_path);
            if ((uint64_t)ts.st_size != h.text_size || mtime_ns(ts) != h.text_mtime_ns)
                return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s is older than its symbol file", index_path);
        }
        char name[SYMFILE_NAME_MAX + 1];
        size_t n = (size_t)std::min<uint64_t>(sizeof name - 1, h.strings_size - h.module);
        if (!read_at(ix->fd_, name, n, h.off_strings + h.module))
            return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s is a damaged symbol index", index_path);
        name[n] = '\0';
        ix->info_.module = name;
        ix->info_.stamp = h.stamp;
        ix->info_.functions = h.nfuncs;
        *out = std::move(ix);
    } catch (const std::bad_alloc &) {
        return symfile_fail(SYMFILE_NOMEM, err, errlen, "out of memory");
    }
    return SYMFILE_OK;
}

namespace {

struct reader_ctx {
    int fd;
    const ix_header *h;
};

std::string read_string(const reader_ctx &c, uint32_t off)
{
    if (off >= c.h->strings_size) return std::string();
    char buf[SYMFILE_NAME_MAX + 1];
    size_t n = (size_t)std::min<uint64_t>(sizeof buf - 1, c.h->strings_size - off);
    if (!read_at(c.fd, buf, n, c.h->off_strings + off)) return std::string();
    buf[n] = '\0';
    return buf;
}

/* The name of a FILE or INLINE_ORIGIN number, by binary search. */
std::string numbered(const reader_ctx &c, uint64_t section, uint32_t count, uint32_t number, const char *none)
{
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        ix_numbered r;
        if (!read_at(c.fd, &r, sizeof r, section + (uint64_t)mid * sizeof r)) return none;
        if (r.number < number) lo = mid + 1;
        else hi = mid;
    }
    ix_numbered r;
    if (lo < count && read_at(c.fd, &r, sizeof r, section + (uint64_t)lo * sizeof r) && r.number == number)
        return read_string(c, r.name);
    return none;
}

} // namespace

int symindex::lookup(uint32_t offset, symfile_hit *hit) const
{
    if (!hit) return 0;
    const ix_header &h = at_->h;
    reader_ctx c{fd_, &h};
    /* The last function starting at or before offset. */
    uint32_t lo = 0, hi = h.nfuncs;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        ix_func f;
        if (!read_at(fd_, &f, sizeof f, h.off_funcs + (uint64_t)mid * sizeof f)) return 0;
        if (f.start <= offset) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return 0;
    ix_func f;
    if (!read_at(fd_, &f, sizeof f, h.off_funcs + (uint64_t)(lo - 1) * sizeof f)) return 0;
    if ((uint64_t)offset >= (uint64_t)f.start + f.size) return 0;
    if (f.line_first + f.nlines > h.nlines || f.inl_first + f.ninl > h.ninlines) return 0;

    symfile_chain_input in;
    in.function = read_string(c, f.name);
    symfile_line line{};
    uint32_t llo = 0, lhi = f.nlines;
    while (llo < lhi) {
        uint32_t mid = llo + (lhi - llo) / 2;
        symfile_line l;
        if (!read_at(fd_, &l, sizeof l, h.off_lines + (f.line_first + mid) * sizeof l)) return 0;
        if (l.start <= offset) llo = mid + 1;
        else lhi = mid;
    }
    if (llo > 0 && read_at(fd_, &line, sizeof line, h.off_lines + (f.line_first + llo - 1) * sizeof line) &&
        (uint64_t)offset < (uint64_t)line.start + line.size)
        in.line = &line;

    std::vector<symfile_inline> calls;
    if (f.ninl > 0) {
        std::vector<ix_inline> ins(f.ninl);
        if (!read_at(fd_, ins.data(), ins.size() * sizeof(ix_inline), h.off_inlines + f.inl_first * sizeof(ix_inline)))
            return 0;
        /* The ranges of one function's inlined calls lie together. */
        uint64_t first = ins.front().range_first, last = first;
        for (const ix_inline &x : ins) {
            if (x.range_first < first || x.nranges > SYMFILE_MAX_RANGES) return 0;
            last = std::max<uint64_t>(last, x.range_first + x.nranges);
        }
        if (last > h.nranges) return 0;
        std::vector<ix_range> rs((size_t)(last - first));
        if (!rs.empty() && !read_at(fd_, rs.data(), rs.size() * sizeof(ix_range), h.off_ranges + first * sizeof(ix_range)))
            return 0;
        for (const ix_inline &x : ins) {
            for (uint32_t k = 0; k < x.nranges; k++) {
                const ix_range &r = rs[(size_t)(x.range_first - first + k)];
                if (offset >= r.start && (uint64_t)offset < (uint64_t)r.start + r.size) {
                    calls.push_back({x.depth, x.call_line, x.call_file, x.origin, {}});
                    break;
                }
            }
        }
    }
    for (const symfile_inline &x : calls) in.calls.push_back(&x);
    auto file_name = [](const void *ctx, uint32_t n) {
        const reader_ctx &c = *(const reader_ctx *)ctx;
        return numbered(c, c.h->off_files, c.h->nfiles, n, "");
    };
    auto origin_name = [](const void *ctx, uint32_t n) {
        const reader_ctx &c = *(const reader_ctx *)ctx;
        return numbered(c, c.h->off_origins, c.h->norigins, n, "?");
    };
    hit->function_offset = offset - f.start;
    hit->frames.clear();
    for (symfile_chain_frame &x : symfile_chain(in, file_name, origin_name, &c))
        hit->frames.push_back({std::move(x.function), std::move(x.file), x.line});
    return 1;
}
