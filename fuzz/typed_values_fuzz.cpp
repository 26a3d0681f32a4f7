// Typed property values: numbers, ports, choices and yes/no values against
// models written from the forms, and the check against the readers. The first
// byte picks the property whose rule the rest is checked by.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/propnames.h"
#include "config/typed_values.h"
#include "fuzz_util.h"

namespace {

// The value of `digits` in `base`, or nothing when a character is not a digit, there is none, or it overflows.
std::optional<std::uint64_t> modelDigits(const std::string& digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : digits) {
        unsigned d = 99;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
        if (d >= base) return std::nullopt;
        value = value * base + d;
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> modelBased(const std::string& text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) return modelDigits(text.substr(2), 16);
    if (text.size() > 1 && text[0] == '0') return modelDigits(text.substr(1), 8);
    return modelDigits(text, 10);
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void expectSame(std::optional<std::uint64_t> got, std::optional<std::uint64_t> model, const char* what) {
    if (got != model) fuzzutil::fail(std::string(what) + " differs from the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::uint64_t limit = data[0] < 64 ? 0777 : data[0] < 128 ? 65535 : UINT64_MAX;

    auto within = [&](std::optional<std::uint64_t> v, std::uint64_t min) -> std::optional<std::uint64_t> {
        if (!v || *v < min || *v > limit) return std::nullopt;
        return v;
    };
    expectSame(parseDecimal(text, 1, limit), within(modelDigits(text, 10), 1), "decimal");
    expectSame(parseBasedNumber(text, 0, limit), within(modelBased(text), 0), "based number");

    const auto port = parsePort(text);
    const auto modelPort = modelDigits(text, 10);
    if (port.has_value() != (modelPort && *modelPort >= 1 && *modelPort <= 65535)) fuzzutil::fail("port accepted");
    if (port && *port != *modelPort) fuzzutil::fail("port differs from the model");

    const std::string folded = lower(text);
    const auto mode = parseSSLMode(text);
    const std::optional<SSLMode> modelMode = folded == "optional"   ? std::optional(SSLMode::Optional)
                                             : folded == "required" ? std::optional(SSLMode::Required)
                                             : folded == "disabled" ? std::optional(SSLMode::Disabled)
                                                                    : std::nullopt;
    if (mode != modelMode) fuzzutil::fail("SSLMode differs from the model");

    const auto yes = parseBool(text);
    const bool truth = folded == "true" || (text.size() == 1 && std::string("tTyY1").find(text[0]) != std::string::npos);
    const bool lie = folded == "false" || (text.size() == 1 && std::string("fFnN0").find(text[0]) != std::string::npos);
    if (yes != (truth ? std::optional(true) : lie ? std::optional(false) : std::nullopt))
        fuzzutil::fail("yes/no value differs from the model");
    // The one reader of every yes/no property: the value, or else the property's default.
    const propDescription& any = propNames[data[0] % propCount];
    if (booleanValue(any.propName, text) != yes.value_or(parseBool(any.propDefault).value_or(false)))
        fuzzutil::fail("a yes/no reading differs from its value or default");

    const auto type = parseServiceType(text);
    const std::optional<ServiceType> modelType = folded == "login"        ? std::optional(ServiceType::Login)
                                                 : folded == "logmonitor" ? std::optional(ServiceType::LogMonitor)
                                                                          : std::nullopt;
    if (type != modelType) fuzzutil::fail("ServiceType differs from the model");

    // The check and the reader of a property agree: what the check passes reads back, the rest throws.
    const propDescription& row = propNames[data[0] % propCount];
    const ValueRule* rule = valueRule(row.propName);
    if (rule == nullptr) return 0;
    const bool fits = valueFits(*rule, text);
    try {
        switch (rule->kind) {
            case ValueRule::Kind::Port: portValue(text); break;
            case ValueRule::Kind::Choice:
                if (parseChoice(text, rule->choices).has_value() != fits) fuzzutil::fail("choice and check differ");
                return 0;
            case ValueRule::Kind::AddressList: addressListValue(text, row.propName); break;
            // A single address is read where it is listened on (a host name is resolved there), and a form
            // of its own by its own reader: address_list_fuzz and admission_values_fuzz hold those to models.
            case ValueRule::Kind::Address:
            case ValueRule::Kind::Form: return 0;
            default: numberValue(row.propName, text); break;
        }
        if (!fits) fuzzutil::fail("a reader took a value the check refuses");
    } catch (const BadValue& e) {
        if (fits) fuzzutil::fail("a reader refused a value the check passes");
        if (std::string(e.what()) != badValueText(*rule, text)) fuzzutil::fail("unexpected message");
    }
    return 0;
}
