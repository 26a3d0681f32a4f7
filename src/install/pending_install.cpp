// Stubs until the installer operations land; delete each as it is implemented.
#include "install/install.h"

void CServiceInstall::Install(int, const char**) {}
bool CServiceInstall::Modify(int, const char**) { return false; }
bool CServiceInstall::Remove(int, const char**) { return false; }
void LinuxInstall::stopService(const char*, bool) {}
void LinuxInstall::registerService() {}
bool LSBInstall::writeInitScript(const char*) { return false; }
void LSBInstall::deleteInitScript() {}
bool RedhatInstall::writeInitScript(const char*) { return false; }
void RedhatInstall::deleteInitScript() {}
