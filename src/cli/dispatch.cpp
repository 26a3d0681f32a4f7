#include "cli/dispatch.h"

#include <strings.h>

#include <exception>
#include <memory>
#include <string>

#include "daemon/run_service.h"
#include "install/install.h"
#include "install/term.h"
#include "util/ps_display.h"

namespace {

// Builds the installer for one action; null when it cannot work here (its
// constructor has said why on standard error). Its start action runs the service in this process.
std::unique_ptr<CServiceInstall> installerFor(int argc, const char** argv) {
    std::unique_ptr<CServiceInstall> installer = CServiceInstall::getInstaller(argc, argv, runService);
    if (!installer->m_curDirKnown) installer.reset();
    return installer;
}

bool is(const char* arg, const char* option) { return ::strcasecmp(arg, option) == 0; }

int dispatch(int argc, char** argv) {
    const auto args = const_cast<const char**>(argv);

    if (argc <= 1 || lookForHelp(argc, args)) {
        usage(argc, args);
        return 0;
    }

    if (is(argv[1], "-makecert")) return makeDefaultCertificatePair(argc);

    if (argc == 2) {
        const auto installer = installerFor(argc, args);
        if (!installer) return 1;
        return installer->startService(argv[1]);
    }

    const char* job = argv[1];
    if (is(job, "-status")) {
        if (argc == 3) return pingService(argv[0], argv[2]);
        usage(argc, args);
        return 0;
    }
    if (is(job, "-install") || is(job, "-modify") || is(job, "-replace") || is(job, "-remove") ||
        is(job, "-start") || is(job, "-stop")) {
        const auto installer = installerFor(argc, args);
        if (!installer) return 1;
        if (is(job, "-install")) {
            installer->Install(argc, args);
        } else if (is(job, "-modify")) {
            installer->Modify(argc, args);
        } else if (is(job, "-replace")) {
            installer->Remove(argc, args);
            const auto second = installerFor(argc, args);
            if (!second) return 1;
            second->Install(argc, args);
        } else if (is(job, "-remove")) {
            installer->Remove(argc, args);
        } else if (is(job, "-start")) {
            return installer->startService(argv[2]);
        } else {
            installer->stopService(argv[2], true);
        }
    }
    // "-pause" and unknown words do nothing.
    return 0;
}

}  // namespace

int ukesudMain(int argc, char** argv) {
    save_ps_display_args(argc, argv);
    // What no job handled itself ends the program with a message, not with an abort.
    try {
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        sayLine(std::string("Error - ") + e.what());
        return 1;
    }
}
