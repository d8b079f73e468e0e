/* syminline.c - a program whose calls the compiler inlines two deep, for
 * the symbol tests to follow down to their source lines. Built without
 * FIXTURE_FLAT the two helpers are always inlined; with it they stay
 * functions of their own. */
#ifdef FIXTURE_FLAT
#define FIXTURE_INLINE static __attribute__((noinline))
#else
#define FIXTURE_INLINE static inline __attribute__((always_inline))
#endif

FIXTURE_INLINE int fixture_leaf(volatile int *p, int x)
{
    if (x > 1000)
        return *p;
    return x * 2 + *p;
}

FIXTURE_INLINE int fixture_mid(volatile int *p, int x)
{
    int y = fixture_leaf(p, x + 1);
    return y + 3;
}

__attribute__((noinline)) int fixture_outer(volatile int *p, int x)
{
    return fixture_mid(p, x) * 5;
}

int main(int argc, char **argv)
{
    volatile int v = argc;
    (void)argv;
    return fixture_outer(&v, argc);
}
