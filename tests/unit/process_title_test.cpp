// The process title: cut to the argument and environment memory, never past it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/process_title.h"

namespace {

// A fake argument area: the strings back to back, followed by sentinel bytes.
struct FakeArgs {
    explicit FakeArgs(const std::vector<std::string>& args) {
        for (const auto& a : args) {
            offsets.push_back(mem.size());
            mem += a;
            mem += '\0';
        }
        areaEnd = mem.size() - 1;  // the NUL of the last string
        mem += std::string(16, 'Z');
        for (size_t off : offsets) argv.push_back(mem.data() + off);
        argv.push_back(nullptr);
    }
    std::string title() const { return std::string(mem.c_str()); }
    std::string mem;
    std::vector<size_t> offsets;
    std::vector<char*> argv;
    size_t areaEnd = 0;
};

}  // namespace

TEST(ProcessTitle, CutsToTheAreaAndClearsTheRest) {
    struct Case {
        std::vector<std::string> args;
        const char* activity;
        std::string title;
    } cases[] = {
        {{"ukesud", "/opt/services/sales8060"}, "waiting for a client", "Sales  (port 8060)waiting for"},
        {{"ukesud", "/opt/services/sales8060-and-more"}, "waiting for a client",
         "Sales  (port 8060)waiting for a client"},  // exactly fits
        {{"ukesud", "/opt/services/sales8060-and-more-and-more-and-more"}, "waiting for a client",
         "Sales  (port 8060)waiting for a client"},
        {{"ukesud", "x"}, "negotiating login", "Sales  "},
        {{"u"}, "negotiating login", ""},
        {{"uk"}, "negotiating login", "S"},
        {{""}, "negotiating login", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeArgs fake(c.args);
        const std::string before = fake.mem;
        saveProcessTitleArea(static_cast<int>(c.args.size()), fake.argv.data());
        initProcessTitle("Sales", "8060");
        setProcessTitle(c.activity);
        EXPECT_EQ(fake.title(), c.title);
        if (c.args.size() > 1) {
            EXPECT_EQ(fake.argv[1], nullptr);
        }
        // The rest of the area is cleared; its last NUL and what follows are untouched.
        for (size_t i = c.title.size(); i <= fake.areaEnd; ++i) ASSERT_EQ(fake.mem[i], '\0') << i;
        EXPECT_EQ(fake.mem.substr(fake.areaEnd), before.substr(fake.areaEnd));
    }
}

TEST(ProcessTitle, ActivityReplacesThePreviousOne) {
    FakeArgs fake({"ukesud", std::string(60, 'a')});
    saveProcessTitleArea(2, fake.argv.data());
    initProcessTitle("prod", "8090");
    setProcessTitle("chatting with client");
    setProcessTitle("here we go...");
    EXPECT_EQ(fake.title(), "prod  (port 8090)here we go...");
    EXPECT_EQ(fake.mem[fake.title().size() + 1], '\0');  // no trace of the longer text
}

TEST(ProcessTitle, NoAreaMeansNothingIsWritten) {
    // An area saved before and then given up is never written again.
    FakeArgs earlier({"ukesud", "first"});
    saveProcessTitleArea(2, earlier.argv.data());
    const std::string before = earlier.mem;
    char* argv[] = {nullptr};
    saveProcessTitleArea(0, argv);
    initProcessTitle("Sales", "8060");
    setProcessTitle("waiting for a client");
    EXPECT_EQ(earlier.mem, before);
    EXPECT_EQ(earlier.argv[1], earlier.mem.data() + earlier.offsets[1]);  // argv stays as it was
}

TEST(ProcessTitle, EnvironmentIsCopiedOnce) {
    FakeArgs fake({"ukesud"});
    saveProcessTitleArea(1, fake.argv.data());
    char** first = environ;
    saveProcessTitleArea(1, fake.argv.data());
    EXPECT_EQ(environ, first);
    EXPECT_NE(std::getenv("PATH"), nullptr);
}

// ---- A real process ----------------------------------------------------------------------------------------------
// Started again with UKESU_PS_CHILD set, this program runs the title code on its own argument memory before
// main: it shows a display name of UKESU_PS_CHILD characters (0: "Sales"), checks that its environment still
// reads right although its strings were overwritten, reports on standard output and waits for standard input
// to close.
namespace {

__attribute__((constructor)) void psChild(int argc, char** argv, char**) {
    const char* length = std::getenv("UKESU_PS_CHILD");
    if (!length) return;
    const int n = std::atoi(length);
    const std::string name = n > 0 ? std::string(static_cast<size_t>(n), 'D') : "Sales";
    saveProcessTitleArea(argc, argv);
    initProcessTitle(name.c_str(), "8060");
    setProcessTitle("waiting for a client");
    const char* filler = std::getenv("FILLER");
    const bool intact = filler && std::strcmp(filler, "some environment text") == 0;
    if (::write(1, intact ? "ready\n" : "wrong\n", 6) != 6) _exit(2);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    _exit(0);
}

struct Child {
    pid_t pid = -1;
    int toChild = -1;
    std::string report;  // what the child said once its title was set
};

Child startChild(const std::string& exe, int nameLength) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    const std::string env = "UKESU_PS_CHILD=" + std::to_string(nameLength);
    Child child;
    child.report.assign(6, '\0');
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const char* argv[] = {exe.c_str(), "first-argument", "second", nullptr};
        const char* envp[] = {env.c_str(), "FILLER=some environment text", nullptr};
        ::execve(exe.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    child.toChild = in[1];
    size_t got = 0;
    while (got < child.report.size()) {
        ssize_t r = ::read(out[0], child.report.data() + got, child.report.size() - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(out[0]);
    return child;
}

void endChild(Child& child) {
    ::close(child.toChild);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// arg_start, arg_end, env_start, env_end: fields 48 to 51 of /proc/PID/stat.
std::vector<unsigned long> memoryLayout(pid_t pid) {
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Field 3 is the first after the command name.
    std::vector<unsigned long> out;
    for (int i = 48; i <= 51; ++i) out.push_back(std::stoul(fields.at(static_cast<size_t>(i - 3))));
    return out;
}

std::string readMemory(pid_t pid, unsigned long from, size_t len) {
    std::string bytes(len, '\0');
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t r = fd < 0 ? -1 : ::pread(fd, bytes.data(), len, static_cast<off_t>(from));
    if (fd >= 0) ::close(fd);
    bytes.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return bytes;
}

}  // namespace

TEST(ProcessTitle, RealProcessShowsTheTitle) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    Child child = startChild(exe, 0);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.report, "ready\n");
    const std::string cmdline = readAll("/proc/" + std::to_string(child.pid) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "Sales  (port 8060)waiting for a client");
    endChild(child);
}

TEST(ProcessTitle, RealProcessTitleLongerThanTheAreaIsCut) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    Child child = startChild(exe, 5000);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.report, "ready\n");
    const auto layout = memoryLayout(child.pid);
    const unsigned long argStart = layout[0], envEnd = layout[3];
    ASSERT_GT(envEnd, argStart);
    const size_t area = envEnd - argStart;  // every byte of the strings, the last NUL included

    // The title fills the area up to its last byte but one, then two NULs.
    const std::string memory = readMemory(child.pid, argStart, area);
    ASSERT_EQ(memory.size(), area);
    EXPECT_EQ(memory.substr(0, area - 2), std::string(area - 2, 'D'));
    EXPECT_EQ(memory.substr(area - 2), std::string(2, '\0'));

    // Right after the environment strings the kernel keeps the program's file name: still intact.
    EXPECT_EQ(readMemory(child.pid, envEnd, exe.size() + 1), exe + '\0');

    const std::string cmdline = readAll("/proc/" + std::to_string(child.pid) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), std::string(area - 2, 'D'));
    endChild(child);
}
