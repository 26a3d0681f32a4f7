#include "auth/pam_modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <set>

#include "auth/pam_library.h"
#include "util/text.h"
#include "util/trusted_file.h"

namespace {

constexpr std::string_view kTypes[] = {"auth", "account", "session", "password"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words of one logical line; within a word, a bracket runs to its close, blanks included.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at == line.size()) break;
        const size_t start = at;
        while (at < line.size() && !isBlank(line[at])) {
            if (line[at] == '[') {
                const size_t close = line.find(']', at);
                at = close == std::string_view::npos ? line.size() : close;
                if (at == line.size()) break;
            }
            ++at;
        }
        words.push_back(line.substr(start, at - start));
    }
    return words;
}

void readLine(std::string_view line, PamStackLines& out) {
    const std::vector<std::string_view> words = wordsOf(line);
    if (words.empty()) return;
    if (words[0] == "@include") {
        if (words.size() >= 2) out.included.emplace_back(words[1]);
        return;
    }
    if (words.size() < 3) return;
    std::string_view type = words[0];
    if (!type.empty() && type[0] == '-') type.remove_prefix(1);
    bool known = false;
    for (std::string_view each : kTypes) known = known || icmp(type, each);
    if (!known) return;
    if (icmp(words[1], "include") || icmp(words[1], "substack"))
        out.included.emplace_back(words[2]);
    else
        out.modules.emplace_back(words[2]);
}

// The directory the library takes module names from: "security" beside the library itself.
std::string moduleDirectory() {
    const PamLibrary& pam = systemPam();
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(pam.start), &where) == 0 || where.dli_fname == nullptr) return {};
    char real[PATH_MAX];
    if (::realpath(where.dli_fname, real) == nullptr) return {};
    std::string directory(real);
    const size_t slash = directory.rfind('/');
    if (slash == std::string::npos) return {};
    directory.resize(slash + 1);
    return directory + "security/";
}

}  // namespace

PamStackLines readPamStack(std::string_view text) {
    // Physical lines make up a logical one as the library assembles it: blank and
    // comment lines are passed over, a "#" ends the line, and a backslash (blanks
    // after it allowed) joins the next line to it.
    PamStackLines out;
    std::string line;
    bool open = false;  // a line is being assembled
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view piece = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const size_t first = piece.find_first_not_of(" \t");
        if (first == std::string_view::npos || piece[first] == '#') continue;
        piece.remove_prefix(first);
        const size_t hash = piece.find('#');
        if (hash != std::string_view::npos) {
            line.append(piece.substr(0, hash));
        } else {
            const size_t last = piece.find_last_not_of(" \t");
            if (piece[last] == '\\') {
                line.append(piece.substr(0, last)).push_back(' ');
                open = true;
                continue;
            }
            line.append(piece);
        }
        readLine(line, out);
        line.clear();
        open = false;
    }
    if (open) readLine(line, out);
    return out;
}

size_t mapPamModules(const std::string& service, const std::string& stackDirectory) {
    const std::string directory = moduleDirectory();
    if (directory.empty()) return 0;
    std::set<std::string> readFiles, mapped;
    // The library lowers the service's name before it reads the stack: "Sales" reads the file "sales".
    std::string stackName = service;
    for (char& c : stackName) c = foldCase(c);
    std::vector<std::string> services{stackName, "other"};
    // The library takes includes sixteen deep at most; so many files in all is far beyond any real stack.
    constexpr size_t kMostFiles = 64;
    while (!services.empty() && readFiles.size() < kMostFiles) {
        const std::string name = services.back();
        services.pop_back();
        // A service name is one name within the stack directory, nothing else.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
        const std::string file = stackDirectory + "/" + name;
        if (!readFiles.insert(file).second) continue;
        std::string text;
        const TrustedFile stack = openTrustedForRead(file, 0);
        if (!stack.fd || !readWholeFile(stack.fd.get(), text)) continue;
        PamStackLines lines = readPamStack(text);
        for (auto it = lines.included.rbegin(); it != lines.included.rend(); ++it) services.push_back(*it);
        for (const std::string& module : lines.modules) {
            const std::string path = !module.empty() && module.front() == '/' ? module : directory + module;
            char real[PATH_MAX];
            if (::realpath(path.c_str(), real) == nullptr) continue;
            const std::string resolved(real);
            // Only the system's modules, and only ones nobody but root could have put there.
            if (resolved.compare(0, directory.size(), directory) != 0 || !mapped.insert(resolved).second) continue;
            if (!openTrustedForRead(resolved, 0).fd) continue;
            if (::dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) mapped.erase(resolved);
        }
    }
    return mapped.size();
}
