#include "config/config.h"
#include "config/helpers.h"

bool CKesuDConfig::isSSLRequired() { return icmp((*this)["SSLMode"], "required"); }

bool CKesuDConfig::isSSLDisabled() { return icmp((*this)["SSLMode"], "disabled"); }
