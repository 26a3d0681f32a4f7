/*
 * Vets text before it becomes a service name or goes into a script: the plain test is silent,
 * while the two checks also print why they refuse.
 */
#include "install/service_name.h"

#include "install/term.h"

bool isValidServiceName(const std::string& name) {
    if (name.empty() || name[0] == '.' || name[0] == '-') return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool checkServiceName(const std::string& name) {
    if (isValidServiceName(name)) return true;
    if (name.empty()) {
        sayLine("Error - you must name the service (-name=serviceName)");
        return false;
    }
    // Must come before the message below, which echoes the name: a line break or escape character
    // in it would reach the terminal.
    if (!checkPrintable(name, "service name")) return false;
    sayLine("Error - the service name '" + name + "' can't be used: a service name may hold only letters,");
    sayLine("        digits, '.', '_' and '-', and may not begin with '.' or '-'");
    return false;
}

bool checkPrintable(const std::string& value, const std::string& what) {
    for (unsigned char c : value) {
        // Bytes from 0x80 up pass, so UTF-8 text is accepted.
        if (c < 0x20 || c == 0x7f) {
            sayLine("Error - the " + what + " holds a line break or another control character");
            return false;
        }
    }
    return true;
}
