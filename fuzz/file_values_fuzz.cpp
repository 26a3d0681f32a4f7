// The installer's file writers against the reader: whenever every value passes the writers'
// rule, the configuration and environment texts read back, as a start reads them, to the very
// values they were made from. Input: a property's value, a variable's name and its value,
// separated by 0xFF bytes; the first byte picks the property.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"
#include "install/file_values.h"
#include "install/install.h"

namespace {

std::vector<std::string> pieces(const std::string& input) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t end; out.size() < 2 && (end = input.find('\xff', pos)) != std::string::npos; pos = end + 1)
        out.push_back(input.substr(pos, end - pos));
    out.push_back(input.substr(pos));
    out.resize(3);
    return out;
}

CServiceInstall& installer() {
    static const char* argv[] = {"ukesud", nullptr};
    static CServiceInstall installer(1, argv);
    return installer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Properties with and without a default, one from an installed file that no table row knows.
    static const char* const properties[] = {"TrustedCAFile", "DisplayName", "SockPort", "ImpersonateUser",
                                             "HandEdited"};
    const char* property = properties[data[0] % (sizeof properties / sizeof *properties)];
    const std::vector<std::string> in = pieces(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

    CServiceInstall& svc = installer();
    static const propType seeded = svc.values();
    svc.values() = seeded;
    svc.values()["ServiceName"] = "fuzz";
    svc.values()[property] = in[0];
    svc.environment().clear();
    if (!in[2].empty()) svc.environment()[in[1]] = in[2];

    bool fit = true;
    for (const auto& [key, value] : svc.values())
        if (key.empty() || key[0] != '*')
            fit = fit && !unwritableReason(key, FileField::Key) && !unwritableReason(value, FileField::Value);
    for (const auto& [name, value] : svc.environment())
        fit = fit && !unwritableReason(name, FileField::Key) && !unwritableReason(value, FileField::Value);
    if (!fit) return 0;
    if (!configReadsBack(svc.configText(), svc.values())) fuzzutil::fail("a configuration file does not read back");
    if (!environmentReadsBack(svc.environmentText(), svc.environment()))
        fuzzutil::fail("an environment file does not read back");
    return 0;
}
