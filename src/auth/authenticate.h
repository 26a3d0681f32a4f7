// Authentication of one login: a verdict from the service's settings and the
// login block. Nothing here writes to the client or to the service log; the
// caller sends the reply and writes the verdict's log lines.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/identity_values.h"
#include "net/records.h"

struct PamLibrary;
class PamTransaction;

// What the methods that check a system account (OS-User, PAM) tell a refused client.
namespace accountText {
// A wrong password, an unknown user, a locked account: nobody learns which.
inline constexpr const char* kNoMatch = "Given password doesn't match account's password";
// The rest only to a client that gave the right password.
inline constexpr const char* kAccountExpired = "Password expired (account expired)";
inline constexpr const char* kAgedOut = "Password expired (failed to change password";
inline constexpr const char* kPastMaxAge = "Password expired (past its maximum age)";
inline constexpr const char* kMustChange = "Password expired (must be changed)";
// Whatever else the host's account policy refused (where from, when, a locked or
// disabled account, too many failures): the reason is the service log's.
inline constexpr const char* kPolicy = "Login not permitted by the host's account policy";
}  // namespace accountText

// What authentication needs from the configuration, made once before the first connection.
struct AuthSettings {
    using Method = AuthMethodValue::Kind;
    Method method = Method::OsUser;
    std::string passwordFile;      // HT-User(file): the file, as configured
    std::string pamService;        // PAM(service): the service, "ukesud" when none is named
    const PamLibrary* pam = nullptr;  // the PAM library; the host's when null
    std::string accountDummyHash;  // OS-User: a hash setting of the accounts' usual kind, for unknown users
    uid_t serviceOwner = 0;        // who besides root may own a trusted password file
};

// "HT-User" or "HT-User(file)", "Kesu-User" and "PAM" or "PAM(service)" (any
// letter case, read whole) name their methods; every other value, the default
// "OS-User" among them, checks the system's accounts. The dummy hash is left to
// chooseAccountDummyHash.
AuthSettings authSettingsFrom(const CKesuDConfig& config);

// "OS-User", "HT-User", "Kesu-User" or "PAM".
const char* methodName(AuthSettings::Method method);

// A hash setting of the kind most system accounts have, so that refusing an
// unknown user costs what checking a password does.
std::string chooseAccountDummyHash();

// The account a login was checked against.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

struct AuthVerdict {
    enum class Outcome {
        Accepted,
        Refused,    // `reply` goes to the client, which is then disconnected
        Abandoned,  // the connection ends at once without a reply (exit status 255)
    };
    Outcome outcome = Outcome::Refused;
    std::string reply;
    // For the service log, in order; a refusal's own line comes last.
    std::vector<std::string> logLines;
    // The system account a login was verified against (OS-User, and PAM when the
    // name service knows the account PAM authenticated).
    std::optional<Account> account;
    // An accepted PAM login's transaction, whose session the engine's start opens.
    std::shared_ptr<PamTransaction> pam;

    bool accepted() const { return outcome == Outcome::Accepted; }

    static AuthVerdict accept(std::optional<Account> account = std::nullopt);
    // `reply` for the client; the service log gets `logLine` instead when one is
    // given, so that it can keep what the client must not learn.
    static AuthVerdict refuse(const std::string& reply, const std::string& logLine = {});
};

// Checks the login by the configured method. Only a client that knows the
// password learns anything about the account, and refusals before that point
// read the same and take as long whether or not the user exists.
// `clientHost` is the client's address ("192.0.2.7"), which PAM's modules may judge.
AuthVerdict authenticate(const AuthSettings& settings, const tmnet_login_blk& login,
                         std::string_view clientHost = {});

// The methods themselves, for callers that know which one applies.
AuthVerdict authenticateKesu(const tmnet_login_blk& login);
AuthVerdict authenticateHTPasswd(const AuthSettings& settings, const tmnet_login_blk& login);
AuthVerdict authenticateShadowPasswd(const AuthSettings& settings, const tmnet_login_blk& login);
AuthVerdict authenticatePam(const AuthSettings& settings, const tmnet_login_blk& login, const std::string& clientHost);
