#include "net/replies.h"

#include "util/login_path.h"

LOGIN_PATH void sendAcceptance(CSocket& socket) {
    const tmnet_stat_blk accepted = {0, 1};
    socket.Write(&accepted, sizeof accepted);
}

LOGIN_PATH void sendRefusal(CSocket& socket, const std::string& text) {
    const tmnet_stat_blk refused = {0, 0};
    socket.Write(&refused, sizeof refused);
    // The length counts the terminating NUL, which travels with the text.
    socket.writeMsgLen(text.size() + 1);
    socket.Write(text.c_str(), text.size() + 1);
    socket.Close();
}

void refuseLogin(ServiceLog& log, CSocket& socket, const std::string& text) {
    log.write(text);
    sendRefusal(socket, text);
}
