// The configuration store of one service: values, defaults and the engine environment.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/findings.h"
#include "config/proptype.h"

class CKesuDConfig {
public:
    CKesuDConfig();
    ~CKesuDConfig();

    // Reads NAME.ini and NAME.env from the working directory and runs the
    // configuration check: what reading the files remarks on, then the check's
    // findings (verify.h). The service may run when none is an Error.
    Findings loadConfig(const std::string& serviceName, const std::string& servicePath);
    void checkBool(const char* propName);
    std::string& operator[](const std::string& keyword);
    // A value without adding the key: an absent key reads as empty.
    const std::string& operator[](const std::string& keyword) const;

    // "SSLMode" is "required" or "disabled", in any letter case; a mode of no known form counts as required.
    bool isSSLRequired() const;
    bool isSSLDisabled() const;

    propType m_values;
    propType m_defaults;
    propType m_environment;
};

// How a secret shows in every listing: eight asterisks, or nothing when it is empty.
std::string maskedValue(const std::string& value);

// A map listed with its names but every value masked, as the engine environment
// (which may hold passwords and keys) shows to anyone but its owner.
struct MaskedListing {
    const propType& map;
};
inline MaskedListing maskedEnvironment(const CKesuDConfig& config) { return {config.m_environment}; }

// The rows of a listing for anyone who reaches the service (the status page),
// in the map's order: every property but the hidden ones ("*..."), secrets and
// the paths of the files that hold them masked (the key's passphrase and file,
// the password file of HT-User; the method itself stays readable); and the
// engine environment with every value masked.
using ListingRows = std::vector<std::pair<std::string, std::string>>;
ListingRows publicValues(const CKesuDConfig& config);
ListingRows publicEnvironment(const CKesuDConfig& config);

std::ostream& operator<<(std::ostream& os, const CKesuDConfig& config);
std::ostream& operator<<(std::ostream& os, const propType& map);
std::ostream& operator<<(std::ostream& os, MaskedListing listing);
// Reads "key = value" lines of any length into `map` until the stream ends; see
// docs/man/ukesud.8 (CONFIGURATION) for the grammar.
std::istream& operator>>(std::istream& is, propType& map);

// The grammar has no escapes: a name or value holding a control character, "#"
// or blanks at its ends (a name also "=") can't be written on a line and read
// back the same. The reason, for an "Error - " line after the name of what
// holds it, or null when `text` reads back as written.
enum class FileField { Key, Value };
const char* unwritableReason(std::string_view text, FileField field);
