// A service's files as the administrator may write them: a line of any length is read whole, and every line
// after it still counts, identity settings and engine environment included.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
