/* crashtool_json.cpp - reading a record object back into a crashrec. Every
 * field is checked for its type and range before it is used: the JSON may
 * have been written by hand. */
#include "tools/crashtool_json.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "report/reportjson.h"
#include "crashrec/crashmap.h"
#include "tools/crashtool_input.h"
#include "util/heap.h"

using nlohmann::json;

namespace crashtool {

namespace {

const json &need(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end()) throw failure{std::string("the record has no \"") + key + "\""};
    return *it;
}

uint32_t hex32(const json &v, const char *what)
{
    uint32_t out = 0;
    if (!v.is_string() || !reportjson_read_hex32(v.get_ref<const std::string &>(), &out))
        throw failure{std::string(what) + " must be up to 8 hexadecimal digits"};
    return out;
}

uint32_t u32(const json &v, const char *what)
{
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX)
        throw failure{std::string(what) + " must be a whole number of 32 bits"};
    return v.get<uint32_t>();
}

/* A heap copy of a text, or null for JSON null. */
char *text(const json &v, const char *what)
{
    if (v.is_null()) return nullptr;
    if (!v.is_string()) throw failure{std::string(what) + " must be a text or null"};
    const std::string &s = v.get_ref<const std::string &>();
    if (s.find('\0') != std::string::npos) throw failure{std::string(what) + " holds a NUL"};
    char *out = heap_strdup(s.c_str());
    if (!out) throw failure{"out of memory"};
    return out;
}

void *block(size_t n)
{
    void *p = heap_calloc(1, n);
    if (!p) throw failure{"out of memory"};
    return p;
}

void item_from_json(const json &it, uint32_t code, crashrec_item *out)
{
    if (!it.is_object()) throw failure{"an item must be an object"};
    out->type = u32(need(it, "type"), "an item's type");
    switch (out->type) {
    case ITEM_TEXT: out->data = text(need(it, "text"), "a text item"); break;
    case ITEM_BYTE: {
        const json &v = need(it, "value");
        if (v.is_null()) break;
        if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) throw failure{"an access kind must be 0..255"};
        uint8_t *b = (uint8_t *)block(1);
        *b = v.get<uint8_t>();
        out->data = b;
        break;
    }
    case ITEM_WORDS: {
        const json &regs = need(it, "registers");
        if (!regs.is_object()) throw failure{"registers must be an object"};
        uint32_t *w = (uint32_t *)block(CRASHMAP_REG_COUNT * sizeof(uint32_t));
        out->data = w;
        const uint32_t shown = code == CRASHREC_CODE_ACCESS ? CRASHMAP_REG_COUNT : CRASHMAP_REG_COUNT - 1;
        for (uint32_t i = 0; i < shown; i++) {
            const char *name = crashmap_reg_name(i);
            auto r = regs.find(name);
            if (r == regs.end()) throw failure{std::string("the registers have no ") + name};
            w[i] = hex32(*r, name);
        }
        break;
    }
    case ITEM_RAW16: {
        const json &v = need(it, "hex");
        if (v.is_null()) break;
        if (!v.is_string() || v.get_ref<const std::string &>().size() != 32)
            throw failure{"code bytes must be 32 hexadecimal digits"};
        uint8_t *b = (uint8_t *)block(16);
        out->data = b;
        const std::string &h = v.get_ref<const std::string &>();
        for (int i = 0; i < 16; i++) {
            const std::string byte = h.substr(2 * i, 2);
            if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw failure{"code bytes must be hexadecimal digits"};
            b[i] = (uint8_t)strtoul(byte.c_str(), nullptr, 16);
        }
        break;
    }
    default: throw failure{"an item of type " + std::to_string(out->type) + " cannot be written"};
    }
}

} // namespace

void record_from_json(const json &j, crashrec *rec)
{
    if (!j.is_object()) throw failure{"the record must be an object"};
    rec->code = hex32(need(j, "code"), "the code");
    rec->str_flag = u32(need(j, "str_flag"), "str_flag");
    const json &is_short = need(j, "short");
    if (!is_short.is_boolean()) throw failure{"\"short\" must be true or false"};
    if ((rec->code == CRASHREC_CODE_SHORT) != is_short.get<bool>())
        throw failure{"\"short\" must be true exactly for the code E0000001"};
    if (is_short.get<bool>()) {
        rec->str1 = text(need(j, "message"), "the message");
        return; /* nothing else travels in a short record */
    }
    rec->word1 = hex32(need(j, "fault_address"), "the fault address");
    rec->word2 = hex32(need(j, "access_address"), "the access address");
    rec->str1 = text(need(j, "program"), "the program");
    rec->str2 = text(need(j, "version_text"), "the version text");
    rec->str3 = text(need(j, "os"), "the operating system");
    const json &ver = need(j, "version");
    if (!ver.is_null()) {
        if (!ver.is_string() || !reportjson_read_version(ver.get_ref<const std::string &>(), rec->quad))
            throw failure{"the version must look like 1.2.3.4, each number at most 65535"};
        rec->quad_present = 1;
    }

    const json &frames = need(j, "frames"), &modules = need(j, "modules"), &items = need(j, "items");
    if (!frames.is_array() || !modules.is_array() || !items.is_array())
        throw failure{"frames, modules and items must be lists"};
    if (frames.size() > 4096 || modules.size() > 4096 || items.size() > 4096)
        throw failure{"the record has more frames, modules or items than any record can hold"};
    if (!frames.empty()) {
        rec->frames = (crashrec_frame *)block(frames.size() * sizeof *rec->frames);
        rec->frame_count = (uint32_t)frames.size();
        for (size_t i = 0; i < frames.size(); i++) {
            if (!frames[i].is_object()) throw failure{"a frame must be an object"};
            rec->frames[i].module = u32(need(frames[i], "module_index"), "a frame's module index");
            rec->frames[i].offset = hex32(need(frames[i], "offset"), "a frame's offset");
        }
    }
    if (!modules.empty()) {
        rec->modules = (crashrec_module *)block(modules.size() * sizeof *rec->modules);
        rec->module_count = (uint32_t)modules.size();
        for (size_t i = 0; i < modules.size(); i++) {
            if (!modules[i].is_object()) throw failure{"a module must be an object"};
            if (u32(need(modules[i], "index"), "a module's index") != i + 1)
                throw failure{"the modules must be listed in the order of their indexes, from 1"};
            rec->modules[i].stamp = hex32(need(modules[i], "stamp"), "a module's stamp");
            rec->modules[i].name = text(need(modules[i], "name"), "a module's name");
        }
    }
    if (!items.empty()) {
        rec->items = (crashrec_item *)block(items.size() * sizeof *rec->items);
        rec->item_count = (uint32_t)items.size();
        for (size_t i = 0; i < items.size(); i++) item_from_json(items[i], rec->code, &rec->items[i]);
    }
}

} // namespace crashtool
