// `ukesud -makecert`: the default certificate pair on its own, for package scripts and first set-ups that
// want it before any service is installed. It never replaces a pair that is in place.
#include <unistd.h>

#include <string>

#include "cli/dispatch.h"
#include "install/term.h"
#include "net/default_cert.h"

int makeDefaultCertificatePair(int argc) {
    if (argc != 2) {
        sayLine("Error - -makecert takes no further arguments");
        return 1;
    }
    const std::string cert = defaultCertificateFile(), key = defaultPrivateKeyFile();
    if (access(cert.c_str(), F_OK) == 0 && access(key.c_str(), F_OK) == 0) {
        sayLine("The default certificate pair is in place: " + cert + ", " + key);
        return 0;
    }
    try {
        ensureDefaultCertificatePair();
    } catch (const CertificateError& e) {
        sayLine(std::string("Error - can't create the default certificate pair: ") + e.what());
        return 1;
    }
    sayLine("Created the default certificate pair: " + cert + ", " + key);
    return 0;
}
