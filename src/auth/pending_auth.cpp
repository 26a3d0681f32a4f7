// Stubs until authentication lands; delete each as it is implemented.
#include "daemon/ukesud.h"

bool CKesuD::authenticate(tmnet_login_blk&, CSocket&) { return false; }
