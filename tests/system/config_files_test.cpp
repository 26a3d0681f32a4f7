// A service's files as the administrator may write them: a line of any length is read whole, and every line
// after it still counts, identity settings and engine environment included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_login.h"
#include "sandbox.h"

using namespace sbx;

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

// The files of a root service say which engine runs, as whom and with which variables: whoever may replace them
// or the directory that holds them chooses what root starts. The rule of the engine holds for them: writable by
// group or others (a directory with the sticky bit excepted) is an Error at the check, the start, a reload and
// the install; owned by another account, a Warning.
TEST(ConfigFiles, FilesOthersCouldReplaceAreRefused) {
    const auto ukesud = [](const std::vector<std::string>& args, const std::string& cwd = "") {
        std::vector<std::string> argv = {bin("ukesud")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 60, {}, cwd);
    };
    struct Case {
        const char* what;
        mode_t dirMode;
        uid_t dirOwner;
        mode_t iniMode, envMode;  // 0: no such file
        int status;
        std::string line;  // "@DIR@" stands for the service's directory
    } const cases[] = {
        {"root's files in root's directory", 0755, 0, 0600, 0644, 0, ""},
        {"a directory anyone may write", 0777, 0, 0600, 0644, 1,
         "Error - the configuration file (@DIR@/owned.ini) can be replaced by others: directory @DIR@ is writable by "
         "group or others\n        Please change the permissions (chmod go-w @DIR@)\n"},
        {"a directory its group may write", 0775, 0, 0600, 0, 1,
         "Error - the configuration file (@DIR@/owned.ini) can be replaced by others: directory @DIR@ is writable"},
        {"a sticky directory anyone may write", 01777, 0, 0600, 0644, 0, ""},
        {"a configuration file anyone may write", 0755, 0, 0666, 0644, 1,
         "Error - the configuration file (@DIR@/owned.ini) can be replaced by others: it is writable by group or "
         "others\n        Please change the permissions (chmod go-w owned.ini)\n"},
        {"an environment file its group may write", 0755, 0, 0600, 0664, 1,
         "Error - the environment file (@DIR@/owned.env) can be replaced by others: it is writable by group or "
         "others\n"},
        {"a directory of another account", 0755, kKesu.uid, 0600, 0644, 0,
         "Warning - the configuration file (@DIR@/owned.ini) can be replaced by user 'kesu': directory @DIR@ belongs "
         "to that account,\n          which can then choose the engine, its environment and the identities it runs "
         "as\n          To fix this, chown root @DIR@ and chmod 0755 @DIR@\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Service svc("owned");
        const std::string dir = svc.dir().path();
        svc.dir().writeIni(svc.config());
        ASSERT_EQ(::chmod(svc.dir().iniPath().c_str(), c.iniMode), 0);
        if (c.envMode != 0) {
            svc.dir().writeEnvText("KESU_SITE=north\n");
            ASSERT_EQ(::chmod(svc.dir().envPath().c_str(), c.envMode), 0);
        }
        ASSERT_EQ(::chown(dir.c_str(), c.dirOwner, c.dirOwner), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
        std::string line = c.line;
        for (size_t at; (at = line.find("@DIR@")) != std::string::npos;) line.replace(at, 5, dir);

        const RunResult check = ukesud({"-check", svc.dir().servicePath()});
        EXPECT_EQ(check.exitCode, c.status) << check.err;
        EXPECT_NE(check.err.find(line), std::string::npos) << check.err;
        if (line.empty()) {
            EXPECT_EQ(check.err.find("replaced"), std::string::npos) << check.err;
        }
        // The start judges the directory as the check does (its own writes keep the files' modes at 0644).
        if (c.iniMode == 0600 && c.envMode != 0664) {
            EXPECT_EQ(svc.start(), c.status == 0) << svc.stderrText();
            EXPECT_NE(svc.stderrText().find(line), std::string::npos) << svc.stderrText();
        }
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }

    // A reload of a running service whose directory others came to be able to write is refused.
    Service running("owned");
    ASSERT_TRUE(running.start(true)) << running.stderrText();
    ASSERT_EQ(::chmod(running.dir().path().c_str(), 0777), 0);
    const RunResult reload = ukesud({"-reload", running.dir().servicePath()});
    EXPECT_EQ(reload.exitCode, 1) << reload.err;
    EXPECT_NE(reload.err.find("can be replaced by others: directory " + running.dir().path() + " is writable"),
              std::string::npos)
        << reload.err;
    ASSERT_EQ(::chmod(running.dir().path().c_str(), 0755), 0);

    // The installer writes no files into such a directory.
    ServiceDir open("openinst");
    ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
    const RunResult installed = ukesud({"-install", "-name=openinst", "-port=" + std::to_string(freePort()),
                                        "-engine=" + bin("ukesu-demo-engine"), "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
                                       open.path());
    EXPECT_EQ(installed.exitCode, 1) << installed.err;
    EXPECT_NE(installed.err.find("Error - the configuration file (" + open.path() + "/openinst.ini) can be replaced by "
                                 "others: directory " + open.path() + " is writable by group or others\n"),
              std::string::npos)
        << installed.err;
    EXPECT_FALSE(exists(open.iniPath()));
    EXPECT_FALSE(exists("/etc/init.d/openinst"));
}
