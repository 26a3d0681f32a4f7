// The process title: ps shows the argument strings, so the title is written
// over the memory that held them and the environment strings that follow.
#include "util/process_title.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int save_argc = 0;
char** save_argv = nullptr;
char* ps_buffer = nullptr;
size_t ps_buffer_size = 0;
size_t ps_buffer_fixed_size = 0;

// The heap copy of the environment made here, so that a second call does not copy it again.
char** heap_environ = nullptr;

// Writes `text` at `offset`, shortened so that it and its terminating NUL stay
// inside the area, and clears the rest of the area. Returns the end of the text.
size_t writeTitle(size_t offset, const char* text) {
    if (offset >= ps_buffer_size) offset = ps_buffer_size - 1;
    size_t room = ps_buffer_size - offset - 1;
    size_t len = std::strlen(text);
    if (len > room) len = room;
    std::memcpy(ps_buffer + offset, text, len);
    std::memset(ps_buffer + offset + len, 0, ps_buffer_size - offset - len);
    return offset + len;
}

void copyEnvironmentToHeap() {
    if (environ && environ == heap_environ) return;
    size_t count = 0;
    while (environ && environ[count]) ++count;
    char** copy = new char*[count + 1];
    for (size_t i = 0; i < count; ++i) copy[i] = ::strdup(environ[i]);
    copy[count] = nullptr;
    heap_environ = copy;
    environ = copy;
}

}  // namespace

void saveProcessTitleArea(int argc, char** argv) {
    save_argc = argc;
    save_argv = argv;
    ps_buffer = nullptr;
    ps_buffer_size = 0;
    ps_buffer_fixed_size = 0;
    if (argc <= 0 || !argv || !argv[0]) return;

    char* end = argv[0] + std::strlen(argv[0]);  // the NUL of the last contiguous string
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i] != end + 1) break;
        end = argv[i] + std::strlen(argv[i]);
    }
    for (size_t i = 0; environ && environ[i]; ++i) {
        if (environ[i] != end + 1) break;
        end = environ[i] + std::strlen(environ[i]);
    }
    // The final NUL stays where it is; the title lives in the bytes before it.
    ps_buffer = argv[0];
    ps_buffer_size = static_cast<size_t>(end - argv[0]);
    if (ps_buffer_size == 0) ps_buffer = nullptr;

    copyEnvironmentToHeap();
}

void initProcessTitle(const char* displayName, const char* port) {
    if (!ps_buffer) return;
    if (save_argc > 1) save_argv[1] = nullptr;
    std::string title = std::string(displayName ? displayName : "") + "  (port " + (port ? port : "") + ")";
    ps_buffer_fixed_size = writeTitle(0, title.c_str());
}

void setProcessTitle(const char* activity) {
    if (!ps_buffer) return;
    writeTitle(ps_buffer_fixed_size, activity ? activity : "");
}
