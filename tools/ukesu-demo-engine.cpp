// A stand-in engine: greets the user on the inherited connection, reports what the
// service handed over (arguments, environment, identity, mask, directory, open
// descriptors) one item per line, then echoes lines until the client closes.
// The report format is described in docs/engine-interface.md.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/safe_file.h"
#include "ukesu/engine_interface.h"

extern char** environ;

namespace {

// Values are shown on one line: a backslash and every control byte are escaped.
std::string escaped(std::string_view text) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20; they pass
    // unchanged. A line feed becomes \x0A, which keeps each item on its one line.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The first valid -f=N wins. Forms such as "-f=", "-f=7x" or "-f=-1" are passed over and the
// search goes on; -1 means that none was found.
int connectionFrom(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, 3) != "-f=") continue;
        char* end = nullptr;
        const long fd = std::strtol(argv[i] + 3, &end, 10);
        if (end != argv[i] + 3 && *end == '\0' && fd >= 0 && fd <= 65535) return static_cast<int>(fd);
    }
    return -1;
}

// What "$SYSUIDP" holds, without ever showing it.
std::string describeSysuidp() {
    // The dollar sign is part of the variable's name.
    const char* value = std::getenv("$SYSUIDP");
    if (value == nullptr) return "absent";
    const std::string_view text = value;
    // A value that does not start with the marker is reported as a password, without looking at it
    // further.
    if (text.substr(0, kLaunchMarker.size()) != kLaunchMarker) return "password";
    const std::string expected = std::to_string(getpid());
    // What follows the marker must be exactly this process's ID in decimal. The comparison is by
    // text, so a leading zero or a trailing blank already gives a mismatch.
    return text.substr(kLaunchMarker.size()) == expected ? "launch-marker pid-match" : "launch-marker pid-mismatch";
}

std::string idLine(const char* tag, unsigned long real, unsigned long effective, unsigned long saved) {
    return std::string(tag) + " " + std::to_string(real) + " " + std::to_string(effective) + " " +
           std::to_string(saved) + "\n";
}

std::string openDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "FD unknown\n";
    // Listing the directory opens a descriptor of its own, which was not inherited and must stay
    // out of the report.
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." hold no digits, so strtol stops at their start and they are
        // dropped.
        if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    // The order of readdir is not defined; sorting by number keeps the report stable.
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) {
        char target[512] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminator, so its result gives the length. A target longer than 511
        // bytes is cut, and a failed call shows as "?".
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        out += "FD " + std::to_string(fd) + " " + escaped(n > 0 ? std::string_view(target, n) : "?") + "\n";
    }
    return out;
}

std::string report(int argc, char** argv) {
    const char* user = std::getenv("$SYSUID");
    std::string out = "Hello " + escaped(user != nullptr ? user : "") + ", this is the ukesud demo engine\n";
    out += "PID " + std::to_string(getpid()) + "\n";
    for (int i = 0; i < argc; ++i) out += "ARG " + std::to_string(i) + " " + escaped(argv[i]) + "\n";
    for (char** env = environ; *env != nullptr; ++env) {
        const std::string_view entry = *env;
        // An entry without '=' makes find return npos, and the whole entry is then its name. The
        // name is compared in full, so $SYSUID is still shown while the value of $SYSUIDP is
        // hidden.
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == "$SYSUIDP")
            out += "ENV $SYSUIDP=<hidden>\n";
        else
            out += "ENV " + escaped(entry) + "\n";
    }
    out += "SYSUIDP " + describeSysuidp() + "\n";

    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    out += idLine("UID", ruid, euid, suid);
    out += idLine("GID", rgid, egid, sgid);
    // The first call, with size 0, only asks for the number of groups; the second fetches them. A
    // failure returns -1, which max turns into an empty list.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    out += "GROUPS";
    for (gid_t g : groups) {
        // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::to_string(g)` as an overlapping copy.
        out += ' ';
        out += std::to_string(g);
    }
    out += "\n";

    // umask can only be read by setting it, so the second call puts the old mask straight back.
    const mode_t mask = umask(0);
    umask(mask);
    char octal[16];
    // At least four octal digits: a mask of 022 shows as 0022.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
    out += std::string("UMASK ") + octal + "\n";
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const auto limitText = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
    out += "NOFILE " + limitText(files.rlim_cur) + " " + limitText(files.rlim_max) + "\n";

    char cwd[4096];
    out += "CWD " + escaped(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
    out += openDescriptors();
    // Marks where the report stops and the echo begins.
    out += "END\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int conn = connectionFrom(argc, argv);
    if (conn < 0) {
        std::fprintf(stderr, "ukesu-demo-engine: no connection given (expected -f=N)\n");
        return 2;
    }
    // Writing to a connection the client has closed then fails with an error, which ends the
    // program with status 1 instead of a signal.
    signal(SIGPIPE, SIG_IGN);
    if (!writeAll(conn, report(argc, argv))) return 1;

    // Echo whole lines back until the client closes.
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop just as the client's close does.
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        // One read may hold several lines or part of one. With "ab\ncd" pending, "ab\n" goes back
        // and "cd" waits for its line feed.
        const size_t last = pending.rfind('\n');
        if (last == std::string::npos) continue;
        if (!writeAll(conn, std::string_view(pending).substr(0, last + 1))) return 1;
        pending.erase(0, last + 1);
    }
    // A last line that never got its line feed is still echoed.
    if (!pending.empty()) writeAll(conn, pending);
    close(conn);
    return 0;
}
