// Stubs until the TLS context lands; delete each as it is implemented.
#include "daemon/ukesud.h"

bool CKesuDConfig::isSSLRequired() { return false; }
bool CKesuDConfig::isSSLDisabled() { return true; }
void CKesuD::initializeSSL() {}
