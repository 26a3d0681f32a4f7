// Stubs until the daemon lifecycle, listener and status page land; delete each as it is implemented.
#include "daemon/ukesud.h"
#include "install/install.h"
#include "logmon/logmon.h"

CKesuD* thisService = nullptr;
CKesuD::CKesuD() = default;
CKesuD::~CKesuD() = default;
void LinuxInstall::startService(const char*) {}
void CKesuD::configureClientSocket(SOCKET) {}
void CKesuD::handleHTTP(CSocket&) {}
int CKesuD::ErrorHandler(const char*, bool, bool, int err) { return err; }
bool CKesuD::createListener() { return true; }
