#include "daemon/login_session.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>

namespace {

void writeLines(ServiceLog& log, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text.append(line).append(1, '\n');
    if (!text.empty()) log.writeText(text);
}

}  // namespace

bool openLoginSession(PamTransaction& pam, LaunchPlan& plan, const LaunchSettings& settings, ServiceLog& log) {
    const IdentityFailure failure = applyGroupsHere(plan);
    if (failure.failed()) {
        log.write(identityFailureLine(plan.identity, failure));
        return false;
    }
    PamTransaction::Session session = pam.openSession();
    // Nothing after this asks for the password: PAM's copy goes now.
    pam.forgetPassword();
    writeLines(log, session.logLines);
    if (!session.opened) {
        closeLoginSession(pam, log);
        return false;
    }
    // pam_setcred may have added groups: none of them may be group 0 unless the service's were chosen.
    if (const IdentityFailure held = heldGroupsFailure(plan); held.failed()) {
        log.write(identityFailureLine(plan.identity, held));
        closeLoginSession(pam, log);
        return false;
    }
    addSessionEnvironment(plan, settings, session.environment);
    return true;
}

void waitForEngine(pid_t engine) {
    // Ignored SIGCHLD: the wait returns ECHILD once the engine has ended and been reaped.
    while (::waitpid(engine, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void closeLoginSession(PamTransaction& pam, ServiceLog& log) { writeLines(log, pam.closeSession()); }
