/* plugin.c - a shared object the capture tests load after install, to
 * crash in a module that came after the last look at the module list. */
int plugin_crash(void)
{
    int *volatile p = 0;
    return *p;
}
