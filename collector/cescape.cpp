/* cescape.cpp - HTML, CSV and URL escaping of untrusted text. */
#include "collector/cescape.h"

std::string cescape_html(const std::string &s)
{
    std::string o;
    o.reserve(s.size() + s.size() / 8);
    // Read as unsigned, so bytes from 0x80 up do not compare as below 0x20 and UTF-8 text passes
    // unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default:
            // Carriage return is replaced too; only tab and newline are let through.
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                o += "&#xFFFD;";
            else
                o += (char)c;
        }
    }
    return o;
}

std::string cescape_csv(const std::string &s)
{
    std::string o = "\"";
    // The first character stays after the apostrophe: =1+2 is written as "'=1+2".
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
        o += '\'';
    for (char c : s) {
        // A quote is written twice: a"b becomes "a""b".
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

std::string cescape_url(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            o += (char)c;
        } else {
            // Works byte by byte, high half first: a space becomes %20, and a two-byte UTF-8
            // character becomes two escapes.
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}
