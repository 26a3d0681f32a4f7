// Checking a login against the service's own password file.
#include <string>
#include <string_view>

#include "auth/authenticate.h"
#include "auth/password_hash.h"
#include "util/login_path.h"
#include "util/trusted_file.h"

LOGIN_PATH AuthVerdict authenticateHTPasswd(const AuthSettings& settings, const tmnet_login_blk& login) {
    const std::string& fileName = settings.passwordFile;
    // No refusal names the file: its path is the service log's business.
    constexpr const char* cantOpen = "Can't open HTPasswd file";
    // Opened afresh for every login, so edits apply without a restart. A file
    // that others could change would let them add accounts of their own.
    TrustedFile opened;
    if (!fileName.empty()) opened = openTrustedForRead(fileName, settings.serviceOwner);
    if (!opened.refusal.empty())
        return AuthVerdict::refuse(cantOpen, "Refusing HTPasswd file " + fileName + ": " + opened.refusal);
    UniqueFd& fd = opened.fd;
    std::pmr::string content;
    if (!fd || !readWholeFile(fd.get(), content))
        return AuthVerdict::refuse(cantOpen, std::string(cantOpen) + " " + fileName);
    fd.reset();

    const std::string_view password = loginView(login.login_passwd);
    const pwhash::Entry entry = pwhash::findEntry(content, loginView(login.login_user));
    // Whether a name is in the file is told to the service log only, after the
    // same work as for a wrong password.
    constexpr const char* noMatch = "Incorrect password";
    switch (entry.status) {
        case pwhash::EntryStatus::NotFound:
            pwhash::spendDummyCheck(password, entry.dummy);
            return AuthVerdict::refuse(noMatch, "User not found in HTPasswd file " + fileName);
        case pwhash::EntryStatus::PasswordMissing:
            pwhash::spendDummyCheck(password, entry.dummy);
            return AuthVerdict::refuse(noMatch, "Password missing from HTPasswd file " + fileName);
        case pwhash::EntryStatus::Found:
            break;
    }
    if (!pwhash::verifyPasswordEvenly(password, entry.hash, entry.dummy)) return AuthVerdict::refuse(noMatch);
    return AuthVerdict::accept();
}
