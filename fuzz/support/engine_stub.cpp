// Stand-in for the engine start in the fuzz harnesses: builds the engine's
// argument vector and environment from the login as the real start does, then
// drops the connection instead of forking and executing anything.
#include <string>
#include <vector>

#include "auth/login_text.h"
#include "daemon/ukesud.h"

void CKesuD::startEngine(tmnet_login_blk& netLogin, CSocket& socket, eSSLRequest sslType) {
    std::string password;
    getPassword(password, netLogin);
    createEnv(loginText(netLogin.login_user), password, sslType);
    std::vector<char*> args;
    createArgs(args, netLogin, socket.getSocket());
    socket.Close();
}
