// The log monitor's watched descriptors, kept in one epoll instance.
#include <sys/epoll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "logmon/logmon.h"
#include "util/error.h"

lmSocketMap::lmSocketMap(SOCKET listenerSocket) : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_listener(listenerSocket) {
    if (!m_epoll) throw Error(std::string("epoll_create1() failed ") + std::strerror(errno));
    // Stored with a null client, so operator[] gives nullptr for the listener as for an unknown
    // descriptor.
    add(listenerSocket, nullptr);
}

lmSocketMap::~lmSocketMap() = default;

void lmSocketMap::watch(SOCKET socket) {
    epoll_event ev{};
    // Level-triggered: bytes left after a single read are reported again by the next wait.
    ev.events = EPOLLIN;
    ev.data.fd = socket;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, socket, &ev) != 0)
        throw Error(std::string("epoll_ctl() failed ") + std::strerror(errno));
}

void lmSocketMap::add(SOCKET socket, std::unique_ptr<lmClient> client) {
    // Comes first so that a failure throws with the map unchanged; the client is then destroyed
    // with the parameter.
    watch(socket);
    if (socket == m_listener) m_listenerWatched = true;
    m_map[socket] = std::move(client);
}

void lmSocketMap::remove(lmClient* client) {
    if (!client) return;
    SOCKET socket = client->getSocket();
    auto it = m_map.find(socket);
    if (it == m_map.end() || it->second.get() != client) return;
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
    // Erased only after EPOLL_CTL_DEL, which needs the descriptor still open.
    m_map.erase(it);  // destroys the client, which closes its connection
}

lmClient* lmSocketMap::operator[](SOCKET socket) const {
    auto it = m_map.find(socket);
    return it == m_map.end() ? nullptr : it->second.get();
}

int lmSocketMap::getMin() const { return m_map.empty() ? INT_MAX : m_map.begin()->first; }

int lmSocketMap::getMax() const { return m_map.empty() ? 0 : m_map.rbegin()->first; }

// A snapshot of borrowed pointers: the caller may remove clients while walking it, but each
// pointer dies with its removal.
std::vector<lmClient*> lmSocketMap::clients() const {
    std::vector<lmClient*> result;
    result.reserve(m_map.size());
    for (const auto& [socket, client] : m_map)
        if (client) result.push_back(client.get());
    return result;
}

void lmSocketMap::watchListener(bool on) {
    if (on == m_listenerWatched || !m_map.count(m_listener)) return;
    if (on) {
        watch(m_listener);
    } else {
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_listener, nullptr);
    }
    // Not reached if watch() throws, so the flag still says unwatched.
    m_listenerWatched = on;
}

// A paused client stays in the map and keeps its connection. Repeating a call is harmless: epoll
// refuses the duplicate and the result is ignored.
void lmSocketMap::watchClient(SOCKET socket, bool on) {
    if (socket == m_listener || !m_map.count(socket)) return;
    if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = socket;
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, socket, &ev);
    } else {
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
    }
}

// The mask applies only during the wait; a signal it lets in ends the wait with -1 and EINTR,
// which the caller must handle.
int lmSocketMap::wait(epoll_event* events, int maxEvents, int timeoutMs, const sigset_t* waitMask) {
    return ::epoll_pwait(m_epoll.get(), events, maxEvents, timeoutMs, waitMask);
}
