// Checking a login against the service's own password file.
#include <fstream>
#include <string>

#include "auth/login_text.h"
#include "auth/password_hash.h"
#include "config/helpers.h"
#include "daemon/ukesud.h"

bool CKesuD::authenticateHTPasswd(tmnet_login_blk& netLogin, CSocket& socket) {
    const std::string fileName = extractValue(m_configInfo["AuthenticationMethod"]);
    // Opened afresh for every login, so edits apply without a restart.
    std::ifstream file;
    if (!fileName.empty()) file.open(fileName);
    if (!file.is_open()) return failAuthentication("Can't open HTPasswd file " + fileName, socket);

    const pwhash::Entry entry = pwhash::findEntry(file, loginText(netLogin.login_user));
    switch (entry.status) {
        case pwhash::EntryStatus::NotFound:
            return failAuthentication("User not found in HTPasswd file " + fileName, socket);
        case pwhash::EntryStatus::PasswordMissing:
            return failAuthentication("Password missing from HTPasswd file " + fileName, socket);
        case pwhash::EntryStatus::Found:
            break;
    }
    if (!pwhash::verifyPassword(loginText(netLogin.login_passwd), entry.hash))
        return failAuthentication("Incorrect password", socket);
    return succeedAuthentication(socket);
}
