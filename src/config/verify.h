// The configuration check shared by the loader and the installer. Every step
// runs even after a failure, so that one run reports every problem; the service
// may run when no finding is an Error.
#pragma once

#include <string>
#include <vector>

#include "config/findings.h"
#include "config/proptype.h"

// The values' forms, then the checks of the service's kind. Fills in the names
// a login service leaves unsaid (ServiceName, DisplayName).
Findings verifyConfig(propType& values);
// The engine program named `engineName`: a regular, executable file that nobody
// but root and the service's user can replace (engine_checks.h). A set-user-ID
// engine is a Warning only, naming `authenticationMethod`.
Findings checkEngineFile(const std::string& engineName, const std::string& authenticationMethod);
// The PAM service has a stack file of its own in one of `stackDirectories` (searched
// in PAM's order, the first is the one to name); otherwise PAM would use another's.
Findings checkPamService(const std::string& service, const std::vector<std::string>& stackDirectories);
