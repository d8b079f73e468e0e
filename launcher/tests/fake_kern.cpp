/* fake_kern.cpp - the scripted kernel layer and clock of the launcher
 * tests (see fake_kern.h). */
#include "launcher/tests/fake_kern.h"

#include <string.h>

#include "launcher/launch.h"
#include "util/clock.h"
#include "util/kern.h"

fake_kern_state fake_kern;
static kern_ops fake_kern_ops;

static uint32_t fk_get_env(const char *name, char *buf, uint32_t size)
{
    if (name && strcmp(name, LAUNCH_DEBUG_ENV_NAME) == 0) {
        fake_kern.debug_calls++;
        const std::string &v = fake_kern.debug_value;
        if (v.empty()) return 0;
        if (v.size() + 1 > size) return (uint32_t)v.size() + 1;
        memcpy(buf, v.c_str(), v.size() + 1);
        return (uint32_t)v.size();
    }
    fake_kern.env_calls++;
    fake_kern.env_name = name ? name : "";
    fake_kern.env_size = size;
    if (!fake_kern.env_set || fake_kern.env_value.empty()) return 0;
    uint32_t len = (uint32_t)fake_kern.env_value.size();
    if (len + 1 > size) {
        if (fake_kern.env_scribble && size >= 2) memcpy(buf, "Y", 2);
        return len + 1;
    }
    memcpy(buf, fake_kern.env_value.c_str(), len + 1);
    return len;
}

static void *fk_create_mutex(const char *name)
{
    fake_kern.mutex_calls++;
    fake_kern.mutex_name = name ? name : "";
    return fake_kern.mutex_handle;
}

static uint32_t fk_last_error(void) { return fake_kern.mutex_error; }

static void fk_close_handle(void *h)
{
    fake_kern.close_calls++;
    fake_kern.closed_handle = h;
}

static void fk_sleep(uint32_t ms)
{
    fake_kern.sleeps++;
    fake_kern.now = clock_add(fake_kern.now, (int32_t)ms);
}

static int32_t fk_clock(void) { return fake_kern.now; }

void fake_kern_install(void)
{
    fake_kern = fake_kern_state();
    fake_kern_ops = kern_platform;
    fake_kern_ops.get_env = fk_get_env;
    fake_kern_ops.create_mutex = fk_create_mutex;
    fake_kern_ops.get_last_error = fk_last_error;
    fake_kern_ops.close_handle = fk_close_handle;
    fake_kern_ops.sleep = fk_sleep;
    kern_install(&fake_kern_ops);
    clock_set_source(fk_clock);
}

void fake_kern_remove(void)
{
    kern_install(nullptr);
    clock_set_source(nullptr);
}
