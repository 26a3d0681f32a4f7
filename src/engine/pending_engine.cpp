// Stubs until the engine launch lands; delete each as it is implemented.
#include "daemon/ukesud.h"

void CKesuD::startEngine(tmnet_login_blk&, CSocket&, eSSLRequest) {}
