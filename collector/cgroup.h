/* cgroup.h - crash groups: the key that puts reports of one bug together
 * across rebuilds and call paths, made from a report's frames as symbols
 * name them, under rules a studio can tune.
 *
 * The key is read from the top of the stack: frames matching a skip rule
 * are dropped; the first frame left names the group; while the frame just
 * taken matches a prefix rule (too generic to stand alone) the next frame
 * left is added, up to the rules' frame count; the parts are joined with
 * " | ". A frame is matched, and named in the key, by its function when
 * symbols cover it and as "module+0xOFFSET" when not. A report none of
 * whose frames is symbolised, or whose frames are all skipped, keeps its
 * player's signature as its key, so no report is grouped worse than by
 * signature. The offset within a function never enters the key: that is
 * what a rebuild moves.
 *
 * The rules file is text, one rule a line:
 *
 *   skip REGEX      drop frames the pattern is found in
 *   prefix REGEX    add the next frame to frames the pattern is found in
 *   frames N        at most N frames in a key (1..CGROUP_FRAMES_MAX)
 *   # ...           a comment (a whole line; a pattern may hold '#')
 *
 * Patterns are RE2 expressions (linear time, no back-references) searched
 * anywhere in the frame's text; anchor them with ^ and $ as needed. The
 * rules' version is a hash of their text, recorded with every group made
 * under them so that a change of rules is seen and regrouped.
 *
 * Errors: cgroup_rules::parse returns null with a one-line reason naming
 * the line ("line 3: ..."); the rest cannot fail other than by throwing
 * std::bad_alloc. A parsed rules object is immutable and may be used from
 * several threads at once. */
#ifndef COLLECTOR_CGROUP_H
#define COLLECTOR_CGROUP_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define CGROUP_RULES_BYTES_MAX (64u * 1024u) /* largest rules file */
#define CGROUP_RULES_MAX 512u                /* skip and prefix rules in one file */
#define CGROUP_PATTERN_MAX 1024u             /* longest pattern */
#define CGROUP_FRAMES_MAX 32u                /* largest frame count of a key */
#define CGROUP_FRAMES_DEFAULT 5u             /* the frame count when the file gives none */
#define CGROUP_KEY_MAX 4096u                 /* a key stops taking frames past this length */
#define CGROUP_ID_DIGITS 16u                 /* hexadecimal digits of a group id */
#define CGROUP_SEPARATOR " | "

/* One frame as the key builder sees it. */
struct cgroup_frame {
    std::string module;   /* the module's name; "" when the frame names none */
    uint32_t offset = 0;  /* from the module's base */
    std::string function; /* "" when no symbols cover the frame */
};

class cgroup_rules {
public:
    /* The rules in text (see the format above). Null with *why set for a
     * text over CGROUP_RULES_BYTES_MAX, a NUL byte, an unknown word, a rule
     * without a pattern, a pattern over CGROUP_PATTERN_MAX or that RE2
     * refuses, more than CGROUP_RULES_MAX rules, a frame count out of
     * range or given twice. Throws only std::bad_alloc. */
    static std::unique_ptr<cgroup_rules> parse(const std::string &text, std::string *why);

    /* The rules in the file at path: null with *why set when it cannot be
     * read or as parse refuses it. */
    static std::unique_ptr<cgroup_rules> load(const std::string &path, std::string *why);

    /* The built-in rules, for both targets' runtimes, system libraries and
     * the capture library; their text is default_text(). */
    static std::unique_ptr<cgroup_rules> defaults();
    static const char *default_text();

    ~cgroup_rules();
    cgroup_rules(const cgroup_rules &) = delete;
    cgroup_rules &operator=(const cgroup_rules &) = delete;

    /* A short hexadecimal hash of the rules' text: equal texts, equal
     * versions. */
    const std::string &version() const;

    /* The largest count of frames in a key. */
    uint32_t frames() const;

    /* The group key of a report with these frames (top first) and this
     * player's signature (as "ABCD-1234"). *settled (when given) says
     * whether symbols arriving later could change the key: false when a
     * frame the walk read had no function (the player's signature kept
     * for want of symbols included), true when every frame it read was
     * named, so that only the unsettled reports are read again when a
     * module's symbols arrive. */
    std::string key(const std::vector<cgroup_frame> &frames, const std::string &signature,
                    bool *settled = nullptr) const;

    /* How a frame reads in a key and is matched by the rules: its function,
     * or "module+0xOFFSET" ("?" for a frame that names no module). */
    static std::string frame_text(const cgroup_frame &f);

private:
    struct impl;
    explicit cgroup_rules(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

/* The group id of a key: CGROUP_ID_DIGITS lowercase hexadecimal digits of
 * its SHA-256, the same on every machine and in every release. */
std::string cgroup_id(const std::string &key);

/* The frames of a report's record as the collector's JSON writes them
 * (record["frames"]: "module", "offset" as hex, "function" when symbols
 * named it). Frames whose fields are missing or malformed count as frames
 * without a module or function, so a hand-edited file still gives a key. */
std::vector<cgroup_frame> cgroup_frames_of(const nlohmann::json &record);

/* The frames of a decoded report, named by the symbols of syms where they
 * cover them (syms may be null: no frame is named). */
struct cdecode_report;
class csyms;
std::vector<cgroup_frame> cgroup_frames_of(const cdecode_report &report, const csyms *syms);

#endif
