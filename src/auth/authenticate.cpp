// Choosing the authentication method for a login, and the method that leaves
// the check to the engine.
#include <string>

#include "auth/login_text.h"
#include "config/helpers.h"
#include "daemon/ps_display.h"
#include "daemon/ukesud.h"
#include "engine/launch_marker.h"

bool CKesuD::authenticate(tmnet_login_blk& netLogin, CSocket& socket) {
    set_ps_display("authenticating client");
    const std::string method = m_configInfo["AuthenticationMethod"];
    if (icmp(method, "HT-User", 7)) return authenticateHTPasswd(netLogin, socket);
    if (icmp(method, "Kesu-User")) return authenticateKesu(netLogin, socket);
    if (!checkLoginRestrictions(netLogin, socket)) return false;
    return authenticateShadowPasswd(netLogin, socket);
}

// Site rules on who may log in before the account check belong here.
bool CKesuD::checkLoginRestrictions(tmnet_login_blk&, CSocket&) { return true; }

bool CKesuD::authenticateKesu(tmnet_login_blk& netLogin, CSocket& socket) {
    // The engine tells a service-checked login from a typed password by the
    // launch marker, so a typed password must never be able to pose as one.
    const std::string password = loginText(netLogin.login_passwd);
    if (password.compare(0, kLaunchMarker.size(), kLaunchMarker) == 0)
        return failAuthentication("Password may not begin with control characters", socket);
    return succeedAuthentication(socket);
}
