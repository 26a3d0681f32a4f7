// The verdicts a login client receives.
#include <cstring>
#include <string>

#include "daemon/ukesud.h"

bool CKesuD::failAuthentication(const std::string& failureMessage, CSocket& socket, const std::string& logMessage) {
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
    const tmnet_stat_blk accepted = {0, 1};
    socket.Write(&accepted, sizeof accepted);
    return true;
}
