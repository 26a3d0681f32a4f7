// The process title: ps shows the argument strings, so the title is written
// over the memory that held them and the environment strings that follow.
#include "util/process_title.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/login_path.h"

namespace {

int savedArgc = 0;
char** savedArgv = nullptr;
char* titleArea = nullptr;
size_t titleAreaSize = 0;
size_t titleFixedSize = 0;
size_t titleAreaUsed = 0;  // where the title's text ends; the area is clear after it

// The heap copy of the environment made here, so that a second call does not copy it again.
char** heapEnviron = nullptr;

// Writes `text` at `offset`, shortened so that it and its terminating NUL stay
// inside the area, and clears the rest of the area (as far as an earlier title
// reached: the first one clears it all). Returns the end of the text.
LOGIN_PATH size_t writeTitle(size_t offset, const char* text) {
    if (offset >= titleAreaSize) offset = titleAreaSize - 1;
    size_t room = titleAreaSize - offset - 1;
    size_t len = std::strlen(text);
    if (len > room) len = room;
    std::memcpy(titleArea + offset, text, len);
    const size_t end = offset + len;
    if (titleAreaUsed > end) std::memset(titleArea + end, 0, titleAreaUsed - end);
    titleAreaUsed = end;
    return end;
}

// The copies live as long as the process: the environment points at them.
void copyEnvironmentToHeap() {
    static std::vector<char*> copy;
    if (environ && environ == heapEnviron) return;
    copy.clear();
    for (size_t i = 0; environ && environ[i]; ++i) copy.push_back(::strdup(environ[i]));
    copy.push_back(nullptr);
    heapEnviron = copy.data();
    environ = copy.data();
}

}  // namespace

void saveProcessTitleArea(int argc, char** argv) {
    savedArgc = argc;
    savedArgv = argv;
    titleArea = nullptr;
    titleAreaSize = 0;
    titleFixedSize = 0;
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
    titleArea = argv[0];
    titleAreaSize = static_cast<size_t>(end - argv[0]);
    titleAreaUsed = titleAreaSize;
    if (titleAreaSize == 0) titleArea = nullptr;

    copyEnvironmentToHeap();
}

void initProcessTitle(const char* displayName, const char* port) {
    if (!titleArea) return;
    if (savedArgc > 1) savedArgv[1] = nullptr;
    std::string title = std::string(displayName ? displayName : "") + "  (port " + (port ? port : "") + ")";
    titleFixedSize = writeTitle(0, title.c_str());
}

LOGIN_PATH void setProcessTitle(const char* activity) {
    if (!titleArea) return;
    writeTitle(titleFixedSize, activity ? activity : "");
}
