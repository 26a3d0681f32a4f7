// Checking a login against the service's own password file.
#include <unistd.h>

#include <sstream>
#include <string>

#include "auth/login_text.h"
#include "auth/password_hash.h"
#include "config/helpers.h"
#include "config/trusted_file.h"
#include "daemon/ukesud.h"

bool CKesuD::authenticateHTPasswd(tmnet_login_blk& netLogin, CSocket& socket) {
    const std::string fileName = extractValue(m_configInfo["AuthenticationMethod"]);
    // No refusal names the file: its path is the service log's business.
    const std::string cantOpen = "Can't open HTPasswd file";
    // Opened afresh for every login, so edits apply without a restart. A file
    // that others could change would let them add accounts of their own.
    std::string untrusted;
    UniqueFd fd;
    if (!fileName.empty()) fd = openTrustedForRead(fileName, getuid(), untrusted);
    if (!untrusted.empty())
        return failAuthentication(cantOpen, socket, "Refusing HTPasswd file " + fileName + ": " + untrusted);
    std::string content;
    if (!fd || !readWholeFile(fd.get(), content)) return failAuthentication(cantOpen, socket, cantOpen + " " + fileName);
    fd.reset();

    std::istringstream file(std::move(content));
    const std::string password = loginText(netLogin.login_passwd);
    const pwhash::Entry entry = pwhash::findEntry(file, loginText(netLogin.login_user));
    // Whether a name is in the file is told to the service log only, after the
    // same work as for a wrong password.
    const std::string noMatch = "Incorrect password";
    switch (entry.status) {
        case pwhash::EntryStatus::NotFound:
            pwhash::spendDummyCheck(password, entry.dummy);
            return failAuthentication(noMatch, socket, "User not found in HTPasswd file " + fileName);
        case pwhash::EntryStatus::PasswordMissing:
            pwhash::spendDummyCheck(password, entry.dummy);
            return failAuthentication(noMatch, socket, "Password missing from HTPasswd file " + fileName);
        case pwhash::EntryStatus::Found:
            break;
    }
    if (!pwhash::verifyPasswordEvenly(password, entry.hash, entry.dummy)) return failAuthentication(noMatch, socket);
    return succeedAuthentication(socket);
}
