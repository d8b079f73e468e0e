/* cmemory.cpp - the quiet-time trim of the heap (cmemory.h). */
#include "collector/cmemory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

#define CMEMORY_IDLE_CHECK_MS 60000 /* a sleeping trimmer looks at its stop at least this often */

/* Shared by cmemory_worked and the one running Trimmer; static, so that a
 * worker never touches a Trimmer that is being destroyed. */
std::atomic<uint64_t> g_work{0};
std::atomic<bool> g_sleeping{false}; /* the trimmer waits for work and must be woken */
std::atomic<bool> g_running{false};  /* a Trimmer's thread exists */
std::mutex g_mu;
std::condition_variable g_cv;

} // namespace

void cmemory_tune()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, (int)CMEMORY_OWN_PAGES_AT);
    mallopt(M_TRIM_THRESHOLD, (int)CMEMORY_TRIM_AT);
#endif
}

void cmemory_worked()
{
    g_work.fetch_add(1);
    if (g_sleeping.load()) {
        { std::lock_guard<std::mutex> g(g_mu); }
        g_cv.notify_all();
    }
}

struct Trimmer::Impl {
    std::chrono::milliseconds quiet;
    std::atomic<uint64_t> trims{0};
    bool stop = false; /* under g_mu */
    bool owner = false;
    std::function<void()> shed; /* under g_mu */
    std::thread thread;

    void run()
    {
        uint64_t seen = g_work.load();
        std::unique_lock<std::mutex> lk(g_mu);
        while (!stop) {
            /* Work first: after a trim nothing is trimmed again until some
             * work has been done. */
            g_sleeping.store(true);
            while (!stop && g_work.load() == seen)
                g_cv.wait_for(lk, std::chrono::milliseconds(CMEMORY_IDLE_CHECK_MS));
            g_sleeping.store(false);
            /* Then a whole quiet spell with no work in it. */
            for (;;) {
                seen = g_work.load();
                if (g_cv.wait_for(lk, quiet, [this] { return stop; })) break;
                if (g_work.load() == seen) break;
            }
            if (stop) break;
            const std::function<void()> f = shed;
            lk.unlock();
            if (f) f();
#ifdef __GLIBC__
            malloc_trim(0);
#endif
            trims++;
            lk.lock();
        }
    }
};

Trimmer::Trimmer(int quiet_ms) : impl_(new Impl)
{
    impl_->quiet = std::chrono::milliseconds(quiet_ms > 0 ? quiet_ms : 1);
    if (g_running.exchange(true)) return;
    impl_->owner = true;
    try {
        impl_->thread = std::thread([this] { impl_->run(); });
    } catch (const std::system_error &) {
        g_running = false;
        impl_->owner = false;
    }
}

Trimmer::~Trimmer()
{
    if (impl_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            impl_->stop = true;
        }
        g_cv.notify_all();
        impl_->thread.join();
    }
    if (impl_->owner) g_running = false;
}

bool Trimmer::started() const { return impl_->thread.joinable(); }

uint64_t Trimmer::trims() const { return impl_->trims.load(); }

void Trimmer::on_quiet(std::function<void()> shed)
{
    std::lock_guard<std::mutex> g(g_mu);
    impl_->shed = std::move(shed);
}
