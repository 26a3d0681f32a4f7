// Stubs until the configuration store and helpers land; delete each as it is implemented.
#include "config/config.h"
#include "config/helpers.h"
#include "config/proptype.h"
#include "config/verify.h"

// Compares raw bytes without folding, so 'A' (65) sorts before 'a' (97) and the two differ.
bool ci_less::nocase_compare::operator()(unsigned char c1, unsigned char c2) const { return c1 < c2; }
// Maps ordered by this keep "Port" and "port" as two entries.
bool ci_less::operator()(const std::string& s1, const std::string& s2) const { return s1 < s2; }
CKesuDConfig::CKesuDConfig() = default;
CKesuDConfig::~CKesuDConfig() = default;
// Reads nothing, and false tells the caller that the service may not run.
bool CKesuDConfig::loadConfig(const std::string&, const std::string&, bool) { return false; }
void CKesuDConfig::checkBool(const char*) {}
// Looking up an absent key inserts it with an empty value; the reference stays valid until that
// entry is erased.
std::string& CKesuDConfig::operator[](const std::string& keyword) { return m_values[keyword]; }
// Hands the stream back unwritten, so chained output goes on.
std::ostream& operator<<(std::ostream& os, const CKesuDConfig&) { return os; }
std::ostream& operator<<(std::ostream& os, const propType&) { return os; }
std::istream& operator>>(std::istream& is, propType&) { return is; }
void moveToServiceDirectory(const char*, std::string&, std::string&) {}
bool icmp(const std::string&, const std::string&) { return false; }
bool icmp(const std::string&, const std::string&, size_t) { return false; }
std::string extractValue(const std::string&) { return {}; }
bool doesFileExist(const std::string&) { return false; }
bool doesDirectoryExist(const std::string&) { return false; }
bool isExecutableFile(const std::string&) { return false; }
std::string findExecutable(const std::string&, const std::string&) { return {}; }
void trimTrailing(std::string&, int (*)(int)) {}
// Leaves the map alone and reports failure whatever it holds.
bool verifyConfig(propType&, const std::string&) { return false; }
