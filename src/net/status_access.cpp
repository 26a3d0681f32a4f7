#include "net/status_access.h"

bool mayViewStatus(const AddressList& viewers, const std::optional<InetAddress>& client) {
    if (viewers.empty()) return true;
    return client && viewers.contains(*client);
}
