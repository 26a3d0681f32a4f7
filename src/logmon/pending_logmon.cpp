// Stubs until the log monitor lands; delete each as it is implemented.
#include "daemon/ukesud.h"

void CKesuD::monitorLog() {}
