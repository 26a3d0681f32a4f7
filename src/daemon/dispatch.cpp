#include "daemon/dispatch.h"

#include <strings.h>

#include "daemon/ps_display.h"
#include "install/install.h"

namespace {

// Installers live until the process ends; kept here so that nothing reports them as lost.
CServiceInstall* g_installers[2] = {nullptr, nullptr};

// Builds the installer for one action; null when it cannot work here (its
// constructor has said why on standard error).
CServiceInstall* installerFor(int argc, const char** argv) {
    CServiceInstall* installer = CServiceInstall::getInstaller(argc, argv);
    g_installers[g_installers[0] ? 1 : 0] = installer;
    return installer->m_curDirKnown ? installer : nullptr;
}

bool is(const char* arg, const char* option) { return ::strcasecmp(arg, option) == 0; }

}  // namespace

int ukesudMain(int argc, char** argv) {
    save_ps_display_args(argc, argv);
    const auto args = const_cast<const char**>(argv);

    if (argc <= 1 || lookForHelp(argc, args)) {
        usage(argc, args);
        return 0;
    }

    if (is(argv[1], "-makecert")) return makeDefaultCertificatePair(argc);

    if (argc == 2) {
        CServiceInstall* installer = installerFor(argc, args);
        if (!installer) return 1;
        installer->startService(argv[1]);
        return 0;
    }

    const char* job = argv[1];
    if (is(job, "-status")) {
        if (argc == 3) pingService(argv[0], argv[2]);
        usage(argc, args);
        return 0;
    }
    if (is(job, "-install") || is(job, "-modify") || is(job, "-replace") || is(job, "-remove") ||
        is(job, "-start") || is(job, "-stop")) {
        CServiceInstall* installer = installerFor(argc, args);
        if (!installer) return 1;
        if (is(job, "-install")) {
            installer->Install(argc, args);
        } else if (is(job, "-modify")) {
            installer->Modify(argc, args);
        } else if (is(job, "-replace")) {
            installer->Remove(argc, args);
            CServiceInstall* second = installerFor(argc, args);
            if (!second) return 1;
            second->Install(argc, args);
        } else if (is(job, "-remove")) {
            installer->Remove(argc, args);
        } else if (is(job, "-start")) {
            installer->startService(argv[2]);
        } else {
            installer->stopService(argv[2], true);
        }
    }
    // "-pause" and unknown words do nothing.
    return 0;
}
