#include "cli/dispatch.h"

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "daemon/run_service.h"
#include "install/install.h"
#include "install/registration.h"
#include "install/term.h"
#include "util/process_title.h"
#include "util/service_log.h"
#include "util/text.h"
#include "util/version.h"

namespace {

// The exit status of a command line that names no action this program has, or an action without its argument.
constexpr int kUsageError = 2;

// Builds the installer for one action; null when it cannot work here (its
// constructor has said why on standard error). Its start action runs the service in this process.
std::unique_ptr<CServiceInstall> installerFor(int argc, const char** argv) {
    std::unique_ptr<CServiceInstall> installer = CServiceInstall::getInstaller(argc, argv, runService);
    if (!installer->knowsCurrentDirectory()) installer.reset();
    return installer;
}

bool is(const char* arg, const char* option) { return icmp(arg, option); }

int status(bool succeeded) { return succeeded ? 0 : 1; }

// The action words that take the rest of the command line.
constexpr const char* kActions[] = {"-install", "-modify", "-replace", "-remove",   "-start", "-stop",
                                    "-status",  "-check",  "-reload",  "-makecert", "-pause"};

bool isAction(const char* arg) {
    for (const char* action : kActions)
        if (is(arg, action)) return true;
    return false;
}

int usageError(const std::string& text) {
    sayLine("Error - " + text + "; " + "run ukesud -help for the usage");
    return kUsageError;
}

// The service path a command line's argument stands for (a plain name finds the
// installed service wherever it lives); nothing, after an Error, for a name found nowhere.
std::optional<std::string> locatedPath(const std::string& named) {
    const ServiceLocation location = locateService(named);
    if (!location.found) {
        sayNotInstalled(named);
        return std::nullopt;
    }
    return location.path;
}

int startNamed(CServiceInstall& installer, const char* named) {
    const std::optional<std::string> path = locatedPath(named);
    return path ? installer.startService(path->c_str()) : 1;
}

int runInstallerAction(const char* job, int argc, const char** args) {
    const auto installer = installerFor(argc, args);
    if (!installer) return 1;
    if (is(job, "-install")) return status(installer->Install(argc, args));
    if (is(job, "-modify")) return status(installer->Modify(argc, args));
    if (is(job, "-remove")) return status(installer->Remove(argc, args));
    if (is(job, "-start")) return startNamed(*installer, args[2]);
    if (is(job, "-stop")) return status(installer->stopService(args[2], true));
    // -replace: a value the files can't carry refuses it before the installed service is removed;
    // the new installation goes ahead even when there was nothing to remove.
    if (!installer->checkCommandLineValues(argc, args)) return 1;
    const bool removed = installer->Remove(argc, args);
    const auto second = installerFor(argc, args);
    if (!second) return 1;
    return status(second->Install(argc, args) && removed);
}

int dispatch(int argc, char** argv) {
    const auto args = const_cast<const char**>(argv);

    if (argc <= 1 || lookForHelp(argc, args)) {
        usage(argc, args);
        return 0;
    }
    const char* job = argv[1];
    if (is(job, "--version") || is(job, "-version")) {
        std::cout << "ukesud " << programVersion() << std::endl;
        return 0;
    }
    if (is(job, "-makecert")) return makeDefaultCertificatePair(argc);
    if (is(job, "-pause")) return 0;

    if (argc == 2) {
        if (isAction(job)) return usageError(std::string(job) + " needs a service name");
        // A service path never begins with a dash; an option alone is a mistake, not a service to start.
        if (job[0] == '-') return usageError("unknown action '" + oneLine(job) + "'");
        const auto installer = installerFor(argc, args);
        if (!installer) return 1;
        return startNamed(*installer, job);
    }

    if (is(job, "-status") || is(job, "-check") || is(job, "-reload")) {
        if (argc != 3) return usageError(std::string(job) + " takes one service name");
        if (is(job, "-reload")) {
            const std::optional<std::string> path = locatedPath(serviceArgument(argv[2]));
            return path ? reloadService(path->c_str()) : 1;
        }
        // A service that is nowhere may still have a PID file: the status query says what it finds.
        if (is(job, "-status")) return pingService(argv[0], locateService(serviceArgument(argv[2])).path.c_str());
        const std::optional<std::string> path = locatedPath(serviceArgument(argv[2]));
        return path ? checkService(path->c_str()) : 1;
    }
    if (is(job, "-install") || is(job, "-modify") || is(job, "-replace") || is(job, "-remove") ||
        is(job, "-start") || is(job, "-stop"))
        return runInstallerAction(job, argc, args);
    return usageError("unknown action '" + oneLine(job) + "'");
}

}  // namespace

int ukesudMain(int argc, char** argv) {
    saveProcessTitleArea(argc, argv);
    // What no job handled itself ends the program with a message, not with an abort.
    try {
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        sayLine(std::string("Error - ") + e.what());
        return 1;
    }
}
