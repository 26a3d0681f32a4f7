// Typed property values: the parsers, the rule of each property, the check's
// "Error - " lines, and the nearest known name for a misspelt key or option.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/known_names.h"
#include "config/typed_values.h"
#include "config_test_util.h"

namespace {

using U = std::optional<std::uint64_t>;

}  // namespace

// Runs each text through both parsers with the same bounds, 0 to 1000. An empty {} stands for a
// refusal, which keeps "refused" apart from a parsed 0.
TEST(Parsers, Numbers) {
    struct Case {
        const char* text;
        U decimal;  // parseDecimal(text, 0, 1000)
        U based;    // parseBasedNumber(text, 0, 1000)
    } cases[] = {
        {"0", 0, 0},
        {"10", 10, 10},
        {"0010", 10, 8},  // leading zeros: decimal stays decimal, based reads octal
        {"0x10", {}, 16},
        {"0X1f", {}, 31},
        {"1000", 1000, 1000},
        {"1001", {}, {}},
        {"08", 8, {}},  // not an octal digit
        {"", {}, {}},
        {" 5", {}, {}},
        {"5 ", {}, {}},
        {"+5", {}, {}},
        {"-1", {}, {}},
        {"5s", {}, {}},
        {"0x", {}, {}},
        {"1e3", {}, {}},
        {"18446744073709551616", {}, {}},  // 2^64 overflows
    };
    for (const Case& c : cases) {
        // Adds the text under test to any failure reported in this pass of the loop; the
        // expectations alone would not say which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimal(c.text, 0, 1000), c.decimal);
        EXPECT_EQ(parseBasedNumber(c.text, 0, 1000), c.based);
    }
    // 2^64 - 1 is the largest value that fits and must be accepted. The table's 2^64 would wrap to
    // 0, which lies inside 0 to 1000, so the range check alone could not refuse it: the overflow
    // has to be noticed while parsing.
    EXPECT_EQ(parseDecimal("18446744073709551615", 0, UINT64_MAX), U(UINT64_MAX));
    // The lower bound counts too: 4 is a good number but lies below 5.
    EXPECT_EQ(parseDecimal("4", 5, 9), std::nullopt);
}

TEST(Parsers, PortsAreDecimalFrom1To65535) {
    EXPECT_EQ(parsePort("1"), std::optional<std::uint16_t>(1));
    EXPECT_EQ(parsePort("8060"), std::optional<std::uint16_t>(8060));
    EXPECT_EQ(parsePort("65535"), std::optional<std::uint16_t>(65535));
    // 99999 used to listen on 99999 modulo 65536; "abc" and "0" on a port the system chose.
    for (const char* bad : {"0", "65536", "99999", "abc", "", "-1", " 8060", "8060 ", "8060x", "0x1f90", "4294975356"}) {
        // 4294975356 is 2^32 + 8060 and would read as port 8060 if cut to 32 bits; 65536 would
        // become 0 in 16 bits. 0x1f90 is 8080 in hexadecimal, refused because ports are decimal
        // only.
        SCOPED_TRACE(bad);
        EXPECT_EQ(parsePort(bad), std::nullopt);
    }
}

// The unit letter may stand before or after the number, in either case, with blanks around it.
// Fractions are multiplied out and cut to whole bytes: 1.5m is 1.5 * 1048576 = 1572864, and
// 0.0009K is 0.9216, which becomes 0. Leading zeros stay decimal, so 010 is 10.
TEST(Parsers, Sizes) {
    struct Case {
        const char* text;
        // Empty means refused, which differs from 0 bytes. 17179869184G is 2^34 * 2^30 = 2^64, one
        // more than 64 bits can hold, so the overflow arises in the multiplication although the
        // number itself fits.
        U bytes;
    } cases[] = {
        {"1", 1},          {"1K", 1024},         {"k2", 2048},     {" 1.5m ", 1572864},
        {"1G", 1073741824}, {".5K", 512},        {"0.0009K", 0},   {"007", 7},
        {"", {}},          {"K", {}},            {"1KM", {}},      {"1 2", {}},
        {"1.2.3", {}},     {"-1", {}},           {"1T", {}},       {"17179869184G", {}},
        // The audit file's rotation size reads its values with this parser too.
        {"10m", 10485760}, {"512K", 524288},     {"100", 100},     {"G1", 1073741824},
        {"1 G", 1073741824}, {"1G  ", 1073741824}, {"1G\t", 1073741824}, {"1.5G", 1610612736},
        {"0.5k", 512},     {"1.0001K", 1024},    {".5M", 524288},  {"010", 10},
        {"4G", 4294967296}, {"6.25g", 6710886400}, {"0", 0},
        {"GM", {}},        {"1GG", {}},          {"1gG", {}},      {"1X", {}},
        {"1KB", {}},       {"G", {}},            {" ", {}},        {"1 0", {}},
        {".", {}},         {"0x10", {}},         {"\t1", {}},      {"99999999999999999999", {}},
        {"99999999999G", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseByteSize(c.text), c.bytes);
    }
}

TEST(Parsers, BooleansAndChoices) {
    // An optional compared with a plain bool is equal only if it holds a value and that value
    // matches. A text that was not recognised therefore cannot pass as false in the next loop.
    for (const char* yes : {"true", "TRUE", "True", "t", "T", "y", "Y", "1"}) EXPECT_EQ(parseBool(yes), true) << yes;
    for (const char* no : {"false", "FALSE", "fAlSe", "f", "F", "n", "N", "0"}) EXPECT_EQ(parseBool(no), false) << no;
    for (const char* neither : {"", "yes", "no", "2", " t", "true ", "truex", "tru"})
        EXPECT_EQ(parseBool(neither), std::nullopt) << neither;
    // The one reader of every yes/no property: a value of no form takes the table's default.
    struct Read {
        const char* key;
        const char* text;
        // The expected reading, which for an unrecognised text is the property's default. "off" is
        // not a recognised form, so *Daemonize still reads as true, while "yes" leaves
        // ServiceDisableLogins at false.
        bool value;
    };
    for (const Read& r : {Read{"ServiceDisableLogins", "1", true}, Read{"ServiceDisableLogins", "TRUE", true},
                          Read{"ServiceDisableLogins", "yes", false}, Read{"ImpersonateUID", "0", false},
                          Read{"ImpersonateUID", "FALSE", false}, Read{"ImpersonateUID", "", true},
                          Read{"*Daemonize", "off", true}, Read{"Syslog", "F", false},
                          Read{"ServiceDisableODBC", "maybe", false}})
        EXPECT_EQ(booleanValue(r.key, r.text), r.value) << r.key << " = " << r.text;

    // Letter case is ignored but blanks are not trimmed: "REQUIRED" is accepted and "required " is
    // not.
    EXPECT_EQ(parseSSLMode("Optional"), SSLMode::Optional);
    EXPECT_EQ(parseSSLMode("REQUIRED"), SSLMode::Required);
    EXPECT_EQ(parseSSLMode("disabled"), SSLMode::Disabled);
    for (const char* bad : {"requierd", "require", "", "required ", "optional|required"})
        EXPECT_EQ(parseSSLMode(bad), std::nullopt) << bad;
    // The result is the zero-based position in the list, so "b" in "a|b|c" gives 1.
    EXPECT_EQ(parseChoice("b", "a|b|c"), std::optional<size_t>(1));
    // Nothing between two bars is a choice of its own, and an empty text selects it.
    EXPECT_EQ(parseChoice("", "a||c"), std::optional<size_t>(1));
}

// A mistyped SSLMode used to leave plain logins open; whatever slips past the check now requires TLS.
TEST(Store, SSLModeFailsClosed) {
    struct Case {
        const char* mode;
        // Together the two flags tell three modes apart: optional sets neither, and no row expects
        // both. A misspelt mode must land on required.
        bool required;
        bool disabled;
    } cases[] = {
        {"Optional", false, false}, {"required", true, false}, {"DISABLED", false, true}, {"requierd", true, false},
    };
    for (const Case& c : cases) {
        CKesuDConfig config;
        // Written straight into the store, without the check of the property values, as a bad
        // value that got past it would be.
        config["SSLMode"] = c.mode;
        EXPECT_EQ(config.isSSLRequired(), c.required) << c.mode;
        EXPECT_EQ(config.isSSLDisabled(), c.disabled) << c.mode;
    }
}

TEST(Check, EveryDefaultFitsItsRule) {
    // The text is empty only if there are no findings at all. The next test relies on this: it
    // starts from the defaults, changes one key and expects exactly one finding.
    EXPECT_EQ(textOf(checkPropertyValues(CKesuDConfig().m_values)), "");
}

// One row per property with a form: a value that is refused, and the line that says so.
TEST(Check, BadValuesNameKeyValueAndWhatIsAllowed) {
    struct Case {
        const char* key;
        // Several values sit just outside their range: 1023K is one K short of 1M, 128 is one
        // above the limit of 127, and /33 is one bit more than an IPv4 address has.
        const char* value;
        // The complete message without the "Error - " prefix and the line end, both added in the
        // comparison. A change to a rule's wording has to be made here too.
        const char* line;
    } cases[] = {
        {"SSLMode", "requierd", "SSLMode (requierd) must be optional, required or disabled (any letter case)"},
        {"SockPort", "99999", "SockPort (99999) must be a port number from 1 to 65535"},
        {"SockPort", "abc", "SockPort (abc) must be a port number from 1 to 65535"},
        {"SockPort", "0", "SockPort (0) must be a port number from 1 to 65535"},
        {"HandshakeTimeout", "10s", "HandshakeTimeout (10s) must be a whole number of seconds from 0 (no limit) to 86400"},
        {"HandshakeTimeout", "-1", "HandshakeTimeout (-1) must be a whole number of seconds from 0 (no limit) to 86400"},
        {"TCPKeepIdle", "0", "TCPKeepIdle (0) must be a whole number from 1 to 32767, or empty for the default"},
        {"TCPKeepInterval", "1m", "TCPKeepInterval (1m) must be a whole number from 1 to 32767, or empty for the default"},
        {"TCPKeepCount", "128", "TCPKeepCount (128) must be a whole number from 1 to 127, or empty for the default"},
        {"Umask", "0999",
         "Umask (0999) must be a file creation mask from 0 to 0777, octal with a leading 0 (such as 022), or empty for "
         "the default"},
        {"Umask", "u=rwx",
         "Umask (u=rwx) must be a file creation mask from 0 to 0777, octal with a leading 0 (such as 022), or empty for "
         "the default"},
        {"LogRotationInterval", "daily",
         "LogRotationInterval (daily) must be a whole number from 0 to 3162240000 (0x for hexadecimal, a leading 0 for "
         "octal), or empty for the default"},
        {"LogRotationSize", "0",
         "LogRotationSize (0) must be a size of at least 1 byte: a number of bytes, or one with K, M or G (such as 512M "
         "or 1G), or empty for the default"},
        {"LogRotationSize", "1T",
         "LogRotationSize (1T) must be a size of at least 1 byte: a number of bytes, or one with K, M or G (such as "
         "512M or 1G), or empty for the default"},
        {"MaxLogBufferedBytes", "1023K",
         "MaxLogBufferedBytes (1023K) must be a size from 1M to 1024G: a number of bytes, or one with K, M or G (such "
         "as 64M or 1G), or empty for the default"},
        {"MaxLogBufferedBytes", "1024.5G",
         "MaxLogBufferedBytes (1024.5G) must be a size from 1M to 1024G: a number of bytes, or one with K, M or G (such "
         "as 64M or 1G), or empty for the default"},
        {"MaxLogClients", "0", "MaxLogClients (0) must be a whole number from 1 to 1048576, or empty for the default"},
        {"MaxLogClients", "4k", "MaxLogClients (4k) must be a whole number from 1 to 1048576, or empty for the default"},
        {"ServiceType", "logmon", "ServiceType (logmon) must be login or logmonitor (any letter case)"},
        {"SockPort", "80\n60", "SockPort (80?60) must be a port number from 1 to 65535"},
        {"ListenAddress", "192.0.2.300",
         "ListenAddress (192.0.2.300) must be an IPv4 or IPv6 address (such as 0.0.0.0, 192.0.2.10, ::1, or :: for both "
         "families) or a host name, or empty for the default"},
        {"ListenAddress", "[::1]",
         "ListenAddress ([::1]) must be an IPv4 or IPv6 address (such as 0.0.0.0, 192.0.2.10, ::1, or :: for both "
         "families) or a host name, or empty for the default"},
        {"ProxyProtocolFrom", "10.0.0.5, lb.example",
         "ProxyProtocolFrom (10.0.0.5, lb.example) must be IPv4 or IPv6 addresses or CIDR blocks (such as 10.0.0.5, "
         "2001:db8::/32), separated by commas or blanks, or empty for the default"},
        {"ProxyProtocolFrom", "10.0.0.0/33",
         "ProxyProtocolFrom (10.0.0.0/33) must be IPv4 or IPv6 addresses or CIDR blocks (such as 10.0.0.5, "
         "2001:db8::/32), separated by commas or blanks, or empty for the default"},
        {"StatusPageFrom", "127.0.0.1 intranet",
         "StatusPageFrom (127.0.0.1 intranet) must be IPv4 or IPv6 addresses or CIDR blocks (such as 10.0.0.5, "
         "2001:db8::/32), separated by commas or blanks, or empty for the default"},
        // No such suite; and one for TLS 1.3 alone, which leaves TLS 1.2 nothing to offer.
        {"SSLCipherList", "AES129-SHA",
         "SSLCipherList (AES129-SHA) must be a cipher list in OpenSSL's form that names at least one TLS 1.2 suite "
         "this system offers (such as ECDHE:DHE:!aNULL:!eNULL:@STRENGTH), or empty for the default"},
        {"SSLCipherList", "TLS_AES_128_GCM_SHA256",
         "SSLCipherList (TLS_AES_128_GCM_SHA256) must be a cipher list in OpenSSL's form that names at least one TLS "
         "1.2 suite this system offers (such as ECDHE:DHE:!aNULL:!eNULL:@STRENGTH), or empty for the default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A fresh copy of the defaults for each row, so the bad value of one row cannot add a
        // finding to the next.
        propType values = CKesuDConfig().m_values;
        values[c.key] = c.value;
        const Findings findings = checkPropertyValues(values);
        EXPECT_TRUE(hasErrors(findings));
        // Compares the whole text, so an extra line fails as well. For the SockPort value with a
        // line break the finding must show "80?60", which keeps it on a single line.
        EXPECT_EQ(textOf(findings), "Error - " + std::string(c.line) + "\n");
        // An ASSERT, because the next line indexes the first element and must not run on an empty
        // list.
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].key, c.key);
        // A reader met with the same value refuses it in the same words.
        const ValueRule* rule = valueRule(c.key);
        // valueRule returns null for a property without a rule, so the pointer is checked before
        // it is dereferenced below.
        ASSERT_NE(rule, nullptr);
        EXPECT_FALSE(valueFits(*rule, c.value));
    }
}

TEST(Check, GoodValuesPassAndReadBack) {
    propType values = CKesuDConfig().m_values;
    // Set in lower case on purpose and read back further down as "SSLMode". That works only
    // because the map ignores letter case in its keys; otherwise the two spellings would be
    // separate entries.
    values["sslmode"] = "REQUIRED";
    values["SockPort"] = "65535";
    values["HandshakeTimeout"] = "0";
    values["Umask"] = "027";
    values["TCPKeepIdle"] = "";
    values["LogRotationSize"] = "512m";
    // Hexadecimal: 0x3c is 3 * 16 + 12 = 60, the number read back below.
    values["LogRotationInterval"] = "0x3c";
    values["ServiceType"] = "LogMonitor";
    values["ListenAddress"] = "kesu1.example.net";
    values["ProxyProtocolFrom"] = "10.0.0.0/8, ::1";
    // The upper limit itself is allowed: 1024G is 2^10 * 2^30 = 2^40 bytes.
    values["MaxLogBufferedBytes"] = "1024G";
    values["MaxLogClients"] = "1";
    values["StatusPageFrom"] = "127.0.0.1 10.0.0.0/8";
    values["SSLCipherList"] = "ALL:!aNULL";
    EXPECT_EQ(textOf(checkPropertyValues(values)), "");
    EXPECT_EQ(portValue(values["SockPort"]), 65535);
    // The leading 0 makes both the stored text and the C++ literal octal, so each is 2 * 8 + 7 =
    // 23.
    EXPECT_EQ(numberValue("Umask", values["Umask"]), U(027));
    // An empty value reads as the property table's default; nothing where that is empty too.
    EXPECT_EQ(numberValue("TCPKeepIdle", values["TCPKeepIdle"]), U(300));
    EXPECT_EQ(numberValue("LogRotationSize", ""), U(1ull << 30));
    EXPECT_EQ(numberValue("ListenBacklog", ""), std::nullopt);
    EXPECT_EQ(numberValue("LogRotationInterval", values["LogRotationInterval"]), U(60));
    EXPECT_EQ(numberValue("LogRotationSize", values["LogRotationSize"]), U(512ull << 20));
    EXPECT_EQ(sslModeValue(values["SSLMode"]), SSLMode::Required);
    EXPECT_EQ(numberValue("MaxLogBufferedBytes", values["MaxLogBufferedBytes"]), U(1ull << 40));
    EXPECT_EQ(numberValue("MaxLogBufferedBytes", "1M"), U(1ull << 20));
    // 1048575 is one byte less than 1M, the lowest size allowed. The reader throws on it instead
    // of raising it to the limit.
    EXPECT_THROW(numberValue("MaxLogBufferedBytes", "1048575"), BadValue);
    EXPECT_EQ(numberValue("MaxLogClients", ""), U(4096));
    // The comma and the blank after it count as one separator, so no empty third entry appears,
    // and a bare address such as ::1 is a block too.
    EXPECT_EQ(addressListValue(values["ProxyProtocolFrom"]).blocks.size(), 2u);
    EXPECT_THROW(addressListValue("10.0.0.0/33"), BadValue);
    EXPECT_EQ(addressListValue(values["StatusPageFrom"], "StatusPageFrom").blocks.size(), 2u);
    EXPECT_EQ(cipherListValue(values["SSLCipherList"]), "ALL:!aNULL");
    // An empty list reads as the forward-secret default, so leaving the property blank does not
    // widen what the service offers.
    EXPECT_EQ(cipherListValue(""), kForwardSecretCipherList);
    EXPECT_THROW(cipherListValue("AES129-SHA"), BadValue);
    // Cut to 16 bits, 99999 would turn into port 34463; the reader has to throw instead.
    EXPECT_THROW(portValue("99999"), BadValue);
    // HandshakeTimeout has no "or empty for the default" in its rule, so an empty value is an
    // error here, unlike TCPKeepIdle or LogRotationSize above.
    EXPECT_THROW(numberValue("HandshakeTimeout", ""), BadValue);
    EXPECT_EQ(valueRule("KesuExecutable"), nullptr);
}

TEST(KnownNames, KeysAndNearestNames) {
    // Letter case does not matter, and a key that begins with * counts as known whatever follows,
    // even when nothing does.
    for (const char* known : {"SockPort", "sockport", "ServiceDisableODBC", "*Anything", "*"})
        EXPECT_TRUE(isKnownProperty(known)) << known;
    // "port" is the name of an option and not of a property; the two sets of names are searched
    // separately, as the nearest-name calls below show.
    for (const char* unknown : {"SockPrt", "FooBar", "", "port"}) EXPECT_FALSE(isKnownProperty(unknown)) << unknown;

    // The misspellings drop a letter, as in SockPrt, or swap two, as in "prot". "sslmod" also
    // differs in case, and the suggestion comes back in the property's own spelling.
    EXPECT_EQ(nearestProperty("SockPrt"), "SockPort");
    EXPECT_EQ(nearestProperty("sslmod"), "SSLMode");
    EXPECT_EQ(nearestProperty("HandshakeTimout"), "HandshakeTimeout");
    EXPECT_EQ(nearestOption("prot"), "port");
    EXPECT_EQ(nearestOption("engin"), "engine");
}

TEST(KnownNames, UnknownKeysWarnOncePerKey) {
    // Two misspelt keys among two accepted ones: SockPort is a property, and *Debug passes because
    // of its star. Neither may produce a line.
    const propType read{{"SockPrt", "31033"}, {"SockPort", "8060"}, {"*Debug", "1"}, {"TCPKeepIdel", "5"}};
    // Compares the full text, so the number of lines, their order and the file name all count. The
    // ignored values, 31033 and 5, do not appear in the warnings.
    EXPECT_EQ(textOf(unknownKeyFindings(read, "svc.ini")),
              "Warning - unknown property 'SockPrt' in svc.ini is ignored; did you mean SockPort?\n"
              "Warning - unknown property 'TCPKeepIdel' in svc.ini is ignored; did you mean TCPKeepIdle?\n");
}
