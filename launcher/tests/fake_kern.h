/* fake_kern.h - a scripted kernel layer and clock for the launcher tests:
 * the environment flag and the diagnostic's variable, the single-instance lock and a clock that only
 * moves when the run sleeps. */
#ifndef LAUNCHER_TESTS_FAKE_KERN_H
#define LAUNCHER_TESTS_FAKE_KERN_H

#include <stdint.h>

#include <string>

struct fake_kern_state {
    /* GetEnvironmentVariableA */
    bool env_set = true;
    std::string env_value = "Y";
    /* When the value does not fit, write "Y" into the buffer anyway, so a
     * gate that ignored the returned length would be caught. */
    bool env_scribble = false;
    int env_calls = 0;
    std::string env_name;
    uint32_t env_size = 0;
    /* The diagnostic's variable, asked for apart from the flag (and not
     * counted in env_calls): set when not empty. */
    std::string debug_value;
    int debug_calls = 0;

    /* CreateMutexA / GetLastError / CloseHandle */
    void *mutex_handle = (void *)(intptr_t)0x5150;
    uint32_t mutex_error = 0;
    int mutex_calls = 0;
    std::string mutex_name;
    int close_calls = 0;
    void *closed_handle = nullptr;

    /* Sleep and the clock: each sleep advances the clock by its length. */
    int32_t now = 0;
    int sleeps = 0;
};

extern fake_kern_state fake_kern;

/* Resets the state and installs the fake table and clock source. */
void fake_kern_install(void);
/* Restores the platform's table and the real clock. */
void fake_kern_remove(void);

#endif
