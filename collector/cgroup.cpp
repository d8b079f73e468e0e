/* cgroup.cpp - the grouping rules (RE2 sets, one pass per frame) and the
 * key builder. */
#include "collector/cgroup.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string.h>

#include "collector/cdecode.h"
#include "collector/csyms.h"
#include "collector/reportjson.h"

namespace {

/* Matched by their function names when symbols name them, by their module
 * when not; everything a studio may want to change is here, so that
 * --print-grouping-rules gives a complete file to start from. */
const char DEFAULT_RULES[] = R"(# crashcollect's built-in grouping rules.
#
# A report's group is named from its frames, read from the top: frames a
# skip rule matches are dropped, the first frame left names the group, and
# while the frame just taken matches a prefix rule the next one is added,
# up to the frame count. Patterns (RE2) are searched in the function's name,
# or in "module+0xOFFSET" for a frame without symbols.

frames 5

# The capture library's own frames: it reports the crash, it never is it.
skip ^(crashcatch_|ccplat_|ccrec_|cc_)

# Signals, abort, assertions and the runtimes' fatal-error paths.
skip ^(abort|raise|gsignal|__GI_raise|__GI_abort|pthread_kill|__pthread_kill_implementation|__pthread_kill_internal|__restore_rt|__kernel_rt_sigreturn)\b
skip ^(__assert_fail|__assert_fail_base|__assert_perror_fail|_assert|_wassert|__libc_message|__libc_fatal|__fortify_fail|__chk_fail|__stack_chk_fail|_invalid_parameter|_invalid_parameter_noinfo|_purecall|_amsg_exit)\b

# C++ exceptions and termination.
skip ^(__cxa_throw|__cxa_rethrow|__cxa_call_terminate|__cxa_call_unexpected|_Unwind_RaiseException|_Unwind_Resume|_Unwind_Resume_or_Rethrow|__gxx_personality_v0|__gxx_personality_sj0)\b
skip ^(std::terminate|std::__terminate|__cxxabiv1::__terminate|__cxxabiv1::__unexpected|__gnu_cxx::__verbose_terminate_handler)\b

# Windows' exception dispatch.
skip ^(KiUserExceptionDispatcher|RtlRaiseException|RaiseException|_CxxThrowException|RtlDispatchException|RtlUnwind|RtlUnwindEx|RtlpExecuteHandlerForException|ExecuteHandler2|__C_specific_handler|_except_handler[234]|__CxxFrameHandler[234]?|UnhandledExceptionFilter)\b

# The allocators: a crash inside them is the caller's heap use.
skip ^(malloc|free|calloc|realloc|cfree|aligned_alloc|posix_memalign|memalign|_int_malloc|_int_free|_int_realloc|_int_memalign|malloc_consolidate|malloc_printerr|unlink_chunk|tcache_get|tcache_put|__libc_malloc|__libc_free|__libc_calloc|__libc_realloc|__GI___libc_malloc|__GI___libc_free|__GI___libc_realloc)\b
skip ^(_malloc_base|_free_base|_realloc_base|_calloc_base|_aligned_malloc|_aligned_free|_msize|HeapAlloc|HeapFree|HeapReAlloc|HeapSize|RtlAllocateHeap|RtlFreeHeap|RtlReAllocateHeap|RtlpAllocateHeap|RtlpFreeHeap|RtlpLowFragHeapAllocFromContext|RtlpLowFragHeapFree|LocalAlloc|LocalFree|GlobalAlloc|GlobalFree)\b
skip ^operator (new|delete)(\[\])?\(

# The C runtime's memory and string functions (every CPU's variant): the
# function that handed them the bad pointer names the crash.
skip ^_*(memcpy|memmove|memset|memcmp|memchr|memrchr|mempcpy|bcmp|strlen|strnlen|strcmp|strncmp|strcpy|strncpy|stpcpy|strcat|strncat|strchr|strrchr|strstr|strdup|wcslen|wcscmp|wcscpy|wcsncpy|wmemcpy|wmemset)(_\w+)?\b

# Thread and process start: below every frame that says anything.
skip ^(_start|__libc_start_main|__libc_start_call_main|__libc_start_main_impl|start_thread|clone|clone3|mainCRTStartup|WinMainCRTStartup|__tmainCRTStartup|_initterm|BaseThreadInitThunk|RtlUserThreadStart|__RtlUserThreadStart|_RtlUserThreadStart|_beginthreadex|_threadstartex)\b

# System libraries without symbols: their offsets change with every update
# of the player's system, so they would split one bug into many groups.
skip (?i)^(ntdll|kernel32|kernelbase|user32|msvcrt|ucrtbase|vcruntime140|msvcp140|libc\.so|libm\.so|libstdc\+\+\.so|libgcc_s\.so|ld-linux[^+]*|linux-gate\.so|linux-vdso\.so)[^+]*\+0x

# Too generic alone: the standard library's checks and throws, and the
# containers' accessors; the caller is added.
prefix ^std::(__throw_\w+|__glibcxx_assert_fail|__replacement_assert)\b
prefix ^std::(__cxx11::)?(basic_string|vector|deque|list|map|set|unordered_map|unordered_set|array|unique_ptr|shared_ptr|__shared_ptr|function)<.*>::(at|operator\[\]|operator->|operator\*|operator\(\)|front|back|_M_\w+)\(
)";

constexpr const char *WORD_SKIP = "skip";
constexpr const char *WORD_PREFIX = "prefix";
constexpr const char *WORD_FRAMES = "frames";

std::string hex_sha256(const std::string &text, size_t digits)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n && s.size() < digits; i++) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    s.resize(digits);
    return s;
}

RE2::Options pattern_options()
{
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

/* A set of patterns matched in one pass; an empty set matches nothing. */
class pattern_set {
public:
    pattern_set() : set_(pattern_options(), RE2::UNANCHORED) {}
    bool add(const std::string &pattern, std::string *why)
    {
        if (set_.Add(pattern, why) < 0) return false;
        count_++;
        return true;
    }
    bool compile() { return count_ == 0 || set_.Compile(); }
    bool match(const std::string &text) const { return count_ > 0 && set_.Match(text, nullptr); }
    size_t count() const { return count_; }

private:
    RE2::Set set_;
    size_t count_ = 0;
};

} // namespace

struct cgroup_rules::impl {
    pattern_set skip, prefix;
    uint32_t frames = CGROUP_FRAMES_DEFAULT;
    std::string version;
};

cgroup_rules::cgroup_rules(std::unique_ptr<impl> p) : p_(std::move(p)) {}
cgroup_rules::~cgroup_rules() = default;

const char *cgroup_rules::default_text() { return DEFAULT_RULES; }

std::unique_ptr<cgroup_rules> cgroup_rules::defaults()
{
    std::string why;
    std::unique_ptr<cgroup_rules> r = parse(DEFAULT_RULES, &why);
    /* The built-in text is tested to parse; failing here is a build fault. */
    if (!r) throw std::logic_error("the built-in grouping rules do not parse: " + why);
    return r;
}

std::unique_ptr<cgroup_rules> cgroup_rules::parse(const std::string &text, std::string *why)
{
    if (text.size() > CGROUP_RULES_BYTES_MAX) {
        *why = "the rules are larger than " + std::to_string(CGROUP_RULES_BYTES_MAX) + " bytes";
        return nullptr;
    }
    auto p = std::make_unique<impl>();
    bool frames_given = false;
    size_t line_no = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line_no++;
        auto fail = [&](const std::string &reason) {
            *why = "line " + std::to_string(line_no) + ": " + reason;
            return nullptr;
        };
        if (line.find('\0') != std::string::npos) return fail("holds a NUL byte");
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const size_t word_end = line.find_first_of(" \t", first);
        const std::string word = line.substr(first, word_end == std::string::npos ? std::string::npos : word_end - first);
        const size_t arg_at = word_end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", word_end);
        const std::string arg = arg_at == std::string::npos ? "" : line.substr(arg_at);
        if (word == WORD_FRAMES) {
            if (frames_given) return fail("frames is given twice");
            if (arg.empty() || arg.size() > 2 || arg.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(arg) < 1 || std::stoul(arg) > CGROUP_FRAMES_MAX)
                return fail("frames must be a number from 1 to " + std::to_string(CGROUP_FRAMES_MAX));
            p->frames = (uint32_t)std::stoul(arg);
            frames_given = true;
            continue;
        }
        if (word != WORD_SKIP && word != WORD_PREFIX)
            return fail("unknown rule \"" + word.substr(0, 32) + "\" (skip, prefix, frames or # for a comment)");
        if (arg.empty()) return fail(word + " needs a pattern");
        if (arg.size() > CGROUP_PATTERN_MAX)
            return fail("the pattern is longer than " + std::to_string(CGROUP_PATTERN_MAX) + " bytes");
        if (p->skip.count() + p->prefix.count() >= CGROUP_RULES_MAX)
            return fail("more than " + std::to_string(CGROUP_RULES_MAX) + " rules");
        std::string re_why;
        if (!(word == WORD_SKIP ? p->skip : p->prefix).add(arg, &re_why)) return fail("bad pattern: " + re_why);
    }
    if (!p->skip.compile() || !p->prefix.compile()) {
        *why = "the patterns are too large to compile together";
        return nullptr;
    }
    p->version = hex_sha256(text, CGROUP_ID_DIGITS);
    return std::unique_ptr<cgroup_rules>(new cgroup_rules(std::move(p)));
}

std::unique_ptr<cgroup_rules> cgroup_rules::load(const std::string &path, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot be read";
        return nullptr;
    }
    /* One byte past the limit is enough to refuse an oversized file. */
    std::string text(CGROUP_RULES_BYTES_MAX + 1, '\0');
    in.read(text.data(), (std::streamsize)text.size());
    if (in.bad()) {
        *why = "cannot be read";
        return nullptr;
    }
    text.resize((size_t)in.gcount());
    return parse(text, why);
}

const std::string &cgroup_rules::version() const { return p_->version; }

uint32_t cgroup_rules::frames() const { return p_->frames; }

std::string cgroup_rules::frame_text(const cgroup_frame &f)
{
    if (!f.function.empty()) return f.function;
    return (f.module.empty() ? std::string("?") : f.module) + "+" + reportjson_hex32(f.offset);
}

std::string cgroup_rules::key(const std::vector<cgroup_frame> &frames, const std::string &signature,
                              bool *settled) const
{
    bool symbolised = false, named = true;
    for (const cgroup_frame &f : frames) symbolised = symbolised || !f.function.empty();
    std::string key;
    uint32_t taken = 0;
    for (size_t i = 0; symbolised && i < frames.size(); i++) {
        const cgroup_frame &f = frames[i];
        named = named && !f.function.empty();
        const std::string t = frame_text(f);
        if (p_->skip.match(t)) continue;
        if (taken > 0 && key.size() + strlen(CGROUP_SEPARATOR) + t.size() > CGROUP_KEY_MAX) break;
        if (taken > 0) key += CGROUP_SEPARATOR;
        key += t;
        if (++taken >= p_->frames || !p_->prefix.match(t)) break;
    }
    if (settled) *settled = frames.empty() || (symbolised && named);
    return taken ? key : signature;
}

std::string cgroup_id(const std::string &key) { return hex_sha256(key, CGROUP_ID_DIGITS); }

std::vector<cgroup_frame> cgroup_frames_of(const nlohmann::json &record)
{
    std::vector<cgroup_frame> out;
    if (!record.is_object()) return out;
    auto frames = record.find("frames");
    if (frames == record.end() || !frames->is_array()) return out;
    for (const nlohmann::json &j : *frames) {
        cgroup_frame f;
        if (j.is_object()) {
            auto m = j.find("module");
            if (m != j.end() && m->is_string()) f.module = m->get<std::string>();
            auto o = j.find("offset");
            if (o != j.end() && o->is_string()) reportjson_read_hex32(o->get<std::string>(), &f.offset);
            auto fn = j.find("function");
            if (fn != j.end() && fn->is_string()) f.function = fn->get<std::string>();
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<cgroup_frame> cgroup_frames_of(const cdecode_report &report, const csyms *syms)
{
    const crashrec &r = report.rec;
    std::vector<cgroup_frame> out(r.frame_count);
    for (uint32_t i = 0; i < r.frame_count; i++) {
        cgroup_frame &f = out[i];
        f.offset = r.frames[i].offset;
        const uint32_t m = r.frames[i].module;
        if (m < 1 || m > r.module_count || !r.modules[m - 1].name) continue;
        f.module = r.modules[m - 1].name;
        /* Groups follow the code the crash lies in: the innermost inlined call. */
        if (syms)
            if (std::optional<csyms_frame> s = syms->lookup(f.module, r.modules[m - 1].stamp, f.offset))
                f.function = s->innermost_function();
    }
    return out;
}
