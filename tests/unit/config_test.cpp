// The property map, the configuration store, its file reader and its listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/propnames.h"
#include "config_test_util.h"

namespace {

// What one load leaves behind: the store, whether the findings were free of errors, and the
// findings as text.
struct Loaded {
    CKesuDConfig config;
    bool result = false;
    std::string err;
};

// Writes svc.ini (and svc.env when given) in a fresh working directory and loads them.
Loaded load(const std::string& ini, const std::string* env = nullptr, bool quiet = true) {
    // Comes first because the files are written under relative names. It ends with the function,
    // so everything a test needs has to be returned in Loaded.
    WorkDir dir;
    writeText("svc.ini", ini);
    if (env) writeText("svc.env", *env);
    Loaded out;
    const Findings findings = out.config.loadConfig("svc", "./");
    out.result = !hasErrors(findings);
    out.err = textOf(findings, !quiet);
    return out;
}

// Runs the line reader alone, without the table's defaults or the yes/no conversion that load
// brings in.
propType read(const std::string& text) {
    std::istringstream in(text);
    propType map;
    in >> map;
    return map;
}

// The text form of a map, which read can take back in; the round-trip tests below rely on the
// pair.
std::string listing(const propType& map) {
    std::ostringstream os;
    os << map;
    return os.str();
}

}  // namespace

// Each pair is compared both ways round, and false both ways means the two are one key. The
// direction of folding matters: '[' is 0x5B, between 'Z' (0x5A) and 'a' (0x61), so it sorts before
// letters only when they are folded to lower case. Bytes from 0x80 up must compare as unsigned, or
// 0xE9 would be negative and sort before 'z'.
TEST(CiLess, OrdersByFoldedBytes) {
    const ci_less less;
    struct Case {
        const char* a;
        const char* b;
        bool aFirst;
        bool bFirst;
    } cases[] = {
        {"apple", "Banana", true, false},
        {"SockPort", "sockport", false, false},  // one key
        {"Sock", "sockport", true, false},       // a prefix orders first
        {"", "a", true, false},
        {"*Daemonize", "AuthenticationMethod", true, false},
        {"*Daemonize", "0", true, false},
        {"[", "a", true, false},  // folded to lower case, so '[' sorts before letters
        {"Z", "[", false, true},
        {"z", "\xe9", true, false},  // bytes compare unsigned
        {"\xc9", "\xe9", true, false},  // only A-Z fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(less(c.a, c.b), c.aFirst);
        EXPECT_EQ(less(c.b, c.a), c.bFirst);
    }
}

// The second assignment finds the entry made by the first, so only the value changes and the key
// keeps the spelling it was inserted with.
TEST(PropType, KeepsFirstSpellingAndIgnoresCase) {
    propType map;
    map["PATH"] = "/bin";
    map["path"] = "/usr/bin";
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, "PATH");
    EXPECT_EQ(map.begin()->second, "/usr/bin");
}

TEST(Store, SeedsEveryRowOfTheTable) {
    CKesuDConfig config;
    // Equal counts also show that no two rows share a name when letter case is ignored, as they
    // would then fall into one entry.
    ASSERT_EQ(config.m_values.size(), propCount);
    ASSERT_EQ(config.m_defaults.size(), propCount);
    EXPECT_TRUE(config.m_environment.empty());
    for (const propDescription& row : propNames) {
        SCOPED_TRACE(row.propName);
        auto v = config.m_values.find(row.propName);
        ASSERT_NE(v, config.m_values.end());
        // find ignores case, so the stored spelling needs a check of its own.
        EXPECT_EQ(v->first, row.propName);
        EXPECT_EQ(v->second, row.propDefault);
        EXPECT_EQ(config.m_defaults.at(row.propName), row.propDefault);
    }
    // Hidden keys list first.
    EXPECT_EQ(config.m_values.begin()->first, "*Daemonize");
}

// Reading a missing key through operator[] inserts it with an empty value, so a mere lookup
// changes what is listed afterwards.
TEST(Store, UnknownKeyReadsEmptyAndJoinsTheListing) {
    CKesuDConfig config;
    EXPECT_EQ(config["NoSuchKey"], "");
    std::ostringstream os;
    os << config;
    EXPECT_NE(os.str().find("\nNoSuchKey = \n"), std::string::npos);
    // Writing under another letter case reaches the seeded row and does not add a second one.
    config["sockport"] = "9000";
    EXPECT_EQ(config.m_values.at("SockPort"), "9000");
}

// Two keys with opposite defaults tell a value that was read from one that was replaced. "Yes"
// ends as true on one and false on the other, so it was not understood and each key took its
// default. " true" shows that checkBool trims nothing itself.
TEST(Store, CheckBoolTable) {
    struct Case {
        const char* value;
        const char* onTrueDefault;   // TCPNoDelay defaults to "true"
        const char* onFalseDefault;  // ServiceDisable defaults to "false"
    } cases[] = {
        {"true", "true", "true"}, {"false", "false", "false"}, {"t", "true", "true"},   {"T", "true", "true"},
        {"y", "true", "true"},    {"Y", "true", "true"},       {"1", "true", "true"},   {"f", "false", "false"},
        {"F", "false", "false"},  {"n", "false", "false"},     {"N", "false", "false"}, {"0", "false", "false"},
        {"TRUE", "true", "true"}, {"False", "false", "false"}, {"FALSE", "false", "false"},
        {"", "true", "false"},    {"Yes", "true", "false"}, {"on", "true", "false"},
        {"no", "true", "false"},  {" true", "true", "false"},  {"1 ", "true", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        CKesuDConfig config;
        config["TCPNoDelay"] = c.value;
        config["ServiceDisable"] = c.value;
        config.checkBool("TCPNoDelay");
        config.checkBool("ServiceDisable");
        EXPECT_EQ(config["TCPNoDelay"], c.onTrueDefault);
        EXPECT_EQ(config["ServiceDisable"], c.onFalseDefault);
    }
    // A key without a row has no default: an unknown spelling empties it.
    CKesuDConfig config;
    config["ServiceDisableODBC"] = "maybe";
    config.checkBool("ServiceDisableODBC");
    EXPECT_EQ(config["ServiceDisableODBC"], "");
    // After these calls m_defaults holds an entry for the key, though it has no row in the table.
    EXPECT_EQ(config.m_defaults.count("ServiceDisableODBC"), 1u);
}

// Each line goes through a full load. The first '=' splits key from value, so "a=b" stays whole; a
// '#' ends the text even inside a word, so "a#b" becomes "a"; blanks and tabs around the value go.
// Yes/no properties are then rewritten as "true" or "false". An unaccepted form takes the default,
// which may be the opposite of what it seems to say: "ServiceDisableLogins = yes" gives false and
// "*Daemonize = no" gives true.
TEST(Reader, LinesOfTheConfigurationFile) {
    struct Case {
        const char* line;
        const char* key;  // as listed (the table's spelling for known keys)
        const char* value;
    } cases[] = {
        {"sockport = 9000", "SockPort", "9000"},
        {"SockPort = 8061   # main port", "SockPort", "8061"},
        {"DisplayName = a=b", "DisplayName", "a=b"},
        {"DisplayName=\t spaced out \t", "DisplayName", "spaced out"},
        {"ServiceEnableHTTPdebug = Yes", "ServiceEnableHTTPdebug", "true"},
        {"TCPNoDelay=0", "TCPNoDelay", "false"},
        {"ServiceDisable = no", "ServiceDisable", "false"},
        // Every yes/no property reads one way: the short forms and "true" or "false" in any letter case.
        {"ServiceDisableFMS = TRUE", "ServiceDisableFMS", "true"},
        {"ServiceDisableODBC = y", "ServiceDisableODBC", "true"},
        {"ServiceDisableLogins = 1", "ServiceDisableLogins", "true"},
        {"ServiceDisableLogins = yes", "ServiceDisableLogins", "false"},
        {"ImpersonateUID = 0", "ImpersonateUID", "false"},
        {"ImpersonateGID = False", "ImpersonateGID", "false"},
        {"*DontForkEngine = T", "*DontForkEngine", "true"},
        {"*Daemonize = no", "*Daemonize", "true"},
        {"MadeUpKey = kept", "MadeUpKey", "kept"},
        {"=", "", ""},
        {"  = orphan", "", "orphan"},
        {"DisplayName = a#b", "DisplayName", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Loaded l = load(std::string(c.line) + "\n");
        auto it = l.config.m_values.find(c.key);
        // Stops here when the key is absent, since the next lines dereference the iterator.
        ASSERT_NE(it, l.config.m_values.end());
        // The lookup ignores case, so this is what checks that "sockport" is listed under the
        // table's spelling.
        EXPECT_EQ(it->first, c.key);
        EXPECT_EQ(it->second, c.value);
    }
}

// Comments, blank lines and lines without '=' add no entry. In "#=" the comment starts before the
// '=', so no empty key results, unlike the line "=" above.
TEST(Reader, IgnoredLinesAddNothing) {
    EXPECT_TRUE(read("   # SockPort = 1\n\nno equals sign here\n#=\n\t\n").empty());
}

// The third line sets the first one's key again under another spelling, so 2 has to replace 1.
TEST(Reader, LaterLinesWinAndCrLfReadsLikeLf) {
    const std::string lf = "SockPort = 1\nDisplayName = Sales\nsockport = 2\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Loaded a = load(lf);
    Loaded b = load(crlf);
    EXPECT_EQ(a.config["SockPort"], "2");
    EXPECT_EQ(a.config["DisplayName"], "Sales");
    // Comparing the whole maps would show a carriage return left at the end of any value.
    EXPECT_EQ(a.config.m_values, b.config.m_values);
}

// A long line is read whole and ends nothing: every key after it counts, in both files.
TEST(Reader, LongLinesAreReadWholeAndHideNoLaterKey) {
    // Fifty blocks joined by commas, 688 characters in all, so this value is a long line in its
    // own right.
    std::string blocks;
    for (int i = 0; i < 50; ++i) blocks += (i ? ", 10.0." : "10.0.") + std::to_string(i) + ".0/24";
    // The lengths sit on both sides of 512 and just below 1024, where a fixed-size line buffer
    // would be likely to split a line, and then go far beyond.
    for (const size_t length : {size_t{511}, size_t{512}, size_t{513}, size_t{1023}, size_t{4096}, size_t{100000}}) {
        SCOPED_TRACE(length);
        const std::string head = "KesuDatabase = ";
        // The length counts the key as well: a line of 511 characters has 15 for "KesuDatabase = "
        // and 496 for the value.
        const std::string value(length - head.size(), 'x');
        const std::string ini = "SockPort = 9001\n" + head + value + "\nProxyProtocolFrom = " + blocks +
                                "\nImpersonateUser = NamedUser(kesu)\nDisplayName = last\n";
        const std::string env = "KESU_LONG = " + value + "\nKESU_AFTER = 1\n";
        Loaded l = load(ini, &env);
        EXPECT_EQ(l.config["SockPort"], "9001");
        EXPECT_EQ(l.config["KesuDatabase"], value);
        EXPECT_EQ(l.config["ProxyProtocolFrom"], blocks);
        EXPECT_EQ(l.config["ImpersonateUser"], "NamedUser(kesu)");
        EXPECT_EQ(l.config["DisplayName"], "last");
        // The whole map is compared, so a piece of the long line taken for another key would fail
        // too.
        EXPECT_EQ(l.config.m_environment, (propType{{"KESU_AFTER", "1"}, {"KESU_LONG", value}}));
    }
    // A long comment, and a long line without "=", are skipped like short ones.
    EXPECT_EQ(read("# " + std::string(5000, 'c') + "\n" + std::string(5000, 'w') + "\nA = 1\n"),
              (propType{{"A", "1"}}));
}

// The key part takes 7 characters and the value 504, which makes exactly 511 before the newline.
// The line after it must not be swallowed or joined on.
TEST(Reader, LineOf511CharactersStillLetsTheNextOneIn) {
    const std::string head = "Edge = ";
    Loaded l = load(head + std::string(511 - head.size(), 'y') + "\nAfter = read\n");
    EXPECT_EQ(l.config["Edge"], std::string(511 - head.size(), 'y'));
    EXPECT_EQ(l.config["After"], "read");
}

TEST(Reader, NulBytesEndTheTextOfTheirLine) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after each NUL, which a plain literal would lose on conversion
    // to a string. The first line reads as "SockPort = 90"; the second is cut to "Display", has no
    // '=' left and sets nothing; the third is read as usual.
    const propType map = read("SockPort = 90\0 00\nDisplay\0Name = x\nServiceName = after\n"s);
    EXPECT_EQ(map, (propType{{"SockPort", "90"}, {"ServiceName", "after"}}));
}

// The end of the file closes a line as a newline does.
TEST(Reader, LastLineWithoutNewline) {
    Loaded l = load("SockPort = 1\nDisplayName = tail");
    EXPECT_EQ(l.config["DisplayName"], "tail");
}

// Loading adds one key that the table lacks, ServiceDisableODBC. It has no default, so it stays
// empty when the file does not set it.
TEST(Load, EmptyFileKeepsDefaultsPlusOdbc) {
    Loaded l = load("");
    EXPECT_EQ(l.config.m_values.size(), propCount + 1);
    EXPECT_EQ(l.config.m_values.at("ServiceDisableODBC"), "");
}

// The environment map follows the same rules as the properties: the first spelling of a key stays
// and the last value wins. Ordering ignores case, so KESU_KEYMAP comes before PATH.
TEST(Load, EnvironmentFile) {
    const std::string env = "PATH = /bin\npath = /usr/bin\nKESU_KEYMAP=Windows\n";
    Loaded l = load("", &env);
    ASSERT_EQ(l.config.m_environment.size(), 2u);
    EXPECT_EQ(l.config.m_environment.begin()->first, "KESU_KEYMAP");
    auto path = l.config.m_environment.find("path");
    EXPECT_EQ(path->first, "PATH");
    EXPECT_EQ(path->second, "/usr/bin");
    // Without an environment file the map is empty.
    EXPECT_TRUE(load("").config.m_environment.empty());
}

// The announcement has to be the very beginning of the text, ahead of any finding; a quiet load
// leaves it out.
TEST(Load, AnnouncesItselfUnlessQuiet) {
    Loaded l = load("", nullptr, false);
    EXPECT_EQ(l.err.rfind("serviceName: svc\nservicePath: ./\nLooking for config file in svc.ini\n", 0), 0u)
        << l.err;
    EXPECT_EQ(load("").err.find("serviceName"), std::string::npos);
}

// The error is reported whether quiet or not, and only the announcement depends on that flag,
// which is given to textOf and not to loadConfig.
TEST(Load, MissingFileReportsAndKeepsDefaults) {
    WorkDir dir;
    for (bool quiet : {true, false}) {
        CKesuDConfig config;
        const Findings findings = config.loadConfig("absent", "/opt/x/");
        EXPECT_TRUE(hasErrors(findings));
        const std::string err = textOf(findings, !quiet);
        const std::string report =
            "Error - can't open configuration file for service absent\n        " + std::string(std::strerror(ENOENT)) +
            "\n";
        const std::string announce =
            quiet ? "" : "serviceName: absent\nservicePath: /opt/x/\nLooking for config file in absent.ini\n";
        EXPECT_EQ(err, announce + report);
        // Equality with a new store also means that the extra ServiceDisableODBC entry of a
        // successful load is not there.
        EXPECT_EQ(config.m_values, CKesuDConfig().m_values);
    }
}

// What the reader and the loader pass over is said, with the file and line: lines that set nothing, and yes/no values
// the service will not take as written (with the value that applies; the values keep their meaning).
TEST(Load, StrayLinesAndUnreadBooleansAreTold) {
    // Only the first line has an '='; the other two must be reported by number alone, as their
    // text may hold a secret.
    const std::string env = "KESUPATH=/data\nKESU_KEYMAP Windows\nDB_PASSWORD pa55word\n";
    Loaded l = load("[main]\n# a comment\n\nSockPort 23999   # a comment\n  \t\nSyslog = ture\nTCPNoDelay = yes\n"
                    "TCPEnableKeepAlive = N\nServiceDisableLogins = yes\nImpersonateUID = 0\n*Daemonize = FALSE\n"
                    "serverPrivateKeyPassphrase pp-s3cret\n",
                    &env, false);
    for (const std::string line : {
             "Warning - svc.ini line 1: '[main]' is a section header; the file has no sections, and the line is ignored\n",
             "Warning - svc.ini line 4: 'SockPort 23999' sets nothing (it has no '='), and is ignored\n",
             "Warning - Syslog (ture) is neither true nor false; the service takes its default, true\n",
             "Warning - TCPNoDelay (yes) is neither true nor false; the service takes its default, true\n",
             "Warning - ServiceDisableLogins (yes) is neither true nor false; the service takes its default, false\n",
             // The lines of secrets are told without their text.
             "Warning - svc.ini line 12 sets nothing (it has no '='), and is ignored; it names the key's passphrase, "
             "so its text is not shown\n",
             "Warning - svc.env line 2 sets nothing (it has no '='), and is ignored; environment values are often "
             "secrets, so its text is not shown\n",
             "Warning - svc.env line 3 sets nothing (it has no '='), and is ignored; environment values are often "
             "secrets, so its text is not shown\n"})
        EXPECT_NE(l.err.find(line), std::string::npos) << line << l.err;
    // Searches the whole report, so a secret repeated in any other message would fail as well.
    for (const std::string secret : {"Windows", "pa55word", "pp-s3cret"})
        EXPECT_EQ(l.err.find(secret), std::string::npos) << secret << l.err;
    // Comments, blank lines and accepted yes/no forms must cause no warning, or the real ones
    // would be lost among them.
    for (const std::string quiet :
         {"ini line 2", "ini line 3", "ini line 5", "TCPEnableKeepAlive", "ImpersonateUID", "Daemonize"})
        EXPECT_EQ(l.err.find(quiet), std::string::npos) << quiet << l.err;
    // The port keeps its default because the line that names it has no '='.
    EXPECT_EQ(l.config["SockPort"], "8060");
    EXPECT_EQ(l.config["Syslog"], "true");
    EXPECT_EQ(l.config["TCPEnableKeepAlive"], "false");
    EXPECT_EQ(l.config["ServiceDisableLogins"], "false");
    EXPECT_EQ(l.config["ImpersonateUID"], "false");
    EXPECT_EQ(l.config["*Daemonize"], "false");
    // A quiet load (the status query's) says none of it.
    EXPECT_EQ(load("[main]\nSyslog = ture\n").err.find("Warning"), std::string::npos);
}

TEST(Load, ResultIsTheCheck) {
    WorkDir dir;
    writeText("engine", "#!/bin/sh\n");
    ::chmod("engine", 0755);
    // Run as root, the file just written would belong to root. Handing it to uid 65534 gives both
    // loads an engine owned by an ordinary user, whichever account runs the test.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown("engine", 65534, 65534), 0);
    }
    // The two files differ only in the method, so the error can come only from that. The check
    // rejects an unknown name, although authSettingsFrom by itself would read it as OsUser.
    writeText("good.ini", "KesuExecutable = ./engine\nAuthenticationMethod = OS-User\n");
    writeText("bad.ini", "KesuExecutable = ./engine\nAuthenticationMethod = Nobody\n");
    CKesuDConfig good;
    CKesuDConfig bad;
    EXPECT_FALSE(hasErrors(good.loadConfig("good", "./")));
    EXPECT_TRUE(hasErrors(bad.loadConfig("bad", "./")));
    // The check fills in the names.
    EXPECT_EQ(good["ServiceName"], "kesud-8060");
}

// A map lists one "key = value" line per entry in the order of ci_less: '*' comes before letters,
// and "A" before "b". An '=' in a value is written as it is.
TEST(Listing, MapAndStoreForms) {
    propType map;
    map["b"] = "2";
    map["A"] = "1 = one";
    map["*hidden"] = "";
    EXPECT_EQ(listing(map), "*hidden = \nA = 1 = one\nb = 2\n");

    CKesuDConfig config;
    std::ostringstream plain;
    plain << config;
    // An unset passphrase is shown as empty, not masked, so a listing tells whether one is set.
    EXPECT_NE(plain.str().find("\nServerPrivateKeyPassphrase = \n"), std::string::npos);

    config["ServerPrivateKeyPassphrase"] = "s3cret";
    std::ostringstream masked;
    masked << config;
    // The mask has eight stars for a secret of six characters, so it does not give away the
    // length.
    EXPECT_NE(masked.str().find("\nServerPrivateKeyPassphrase = ********\n"), std::string::npos);
    EXPECT_EQ(masked.str().find("s3cret"), std::string::npos);
    // The store listing differs from the map listing only by that mask.
    std::string expected = listing(config.m_values);
    // 6 is the length of "s3cret". The plain map listing must contain it, or find returns npos and
    // replace throws.
    expected.replace(expected.find("s3cret"), 6, "********");
    EXPECT_EQ(masked.str(), expected);
    EXPECT_EQ(masked.str().rfind("*Daemonize = true\n", 0), 0u);
}

// "a=b=c" survives because reading splits at the first '=' only, which is the one the listing
// itself wrote.
TEST(Listing, ReadsBackToTheSameMap) {
    propType map;
    map["PATH"] = "/usr/bin:/bin";
    map["KESU_KEYMAP"] = "Windows";
    map["Equation"] = "a=b=c";
    std::istringstream in(listing(map));
    propType back;
    in >> back;
    EXPECT_EQ(back, map);
}

// Files of secrets that every user may read (environment files of earlier installers were) are pointed out at a
// start or a check; their mode is left as it is.
TEST(Load, SecretsReadableByAllAreToldOf) {
    const std::string env = "DB_PASSWORD = pa55word\n";
    // A key with nothing after the '=' holds no secret, so the same open mode draws no warning.
    const std::string empty = "UNSET =\n";
    const std::string passphrase = "ServerPrivateKeyPassphrase = letmein\n";
    const struct {
        const char* name;
        std::string ini;
        const std::string* env;
        // The last octal digit decides: 0644 and 0604 let every other user read, 0640 does not.
        mode_t mode;  // of both files
        std::string warning;
    } cases[] = {
        {"environment readable by all", "", &env, 0644,
         "Warning - svc.env can be read by every user (mode 0644) and holds the engines' environment (passwords and "
         "keys, often)\n          chmod o-r svc.env keeps them to the service\n"},
        {"environment for the owner and its group", "", &env, 0640, ""},
        {"environment without values", "", &empty, 0644, ""},
        {"passphrase readable by all", passphrase, nullptr, 0604,
         "Warning - svc.ini can be read by every user (mode 0604) and holds the key's passphrase\n"
         "          chmod o-r svc.ini keeps them to the service\n"},
        {"no passphrase", "", nullptr, 0644, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        writeText("svc.ini", c.ini);
        // Set after writing, since the mode of a new file depends on the umask.
        ASSERT_EQ(::chmod("svc.ini", c.mode), 0);
        if (c.env) {
            writeText("svc.env", *c.env);
            ASSERT_EQ(::chmod("svc.env", c.mode), 0);
        }
        CKesuDConfig config;
        const std::string err = textOf(config.loadConfig("svc", "./"));
        // The search text includes "svc." because a load may give other warnings, and only those
        // that begin with a file's name count here.
        EXPECT_EQ(err.find("Warning - svc.") != std::string::npos, !c.warning.empty()) << err;
        if (!c.warning.empty()) {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        }
        struct stat st {};
        ASSERT_EQ(::stat("svc.ini", &st), 0);
        // The mask drops the file type bits that st_mode also carries, leaving the permissions to
        // compare with the row.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// What a line can carry as written: whatever is accepted reads back the same through a listing.
TEST(Listing, WhatALineCanCarry) {
    using namespace std::string_literals;
    // Each row says whether the text may stand as a value and as a key. The two differ only for
    // "a=b=c", since a key would end at its first '='. Refused texts are those a line would
    // change: '#' starts a comment, outer blanks are trimmed, and a newline would let the rest set
    // a property of its own, such as ImpersonateUser. Tabs, even inside the text, and other
    // control characters are refused as well, while UTF-8 bytes and great length are fine.
    const struct {
        std::string text;
        bool asValue, asKey;
    } cases[] = {
        {"plain", true, true},
        {"", true, true},
        {"inner  blanks", true, true},
        {"a=b=c", true, false},
        {"\"quoted\" 'both'", true, true},
        {"back\\slash\\", true, true},
        {"caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5\xe6\x9c\xac", true, true},
        {std::string(70000, 'v'), true, true},
        {"ab#cd", false, false},
        {" leading", false, false},
        {"trailing ", false, false},
        {"a\nImpersonateUser = ServiceOwner", false, false},
        {"a\rb", false, false},
        {"a\0b"s, false, false},
        {"a\tb", false, false},
        {"\x1b[31m", false, false},
        {"del\x7f", false, false},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters are traced, or the row of 70000 would flood a failure
        // message.
        SCOPED_TRACE(c.text.substr(0, 40));
        // unwritableReason returns null when the text can be written, and otherwise the reason why
        // not.
        EXPECT_EQ(unwritableReason(c.text, FileField::Value) == nullptr, c.asValue);
        EXPECT_EQ(unwritableReason(c.text, FileField::Key) == nullptr, c.asKey);
        // Accepted texts are put to the proof: the one-entry map is listed, read back and has to
        // come out equal.
        if (c.asValue) {
            const propType map{{"Key", c.text}};
            EXPECT_EQ(read(listing(map)), map);
        }
        // The empty key passes as well, since a line that starts with '=' reads as an entry with
        // an empty name.
        if (c.asKey) {
            const propType map{{c.text, "value"}};
            EXPECT_EQ(read(listing(map)), map);
        }
    }
}
