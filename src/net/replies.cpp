// The verdicts a login client receives.
#include <cstring>
#include <string>

#include "daemon/ukesud.h"

// A client that holds its verdict may ask for the status page at once, so each verdict is counted in the
// service's totals before it is sent.
bool CKesuD::failAuthentication(const std::string& failureMessage, CSocket& socket, const std::string& logMessage) {
    countLogin(false);
    return refuseLogin(failureMessage, socket, logMessage);
}

bool CKesuD::refuseLogin(const std::string& failureMessage, CSocket& socket, const std::string& logMessage) {
    m_log.write(logMessage.empty() ? failureMessage : logMessage);
    const tmnet_stat_blk refused = {0, 0};
    socket.Write(&refused, sizeof refused);
    // The length counts the terminating NUL, which travels with the text.
    socket.writeMsgLen(failureMessage.size() + 1);
    socket.Write(failureMessage.c_str(), failureMessage.size() + 1);
    socket.Close();
    return false;
}

bool CKesuD::succeedAuthentication(CSocket& socket) {
    countLogin(true);
    const tmnet_stat_blk accepted = {0, 1};
    socket.Write(&accepted, sizeof accepted);
    return true;
}
