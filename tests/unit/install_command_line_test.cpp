// The installer's command line and the service names it accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/propnames.h"
#include "install/install.h"
#include "install/service_name.h"

namespace {

// Gives the properties at their table defaults. Tests parse into one copy and compare with a fresh
// one to show that nothing changed.
propType tableDefaults() {
    propType values;
    for (const propDescription& row : propNames) values.emplace(row.propName, row.propDefault);
    return values;
}

// Both maps are passed to the parser, which changes them in place; they are kept here as it left
// them.
struct Parsed {
    bool result;
    propType values;
    propType environment;
    std::string err;
};

// Puts a program name in front, since argv[0] is no argument. The pointers in argv lead into the
// strings of args, so args must not change once they are taken.
Parsed parse(std::vector<std::string> args, propType environment = {}) {
    args.insert(args.begin(), "ukesud");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed p{false, tableDefaults(), std::move(environment), {}};
    testing::internal::CaptureStderr();
    p.result = parseCommandLine(p.values, p.environment, static_cast<int>(argv.size()), argv.data());
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

// A short option and the full property name reach the same property in any letter case, and the
// last one given wins. The value starts after the first '=', so -displayname=a=b gives "a=b", and
// nothing after it gives an empty value.
TEST(ParseCommandLine, SettingsReachTheirProperty) {
    struct Case {
        std::vector<std::string> args;
        const char* property;
        const char* value;
    } cases[] = {
        {{"-install", "-PORT=8090"}, "SockPort", "8090"},
        {{"-install", "-port=8090"}, "SockPort", "8090"},
        {{"-install", "-SockPort=8090"}, "SockPort", "8090"},
        {{"-install", "-sockport=1", "-port=2"}, "SockPort", "2"},
        {{"-install", "-engine=/opt/e"}, "KesuExecutable", "/opt/e"},
        {{"-install", "-am=HT-User(/x=y)"}, "AuthenticationMethod", "HT-User(/x=y)"},
        {{"-install", "-displayname=a=b"}, "DisplayName", "a=b"},
        {{"-install", "-Name="}, "ServiceName", ""},
        {{"-install", "-initscriptstyle=Redhat"}, "*InitScriptStyle", "Redhat"},
        {{"-install", "-*Daemonize=false"}, "*Daemonize", "false"},
        {{"-install", "-handshaketimeout=9"}, "HandshakeTimeout", "9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Parsed p = parse(c.args);
        EXPECT_TRUE(p.result);
        EXPECT_EQ(p.err, "");
        // The lookups below dereference what find returns, so a missing property has to end the
        // test here.
        ASSERT_EQ(p.values.count(c.property), 1u);
        EXPECT_EQ(p.values.find(c.property)->first, c.property);  // the table's spelling stays
        EXPECT_EQ(p.values.find(c.property)->second, c.value);
        // An option stored under its own spelling, "port" for instance, would add an entry and
        // push the count past propCount.
        EXPECT_EQ(p.values.size(), propCount);
    }
}

// Unknown options change nothing; each one that looks like a setting is named with the nearest option.
TEST(ParseCommandLine, IgnoredArgumentsChangeNothingAndUnknownOptionsWarn) {
    // A second dash makes --name unknown, so the service name stays as it was. The option without
    // '=' and the two arguments that begin with a slash pass without a warning.
    Parsed p = parse({"-install", "-colour=blue", "--name=x", "-FooBar=1", "-verbose", "/opt/svc/x", "/a=b"});
    EXPECT_TRUE(p.result);
    EXPECT_EQ(p.err,
              "Warning - unknown option '-colour' is ignored; did you mean -SSLMode?\n"
              "Warning - unknown option '--name' is ignored; did you mean -name?\n"
              "Warning - unknown option '-FooBar' is ignored; did you mean -AM?\n");
    EXPECT_EQ(p.values, tableDefaults());
    EXPECT_TRUE(p.environment.empty());
}

TEST(ParseCommandLine, EnvironmentAssignments) {
    // PATH and Path are one variable: the first spelling stays and the last value wins. An empty
    // value removes KESUPATH and adds no GONE, while X is split at its first '='. KEEP, which the
    // command line does not mention, survives.
    Parsed p = parse({"-modify", "PATH=b", "Path=a", "KESUPATH=", "X=1=2", "GONE=", "Y=y"},
                     propType{{"KESUPATH", "/old"}, {"KEEP", "k"}});
    EXPECT_TRUE(p.result);
    propType expected{{"KEEP", "k"}, {"PATH", "a"}, {"X", "1=2"}, {"Y", "y"}};
    EXPECT_EQ(p.environment, expected);
    EXPECT_EQ(p.environment.find("path")->first, "PATH");
}

// A forgotten dash: a trailing assignment named like a property or a short option, in any letter case, is refused.
TEST(ParseCommandLine, AssignmentsNamedLikeSettingsAreRefused) {
    for (const std::string arg : {"port=18099", "SOCKPORT=1", "engine=/x", "am=OS-User", "LogDirectory=/var/log",
                                  "*daemonize=false", "displayName="}) {
        SCOPED_TRACE(arg);
        // The assignment after the refused one still arrives in the environment: parsing goes on
        // past the error, and the result stays false.
        Parsed p = parse({"-install", arg, "KESUPATH=/data"});
        EXPECT_FALSE(p.result);
        EXPECT_EQ(p.err, "Error - '" + arg + "' is named like a setting: to set it, write -" + arg +
                             "\n        (a variable for the engines may not be named like a setting)\n");
        EXPECT_EQ(p.values, tableDefaults());
        EXPECT_EQ(p.environment, (propType{{"KESUPATH", "/data"}}));
    }
    // Names that merely contain a setting's name are variables.
    Parsed p = parse({"-install", "PORTS=1", "KESU_PORT=2"});
    EXPECT_TRUE(p.result) << p.err;
    EXPECT_EQ(p.environment.size(), 2u);
}

TEST(ParseCommandLine, BareWordsWarnButParsingGoesOn) {
    // A bare word makes the result false although its message is a warning, and the -port between
    // the two words still takes effect.
    Parsed p = parse({"-install", "verbose", "-port=9000", "quiet"});
    EXPECT_FALSE(p.result);
    EXPECT_EQ(p.values["SockPort"], "9000");
    EXPECT_EQ(p.err,
              "Warning - I don't know what to do with 'verbose'\n"
              "          I'll just ignore it for now\n"
              "Warning - I don't know what to do with 'quiet'\n"
              "          I'll just ignore it for now\n");
}

// In these cases a name begins with a letter, digit or underscore; dots and hyphens may follow, so
// "x." passes and ".hidden" does not. The name becomes part of file names, a script and a unit,
// where a slash, a blank or a shell character would change the meaning.
TEST(ServiceName, OnlyPlainNamesAreAccepted) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"kesud-8060", true}, {"Kesu8090", true}, {"a", true}, {"9", true}, {"_x", true},
        {"sales.prod_2-b", true}, {"x.", true},
        {"", false}, {".hidden", false}, {"..", false}, {"-stop", false}, {"a/b", false}, {"/etc/x", false},
        {"a b", false}, {"a;rm", false}, {"a$(x)", false}, {"a\nb", false}, {"caf\xc3\xa9", false},
        {"a*", false}, {"a@b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidServiceName(c.name), c.valid);
        testing::internal::CaptureStderr();
        // Must agree with isValidServiceName and adds the message: nothing for an accepted name,
        // and text that begins with "Error - " for a refused one.
        EXPECT_EQ(checkServiceName(c.name), c.valid);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.valid)
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err.rfind("Error - ", 0), 0u) << err;
    }
}
