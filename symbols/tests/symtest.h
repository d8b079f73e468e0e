// symtest.h - what the symbol tests share: a symbol file owned, and the
// output of a binary tool (nm, objdump, llvm-symbolizer) to check against.
#ifndef SYMBOLS_TESTS_SYMTEST_H
#define SYMBOLS_TESTS_SYMTEST_H

#include <stdio.h>

#include <memory>
#include <string>

#include "symbols/symfile.h"

struct SymDeleter {
    void operator()(symfile *sf) const { symfile_free(sf); }
};
typedef std::unique_ptr<symfile, SymDeleter> SymPtr;

// What the shell command cmd writes to its standard output; empty when it
// cannot be started.
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

#endif
