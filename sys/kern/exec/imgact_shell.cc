// The "#!" activator: an interpreter script runs its interpreter with the words of its first
// line, the script's path, then the caller's arguments after the first.
#include "kern/errno.h"
#include "kern/exec/imgact.h"
#include "kern/systm.h"

namespace rk {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Adds each word of [p, end) to the string area.
[[nodiscard]] int add_words(image_params* imgp, const char* p, const char* end) {
    char word[MAXSHELLCMDLEN];
    while (p < end) {
        while (p < end && is_blank(*p)) p++;
        size_t n = 0;
        while (p + n < end && !is_blank(p[n])) n++;
        if (n == 0) break;
        memcpy(word, p, n);
        word[n] = '\0';
        if (int error = exec_add_string(imgp, word, UIO_SYSSPACE)) return error;
        imgp->argc++;
        p += n;
    }
    return 0;
}

}  // namespace

int exec_shell_imgact(image_params* imgp) {
    const char* h = imgp->image_header;
    if (h[0] != '#' || h[1] != '!') return -1;
    if (imgp->interpreted) return ENOEXEC;  // no nested interpreters
    imgp->interpreted = 1;
    // The line ends at a newline or a comment, within the first MAXSHELLCMDLEN bytes.
    const char* end = h + 2;
    while (end < h + MAXSHELLCMDLEN && *end != '\n' && *end != '#') end++;
    if (end >= h + MAXSHELLCMDLEN) return ENOEXEC;
    const char* name = h + 2;
    while (name < end && is_blank(*name)) name++;
    size_t n = 0;
    while (name + n < end && !is_blank(name[n]) && name[n] != '\0') n++;
    if (n == 0) return ENOEXEC;
    memcpy(imgp->interpreter_name, name, n);
    imgp->interpreter_name[n] = '\0';
    if (int error = add_words(imgp, name, end)) return error;
    imgp->argv0 = imgp->fname;
    return 0;
}

}  // namespace rk
