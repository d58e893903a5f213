/*
 * Reads process facts from /proc without allocating, into buffers the caller owns. read_proc fills
 * a span and returns the part that was read. stat_field and stat_started parse that text, and
 * next_arg walks a cmdline. Each returned view points into the caller's buffer.
 */
#include "process.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "fs.h"

std::string_view read_proc(pid_t pid, const char *name, std::span<char> buf) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    // A pid of zero or below opens nothing, so the result is empty.
    const unique_fd fd = pid > 0 ? open_plain(path) : unique_fd();
    const ssize_t n = fd.valid() ? read_full(fd.get(), buf.data(), buf.size()) : -1;
    return {buf.data(), n > 0 ? static_cast<size_t>(n) : 0};
}

std::string_view stat_field(std::string_view stat, size_t index) {
    // The last ')' is used because the command name may itself hold ')': in "7 (a) b) S 1", field
    // 0 is "S" and field 1 is "1".
    const size_t close = stat.rfind(')');
    if (close == stat.npos) return {};
    stat.remove_prefix(close + 1);
    for (size_t i = 0;; ++i) {
        const size_t begin = stat.find_first_not_of(" \n");
        if (begin == stat.npos) return {};
        stat.remove_prefix(begin);
        // When no blank follows, the end is clamped to the text's size, so the last field is taken
        // whole.
        const size_t end = std::min(stat.find_first_of(" \n"), stat.size());
        if (i == index) return stat.substr(0, end);
        stat.remove_prefix(end);
    }
}

long long stat_started(std::string_view stat) {
    const std::string_view start = stat_field(stat, 19);
    long long ticks = 0;
    if (std::from_chars(start.data(), start.data() + start.size(), ticks).ec != std::errc() || ticks < 0) return -1;
    // 250000 ticks at 100 per second gives 2500 seconds.
    return ticks / sysconf(_SC_CLK_TCK);
}

long long started_on_boot_clock(pid_t pid) {
    char buf[1024];  // some 52 numbers after a command name of at most 64 bytes
    return stat_started(read_proc(pid, "stat", buf));
}

bool cwd_is(pid_t pid, const struct stat &dir) {
    struct stat cwd {};
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(pid));
    return stat(link, &cwd) == 0 && cwd.st_dev == dir.st_dev && cwd.st_ino == dir.st_ino;
}

bool proc_numbers_ours() {
    char self[32] = "";
    return readlink("/proc/self", self, sizeof self - 1) > 0 && atoi(self) == getpid();
}

std::string_view next_arg(std::string_view &cmdline) {
    const size_t end = std::min(cmdline.find('\0'), cmdline.size());
    const std::string_view arg = cmdline.substr(0, end);
    // With no trailing NUL, the rest is emptied: "a\0b" yields "a", then "b", then "".
    cmdline.remove_prefix(std::min(end + 1, cmdline.size()));
    return arg;
}
