#include "net/status_access.h"

#include "config/typed_values.h"

AddressList statusViewersFrom(const CKesuDConfig& config) {
    return addressListValue(config["StatusPageFrom"], "StatusPageFrom");
}

bool mayViewStatus(const AddressList& viewers, const std::optional<InetAddress>& client) {
    if (viewers.empty()) return true;
    return client && viewers.contains(*client);
}
