// benchrec.cpp - the full 512-byte record of the round-trip figures.
#include "bench/benchrec.h"

#include <string.h>

#include <string>

#include "util/heap.h"

void bench_full_record(recbuf *out)
{
    crashrec r;
    memset(&r, 0, sizeof r);
    r.code = CRASHREC_CODE_ACCESS;
    r.word1 = 0x00401000;
    r.word2 = 0x0012FF80;
    r.str_flag = 1;
    r.str1 = heap_strdup("Access violation");
    r.str2 = heap_strdup("reading 0x00000010");
    r.frame_count = 24;
    r.frames = (crashrec_frame *)heap_calloc(r.frame_count, sizeof(crashrec_frame));
    for (uint32_t i = 0; i < r.frame_count; i++) {
        r.frames[i].module = 1 + i % 3;
        r.frames[i].offset = 0x1000 + 0x40 * i;
    }
    const char *names[] = {"game.exe", "render.dll", "kernel32.dll"};
    r.module_count = 3;
    r.modules = (crashrec_module *)heap_calloc(3, sizeof(crashrec_module));
    for (uint32_t i = 0; i < 3; i++) {
        r.modules[i].stamp = 0x5F000000 + i;
        r.modules[i].name = heap_strdup(names[i]);
    }
    r.str3 = heap_strdup("build 1.0.3");
    r.quad_present = 1;
    r.quad[0] = 1;
    r.quad[1] = 2;
    r.item_count = 4;
    r.items = (crashrec_item *)heap_calloc(4, sizeof(crashrec_item));
    r.items[0].type = ITEM_BYTE;
    r.items[0].data = heap_calloc(1, 1);
    r.items[1].type = ITEM_WORDS;
    r.items[1].data = heap_calloc(17, sizeof(uint32_t));
    r.items[2].type = ITEM_RAW16;
    r.items[2].data = heap_calloc(1, 16);
    r.items[3].type = ITEM_TEXT;
    r.items[3].data = heap_strdup(std::string(600, 'c').c_str()); // cut to fill
    crashrec_encode(&r, out);
    crashrec_free(&r);
}
