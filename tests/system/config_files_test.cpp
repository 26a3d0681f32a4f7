// A service's files as the administrator may write them: a line of any length is read whole, and every line
// after it still counts, identity settings and engine environment included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine_login.h"
#include "sandbox.h"

using namespace sbx;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ConfigFiles, LinesAfterALongLineStillCount) {
    Service svc("longlines");
    std::string ini;
    for (const auto& [key, value] : svc.config())
        if (key != "ImpersonateUser") ini += key + " = " + value + "\n";
    const std::string longName(3000, 'n');
    ini += "DisplayName = " + longName + "\nImpersonateUser = NamedUser(kesu)\n";
    svc.setIniText(ini);
    const std::string longValue(3000, 'v');
    svc.dir().writeEnvText("KESU_LONG = " + longValue + "\nKESU_AFTER = 1\n");

    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const LoginOutcome out = login(svc.port(), "x", "pw");
    ASSERT_TRUE(out.accepted) << out.refusal;
    ASSERT_TRUE(out.engineSpoke()) << out.reportText << svc.serviceLogText();
    EXPECT_EQ(out.report.uid, ids(2000));
    EXPECT_EQ(out.report.gid, ids(2000));
    const auto hasEnv = [&](const std::string& entry) {
        return std::find(out.report.env.begin(), out.report.env.end(), entry) != out.report.env.end();
    };
    EXPECT_TRUE(hasEnv("KESU_AFTER=1")) << out.reportText;
    EXPECT_TRUE(hasEnv("KESU_LONG=" + longValue)) << out.reportText;
    EXPECT_NE(svc.serviceLogText().find("\nDisplayName = " + longName + "\n"), std::string::npos);

    const RunResult check = run({bin("ukesud"), "-check", svc.dir().servicePath()});
    EXPECT_EQ(check.exitCode, 0) << check.err;
}

// The files decide which program runs and as whom, root included: the account that could change or replace them
// (owning their directory, say, as the engines' account might) could make every engine run as root.
TEST(ConfigFiles, FilesOthersCouldChangeAreRefused) {
    const struct {
        const char* what;
        std::function<void(const ServiceDir&)> spoil;
        std::string reason;
    } cases[] = {
        {"a directory of the engines' account",
         [](const ServiceDir& d) { ASSERT_EQ(::chown(d.path().c_str(), kKesu.uid, kKesu.gid), 0); },
         "Error - the configuration file spoilt.ini could be changed by others: directory "},
        {"a directory others may write", [](const ServiceDir& d) { ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0); },
         "is writable by group or others"},
        {"a configuration file of another account",
         [](const ServiceDir& d) { ASSERT_EQ(::chown(d.iniPath().c_str(), kKesu.uid, kKesu.gid), 0); },
         "Error - the configuration file spoilt.ini could be changed by others: it is owned by user ID 2000"},
        {"a configuration file its group may write",
         [](const ServiceDir& d) { ASSERT_EQ(::chmod(d.iniPath().c_str(), 0664), 0); },
         "Error - the configuration file spoilt.ini could be changed by others: it is writable by group or others"},
        {"an environment file of another account",
         [](const ServiceDir& d) { ASSERT_EQ(::chown(d.envPath().c_str(), kKesu.uid, kKesu.gid), 0); },
         "Error - the environment file spoilt.env could be changed by others: it is owned by user ID 2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service svc("spoilt");
        svc.dir().writeIni(svc.config());
        svc.dir().writeEnvText("KESU_DATA = /srv/data\n");
        c.spoil(svc.dir());
        const RunResult check = run({bin("ukesud"), "-check", svc.dir().servicePath()});
        EXPECT_EQ(check.exitCode, 1) << check.err;
        EXPECT_TRUE(contains(check.err, c.reason)) << check.err;
        EXPECT_FALSE(contains(check.err, "is valid")) << check.err;
        // What the files say is never taken: the service refuses to run (it would serve in the foreground).
        const RunResult start = run({bin("ukesud"), svc.dir().servicePath()}, "", 10);
        EXPECT_FALSE(start.timedOut);
        EXPECT_EQ(start.exitCode, 1) << start.err;
        EXPECT_TRUE(contains(start.err, c.reason)) << start.err;
        EXPECT_FALSE(isListening(svc.port()));
    }
}

// A reload reads the files by the same rule: the account that owns the directory could otherwise hand itself the
// superuser's ID with a SIGHUP away.
TEST(ConfigFiles, AReloadRefusesFilesOthersCouldChange) {
    Service svc("reloaded");
    svc.set("ImpersonateUser", "NamedUser(kesu)");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    ASSERT_EQ(::chown(svc.dir().path().c_str(), kKesu.uid, kKesu.gid), 0);
    std::string ini;
    for (const auto& [key, value] : svc.config())
        if (key != "ImpersonateUser") ini += key + " = " + value + "\n";
    ini += "ImpersonateUser = ServiceOwner\nImpersonateGroup = ServiceGroup\n";
    const RunResult planted = run({"/bin/sh", "-c", "rm -f reloaded.ini && cat > reloaded.ini"}, ini, 10, {},
                                  svc.dir().path(), kKesu.name);
    ASSERT_EQ(planted.exitCode, 0) << planted.err;

    ASSERT_EQ(::kill(svc.pid(), SIGHUP), 0);
    ASSERT_TRUE(waitFor([&] { return contains(svc.serviceLogText(), "reload refused"); })) << svc.serviceLogText();
    EXPECT_TRUE(contains(svc.serviceLogText(), "reload - Error - the configuration file reloaded.ini could be "
                                               "changed by others: directory "))
        << svc.serviceLogText();
    const LoginOutcome out = login(svc.port(), "x", "pw");
    ASSERT_TRUE(out.engineSpoke()) << out.reportText << svc.serviceLogText();
    EXPECT_EQ(out.report.uid, ids(kKesu.uid));
    EXPECT_EQ(out.report.gid, ids(kKesu.gid));
}
