// Macro expansion in audit event data.
#include "logmon/lm_macros.h"

namespace {

constexpr std::string_view kSequenceNumber = "$(sequenceNumber)";
constexpr std::string_view kLogFilename = "$(logFilename)";

}  // namespace

bool expandMacros(std::string_view event, unsigned int& sequence, std::string_view fileName, std::string& out) {
    bool expanded = false;
    for (;;) {
        const size_t dollar = event.find("$(");
        if (dollar == std::string_view::npos) break;
        std::string_view at = event.substr(dollar);
        if (at.starts_with(kSequenceNumber)) {
            out.append(event.substr(0, dollar)).append(std::to_string(++sequence));
            event.remove_prefix(dollar + kSequenceNumber.size());
            expanded = true;
        } else if (at.starts_with(kLogFilename)) {
            out.append(event.substr(0, dollar)).append(fileName);
            event.remove_prefix(dollar + kLogFilename.size());
            expanded = true;
        } else {
            // Any other "$(" is text, a field such as user="$(" included; the scan goes on after its "$".
            out.append(event.substr(0, dollar + 1));
            event.remove_prefix(dollar + 1);
        }
    }
    out.append(event);
    return expanded;
}
