// Tests of the consent dialog's template: "SENDBOX" is read back out of a
// module's resources and its records are parsed byte by byte, so that what
// the dialog manager will build is checked field by field, defaults of the
// resource compiler included. The test's own copy is always checked; the
// program's when SENDBOX_PROGRAM names it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <windows.h>

#include "launcher/sendbox.h"

namespace {

// Style bits, spelt out so that the expectations do not lean on the
// headers the template was compiled with.
const uint32_t K_WS_POPUP = 0x80000000u, K_WS_CHILD = 0x40000000u, K_WS_VISIBLE = 0x10000000u,
               K_WS_CAPTION = 0x00C00000u, K_WS_BORDER = 0x00800000u,
               K_WS_SYSMENU = 0x00080000u, K_WS_GROUP = 0x00020000u,
               K_WS_TABSTOP = 0x00010000u, K_DS_SETFONT = 0x40u;
const uint32_t K_SS_LEFT = 0, K_SS_CENTER = 1, K_ES_LEFT = 0, K_BS_PUSHBUTTON = 0,
               K_BS_DEFPUSHBUTTON = 1;
const uint16_t K_BUTTON = 0x80, K_EDIT = 0x81, K_STATIC = 0x82;

// One name-or-ordinal field of a template.
struct NameOrd {
    bool ordinal = false;
    uint16_t ord = 0;
    std::u16string text;
};

struct Item {
    uint32_t style = 0, exstyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    uint16_t id = 0;
    NameOrd cls, title;
    uint16_t extra = 0;
};

struct Template {
    uint32_t style = 0, exstyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    NameOrd menu, cls;
    std::u16string caption;
    std::vector<Item> items;
};

// A bounds-checked reader over the resource's bytes.
struct Reader {
    const uint8_t *p;
    size_t size, pos = 0;
    bool ok = true;

    bool need(size_t n)
    {
        if (!ok || n > size - pos) ok = false;
        return ok;
    }
    uint16_t word()
    {
        if (!need(2)) return 0;
        uint16_t v = (uint16_t)(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint32_t dword()
    {
        uint32_t lo = word();
        return lo | (uint32_t)word() << 16;
    }
    std::u16string string()
    {
        std::u16string s;
        for (;;) {
            uint16_t c = word();
            if (!ok || c == 0) return s;
            s.push_back((char16_t)c);
        }
    }
    NameOrd name_or_ord()
    {
        NameOrd n;
        if (!need(2)) return n;
        uint16_t first = (uint16_t)(p[pos] | p[pos + 1] << 8);
        if (first == 0xFFFF) {
            pos += 2;
            n.ordinal = true;
            n.ord = word();
        } else {
            n.text = string();
        }
        return n;
    }
    void align4()
    {
        size_t pad = (4 - pos % 4) % 4;
        if (need(pad)) pos += pad;
    }
};

// Parses a DIALOG (not DIALOGEX) template; false on any overrun.
bool parse_template(const uint8_t *data, size_t size, Template *t, std::string *why)
{
    Reader r{data, size};
    if (size >= 4 && data[0] == 1 && data[1] == 0 && data[2] == 0xFF && data[3] == 0xFF) {
        *why = "an extended (DIALOGEX) template";
        return false;
    }
    t->style = r.dword();
    t->exstyle = r.dword();
    uint16_t count = r.word();
    t->x = (int16_t)r.word();
    t->y = (int16_t)r.word();
    t->cx = (int16_t)r.word();
    t->cy = (int16_t)r.word();
    t->menu = r.name_or_ord();
    t->cls = r.name_or_ord();
    t->caption = r.string();
    if (t->style & K_DS_SETFONT) {
        r.word();
        r.string();
    }
    for (uint16_t i = 0; i < count && r.ok; i++) {
        r.align4();
        Item it;
        it.style = r.dword();
        it.exstyle = r.dword();
        it.x = (int16_t)r.word();
        it.y = (int16_t)r.word();
        it.cx = (int16_t)r.word();
        it.cy = (int16_t)r.word();
        it.id = r.word();
        it.cls = r.name_or_ord();
        it.title = r.name_or_ord();
        it.extra = r.word();
        if (it.extra && r.need(it.extra)) r.pos += it.extra;
        t->items.push_back(it);
    }
    if (!r.ok) *why = "the template ends inside a record";
    return r.ok;
}

std::u16string u16(const char *s)
{
    std::u16string out;
    while (*s) out.push_back((char16_t)(unsigned char)*s++);
    return out;
}

std::string narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? (char)c : '?');
    return out;
}

struct ExpectedItem {
    uint16_t cls;
    uint16_t id;
    const char *text;
    uint32_t style;
    int16_t x, y, cx, cy;
};

const uint32_t CV = K_WS_CHILD | K_WS_VISIBLE;
const ExpectedItem expected_items[] = {
    {K_STATIC, 0xFFFF, "Your game terminated abruptly.\nReport problem to Morvendale?",
     CV | K_WS_GROUP | K_SS_CENTER, 0, 0, 216, 24},
    {K_STATIC, 0xFFFF, "CRC:", CV | K_WS_GROUP | K_SS_LEFT, 8, 24, 36, 8},
    {K_STATIC, SENDBOX_ID_SIGNATURE, "", CV | K_WS_GROUP | K_SS_LEFT, 36, 24, 216, 8},
    {K_STATIC, 0xFFFF, "Comments:", CV | K_WS_GROUP | K_SS_LEFT, 8, 32, 216, 8},
    {K_EDIT, SENDBOX_ID_COMMENT, "", CV | K_WS_BORDER | K_WS_TABSTOP | K_ES_LEFT, 8, 44, 200, 12},
    {K_BUTTON, 1, "OK", CV | K_WS_GROUP | K_WS_TABSTOP | K_BS_DEFPUSHBUTTON, 58, 60, 40, 14},
    {K_BUTTON, 2, "Cancel", CV | K_WS_GROUP | K_WS_TABSTOP | K_BS_PUSHBUTTON, 118, 60, 40, 14},
};

BOOL CALLBACK collect_language(HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR param)
{
    ((std::vector<WORD> *)param)->push_back(lang);
    return TRUE;
}

// Checks the whole template in one module.
void check_module(HMODULE module)
{
    ASSERT_NE(module, nullptr);

    // Only the English (United States) template, found under the name the
    // program asks for as well.
    std::vector<WORD> langs;
    EnumResourceLanguagesA(module, (LPCSTR)RT_DIALOG, "SENDBOX", collect_language,
                           (LONG_PTR)&langs);
    ASSERT_EQ(langs.size(), 1u);
    EXPECT_EQ(langs[0], 1033);
    EXPECT_NE(FindResourceA(module, "Sendbox", (LPCSTR)RT_DIALOG), nullptr);

    HRSRC res = FindResourceExA(module, (LPCSTR)RT_DIALOG, "SENDBOX",
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(res, nullptr);
    HGLOBAL handle = LoadResource(module, res);
    ASSERT_NE(handle, nullptr);
    const uint8_t *data = (const uint8_t *)LockResource(handle);
    ASSERT_NE(data, nullptr);
    size_t size = SizeofResource(module, res);

    Template t;
    std::string why;
    ASSERT_TRUE(parse_template(data, size, &t, &why)) << why;

    EXPECT_EQ(t.style, K_WS_POPUP | K_WS_VISIBLE | K_WS_CAPTION | K_WS_SYSMENU);
    EXPECT_EQ(t.style & K_DS_SETFONT, 0u);
    EXPECT_EQ(t.exstyle, 0u);
    EXPECT_EQ(t.x, 20);
    EXPECT_EQ(t.y, 20);
    EXPECT_EQ(t.cx, 216);
    EXPECT_EQ(t.cy, 76);
    EXPECT_FALSE(t.menu.ordinal);
    EXPECT_TRUE(t.menu.text.empty()) << "a menu";
    EXPECT_FALSE(t.cls.ordinal);
    EXPECT_TRUE(t.cls.text.empty()) << "a class other than the standard dialog's";
    EXPECT_EQ(narrow(t.caption), "Abnormal Termination");

    ASSERT_EQ(t.items.size(), sizeof expected_items / sizeof expected_items[0]);
    for (size_t i = 0; i < t.items.size(); i++) {
        const Item &it = t.items[i];
        const ExpectedItem &e = expected_items[i];
        SCOPED_TRACE("control " + std::to_string(i + 1));
        EXPECT_TRUE(it.cls.ordinal);
        EXPECT_EQ(it.cls.ord, e.cls);
        EXPECT_EQ(it.id, e.id);
        EXPECT_FALSE(it.title.ordinal);
        EXPECT_EQ(it.title.text, u16(e.text)) << narrow(it.title.text);
        EXPECT_EQ(it.style, e.style) << std::hex << it.style;
        EXPECT_EQ(it.exstyle, 0u);
        EXPECT_EQ(it.x, e.x);
        EXPECT_EQ(it.y, e.y);
        EXPECT_EQ(it.cx, e.cx);
        EXPECT_EQ(it.cy, e.cy);
        EXPECT_EQ(it.extra, 0);
    }

    // The two lines of the first label are joined by one line feed alone.
    const std::u16string &first = t.items[0].title.text;
    size_t feeds = 0, returns = 0;
    for (char16_t c : first) {
        feeds += c == 0x0A;
        returns += c == 0x0D;
    }
    EXPECT_EQ(feeds, 1u);
    EXPECT_EQ(returns, 0u);
}

TEST(SendboxTemplate, TheTestsOwnCopyMatchesTheLayout)
{
    check_module(GetModuleHandleA(NULL));
}

TEST(SendboxTemplate, TheProgramCarriesTheSameTemplate)
{
    const char *path = getenv("SENDBOX_PROGRAM");
    if (!path || !*path) GTEST_SKIP() << "SENDBOX_PROGRAM not set";
    HMODULE module = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << path << " error " << GetLastError();
    check_module(module);
    FreeLibrary(module);
}

// The parser itself must refuse templates that end inside a record.
TEST(SendboxTemplate, TruncatedTemplatesAreRefused)
{
    HMODULE module = GetModuleHandleA(NULL);
    HRSRC res = FindResourceA(module, "SENDBOX", (LPCSTR)RT_DIALOG);
    ASSERT_NE(res, nullptr);
    const uint8_t *data = (const uint8_t *)LockResource(LoadResource(module, res));
    size_t size = SizeofResource(module, res);
    ASSERT_GT(size, 40u);
    for (size_t cut : {size_t(0), size_t(3), size_t(17), size / 2, size - 2}) {
        Template t;
        std::string why;
        EXPECT_FALSE(parse_template(data, cut, &t, &why)) << cut;
    }
}

} // namespace
