// Checks of the engine program beyond its file type: who could replace it, and
// whether the identity the engines take can run it at all.
#pragma once

#include <string>

#include "config/findings.h"
#include "config/proptype.h"

// The engine runs for every login, as whoever logs in or as a fixed account: no
// one but root (and the service's own user) may be able to replace it. A file or
// a directory above it (along the path as written and the one a link leads to)
// that group or others may write is an Error (a directory with the sticky bit
// excepted); one owned by another account is a Warning that names the account.
// `engine` is relative to the working directory.
Findings checkEngineOwnership(const std::string& engine);

// What the messages about a file that others could replace say: the file
// ("the engine that you named (PATH)"), what its replacer could then do, and
// the mode that fixes the file itself ("0755", "go-w").
struct ReplaceableFile {
    std::string subject;
    std::string consequence;
    std::string mode;
    std::string key;  // the property that names the file, if one does
};

// The rule of checkEngineOwnership for any file the service trusts, which need
// not exist yet (then only the directories above it are judged).
Findings checkNotReplaceable(const std::string& path, const ReplaceableFile& file);

// A root service does what its configuration and environment files say (which
// engine runs, as whom, with which variables): the rule of the engine holds for
// them too (the environment file only when there is one). Names are relative to
// the working directory, the service's own.
Findings checkServiceFiles(const std::string& configName, const std::string& environmentName);

// Whether the identity of the engines can search every directory above the
// engine and execute it: an Error for a fixed identity (NamedUser, ServiceOwner,
// or no user switch) that cannot, a Warning for LogonUser when others cannot
// (users who neither own it nor share its group). Files with an access ACL are
// not judged.
Findings checkEngineAccess(const propType& values);
