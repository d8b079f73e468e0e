/* kern.cpp - dispatch of the kernel layer through the replaceable table. */
#include "util/kern.h"

static const kern_ops *kern_ops_in_use = &kern_platform;

extern "C" const kern_ops *kern_current(void) { return kern_ops_in_use; }
extern "C" void kern_install(const kern_ops *ops) { kern_ops_in_use = ops ? ops : &kern_platform; }

extern "C" const char *kern_get_command_line(void) { return kern_ops_in_use->get_command_line(); }
extern "C" uint32_t kern_get_env(const char *name, char *buf, uint32_t size)
{
    return kern_ops_in_use->get_env(name, buf, size);
}
extern "C" void *kern_create_mutex(const char *name) { return kern_ops_in_use->create_mutex(name); }
extern "C" uint32_t kern_get_last_error(void) { return kern_ops_in_use->get_last_error(); }
extern "C" void kern_close_handle(void *handle) { kern_ops_in_use->close_handle(handle); }
extern "C" void *kern_get_module_handle(void) { return kern_ops_in_use->get_module_handle(); }
extern "C" void kern_sleep(uint32_t ms) { kern_ops_in_use->sleep(ms); }
extern "C" void kern_get_system_time(kern_systime *out) { kern_ops_in_use->get_system_time(out); }
extern "C" uint32_t kern_get_tick_count(void) { return kern_ops_in_use->get_tick_count(); }
extern "C" uint32_t kern_get_temp_path(uint32_t size, char *buf)
{
    return kern_ops_in_use->get_temp_path(size, buf);
}
extern "C" int kern_lock_file(FILE *stream) { return kern_ops_in_use->lock_file(stream); }
extern "C" void kern_unlock_file(FILE *stream) { kern_ops_in_use->unlock_file(stream); }
extern "C" int kern_set_end_of_file(FILE *stream, uint32_t size)
{
    return kern_ops_in_use->set_end_of_file(stream, size);
}
