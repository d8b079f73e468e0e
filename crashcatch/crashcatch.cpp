/* crashcatch.cpp - the portable side of the capture: the configuration's
 * checks, the texts the record carries, the context, the non-fatal report
 * and the runtime's C++ ways to die. The platform files do the rest. */
#include "crashcatch/crashcatch.h"

#include <exception>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "crashcatch/cc_internal.h"
#include "crashcatch/ccrec.h"

cc_settings cc_active;

namespace {

bool installed;
std::terminate_handler old_terminate;

/* Two copies of the context: a writer fills the one not in use and then
 * publishes it, so a crash reads a whole text. Writers take turns. */
char context_buf[2][CCREC_CONTEXT_MAX];
std::atomic<int> context_index{0};
std::atomic_flag context_writer = ATOMIC_FLAG_INIT;

bool valid_host(const char *h)
{
    size_t n = h ? strlen(h) : 0;
    if (n == 0 || n > CRASHCATCH_HOST_MAX) return false;
    /* The sender's command line is split at blanks and quotes open a
     * token: a host holding one would reach it as other arguments. */
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)h[i];
        if (c <= 0x20 || c >= 0x7F || c == '"') return false;
    }
    return true;
}

bool valid_product(const char *p)
{
    size_t n = p ? strlen(p) : 0;
    if (n == 0 || n > CRASHCATCH_PRODUCT_MAX) return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)p[i] < 0x20 || (unsigned char)p[i] >= 0x7F) return false;
    return true;
}

bool valid_path(const char *p)
{
    if (!p) return true;
    size_t n = strlen(p);
    return n <= CRASHCATCH_PATH_MAX && !strchr(p, '"');
}

[[noreturn]] void on_terminate() { ccplat_soft_crash(CRASHMAP_CODE_TERMINATE); }

} // namespace

int cc_settings_resolve(const crashcatch_config *cfg, cc_settings *s)
{
    if (!cfg || !s) return CRASHCATCH_BADARG;
    if (!valid_host(cfg->host) || cfg->port < CRASHCATCH_PORT_MIN ||
        cfg->port > CRASHCATCH_PORT_MAX || !valid_product(cfg->product) ||
        !valid_path(cfg->sender) || !valid_path(cfg->log_path) ||
        cfg->history > CRASHCATCH_HISTORY_MAX)
        return CRASHCATCH_BADARG;
    memset(s, 0, sizeof *s);

    /* The program's base name for the record, its folder for the default
     * sender. Windows takes either separator. */
    char dir[CRASHCATCH_PATH_MAX + 1];
    if (ccplat_exe_path(dir, sizeof dir) != 0) return CRASHCATCH_SYSTEM;
    char *sep = strrchr(dir, '/');
#ifdef _WIN32
    if (char *back = strrchr(dir, '\\'); back && (!sep || back > sep)) sep = back;
#endif
    ccrec_copy_text(s->product.program, sizeof s->product.program, sep ? sep + 1 : dir);
    if (sep) sep[1] = '\0';
    else dir[0] = '\0';
    if (cfg->sender && cfg->sender[0]) {
        snprintf(s->sender, sizeof s->sender, "%s", cfg->sender);
    } else {
        int n = snprintf(s->sender, sizeof s->sender, "%s%s", dir, ccplat_sender_name);
        if (n < 0 || (size_t)n >= sizeof s->sender) return CRASHCATCH_BADARG;
    }
    snprintf(s->host, sizeof s->host, "%s", cfg->host);
    snprintf(s->port, sizeof s->port, "%u", (unsigned)cfg->port);

    crashlog log;
    if (crashlog_init(cfg->log_path ? cfg->log_path : "", &log) != ST_OK)
        return CRASHCATCH_BADARG;
    snprintf(s->log_path, sizeof s->log_path, "%s", log.pathname);
    s->history = cfg->history;

    snprintf(s->product.version, sizeof s->product.version, "%s %u.%u.%u.%u build %lu",
             cfg->product, cfg->version[0], cfg->version[1], cfg->version[2], cfg->version[3],
             (unsigned long)cfg->build);
    memcpy(s->product.quad, cfg->version, sizeof s->product.quad);
    ccplat_os_text(s->product.os, sizeof s->product.os);
    return CRASHCATCH_OK;
}

void cc_context_copy(char *dst)
{
    const char *src = context_buf[context_index.load(std::memory_order_acquire)];
    memcpy(dst, src, CCREC_CONTEXT_MAX);
    dst[CCREC_CONTEXT_MAX - 1] = '\0';
}

void cc_context_clear(void)
{
    memset(context_buf, 0, sizeof context_buf);
    context_index.store(0, std::memory_order_release);
}

extern "C" void crashcatch_defaults(crashcatch_config *cfg)
{
    if (!cfg) return;
    memset(cfg, 0, sizeof *cfg);
    cfg->history = 2;
}

extern "C" int crashcatch_install(const crashcatch_config *cfg)
{
    if (installed) return CRASHCATCH_INSTALLED;
    cc_settings s;
    int st = cc_settings_resolve(cfg, &s);
    if (st != CRASHCATCH_OK) return st;
    cc_context_clear();
    cc_active = s;
    st = ccplat_install(&cc_active);
    if (st != CRASHCATCH_OK) return st;
    old_terminate = std::set_terminate(on_terminate);
    installed = true;
    return CRASHCATCH_OK;
}

extern "C" int crashcatch_uninstall(void)
{
    if (!installed) return CRASHCATCH_INSTALLED;
    std::set_terminate(old_terminate);
    ccplat_uninstall();
    cc_context_clear();
    installed = false;
    return CRASHCATCH_OK;
}

extern "C" void crashcatch_set_context(const char *text)
{
    if (!installed) return;
    ccplat_refresh_modules();
    while (context_writer.test_and_set(std::memory_order_acquire)) {
    }
    int next = 1 - context_index.load(std::memory_order_relaxed);
    ccrec_copy_text(context_buf[next], CCREC_CONTEXT_MAX, text);
    context_index.store(next, std::memory_order_release);
    context_writer.clear(std::memory_order_release);
}

extern "C" int crashcatch_report(const char *message)
{
    if (!installed) return CRASHCATCH_INSTALLED;
    if (!message) return CRASHCATCH_BADARG;
    /* One report at a time: the log's counted write, the launch's buffers
     * and these are shared. */
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> hold(one_at_a_time);
    ccplat_refresh_modules();
    static ccrec_crash c;
    static ccrec_modules mods;
    static ccrec_product p;
    memset(&c, 0, sizeof c);
    c.code = CRASHMAP_CODE_NONFATAL;
    c.message = message;
    /* The caller's frame: this function keeps a frame pointer (it asks
     * for its own frame), so its caller's stack pointer, frame pointer
     * and return address lie beside it. */
    const uintptr_t *fp = (const uintptr_t *)__builtin_frame_address(0);
    ccrec_walk_in w;
    memset(&w, 0, sizeof w);
    ccplat_walk_setup(&w, &mods);
    w.pc = (uintptr_t)__builtin_return_address(0), w.sp = (uintptr_t)(fp + 2), w.fp = fp[0];
    w.pc_is_return = 1;
    c.pc = w.pc;
    c.regs[CRASHMAP_REG_EIP] = (uint32_t)w.pc;
    c.regs[CRASHMAP_REG_ESP] = (uint32_t)w.sp;
    c.regs[CRASHMAP_REG_EBP] = (uint32_t)w.fp;
    if (w.read(w.ctx, w.pc, c.code_bytes, 16) != 0) memset(c.code_bytes, 0, 16);
    c.frame_count = ccrec_walk(&w, c.frames, CCREC_FRAMES_MAX);
    p = cc_active.product;
    cc_context_copy(p.context);
    static recbuf rec, log_rec;
    uint32_t kept = 0;
    if (ccrec_build(&c, &p, &mods, &rec, &kept) != ST_OK ||
        ccrec_build_log_form(&c, &p, &mods, kept, &log_rec) != ST_OK)
        return CRASHCATCH_BADARG;
    uint8_t data[REPORT_DATA_MAX];
    int32_t n = ccrec_log_collect(cc_active.log_path, &rec, &log_rec, cc_active.history,
                                  CCREC_LOG_LIMIT, data, sizeof data, nullptr);
    if (n <= 0) return CRASHCATCH_LAUNCH;
    return ccplat_launch_report(data, (uint32_t)n) == 0 ? CRASHCATCH_OK : CRASHCATCH_LAUNCH;
}

extern "C" int crashcatch_thread_init(void) { return ccplat_thread_init(); }

extern "C" int crashcatch_thread_fini(void) { return ccplat_thread_fini(); }

/* A pure virtual function called (from a constructor or destructor, or
 * through a dangling object): the runtime's own version would print and
 * terminate; here it is a crash of its own kind. */
extern "C" void __cxa_pure_virtual(void) { ccplat_soft_crash(CRASHMAP_CODE_PURECALL); }
