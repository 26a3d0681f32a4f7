#include "util/text.h"

#include <strings.h>

#include "util/login_path.h"

bool icmp(const std::string& left, const std::string& right) {
    return ::strcasecmp(left.c_str(), right.c_str()) == 0;
}

bool icmp(const std::string& left, const std::string& right, size_t len) {
    return ::strncasecmp(left.c_str(), right.c_str(), len) == 0;
}

void trimTrailing(std::string& str, int (*functor)(int)) {
    while (!str.empty() && functor(static_cast<unsigned char>(str.back()))) str.pop_back();
}

LOGIN_PATH char* decimalBefore(char* end, unsigned long value) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}
