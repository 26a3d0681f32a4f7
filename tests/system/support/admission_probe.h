// Logins, status pages and waits from many loopback sources, for the tests of what a service admits before
// login (caps, penalties, floods).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

namespace sbx {

enum class Outcome { engine, refused, notServed };

// How one login is tried: the account (Kesu-User takes any password), where the refusal's text and the
// session go when wanted, and the service's address.
struct LoginTry {
    std::string user = "kesu";
    std::string password = "kesu-secret";
    std::string* refusal = nullptr;
    std::unique_ptr<kesu::Connection>* keep = nullptr;  // the session, kept open, after the engine's report
    std::string host = "127.0.0.1";
};

// One login from `source`: the engine reported (up to its END line), refused, or not served at all.
Outcome loginFrom(const std::string& source, int port, const LoginTry& how = {});

// The answer to "GET path", asked for from `source`.
std::string getFrom(const std::string& source, int port, const std::string& path = "/");

// A row of the status page as the service writes it.
std::string statusRow(const std::string& name, const std::string& value);

// How many of `conns` the service has closed by the end of the wait.
size_t closedWithin(std::vector<Conn>& conns, Millis wait);

}  // namespace sbx
