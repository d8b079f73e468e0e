/* symfixture.c - a program with functions whose names the symbol tests
 * look for. */
#include <stdio.h>

int fixture_alpha(int x) { return x * 3 + 1; }

static int fixture_beta(int x) { return fixture_alpha(x) - 2; }

int fixture_gamma(const char *s)
{
    int n = 0;
    while (s[n]) n++;
    return n + fixture_beta(n);
}

int main(int argc, char **argv)
{
    printf("%d\n", fixture_gamma(argc > 1 ? argv[1] : "x"));
    return 0;
}
