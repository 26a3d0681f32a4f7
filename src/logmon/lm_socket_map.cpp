// The log monitor's watched descriptors, kept in one epoll instance.
#include <sys/epoll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "logmon/logmon.h"
#include "util/error.h"

// `m_listener` must be set before add() runs, which compares against it to mark the listener as
// watched.
lmSocketMap::lmSocketMap(SOCKET listenerSocket) : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_listener(listenerSocket) {
    if (!m_epoll) throw Error(std::string("epoll_create1() failed ") + std::strerror(errno));
    add(listenerSocket, nullptr);
}

lmSocketMap::~lmSocketMap() = default;

// Level-triggered, as EPOLLET is not set: input left unread is reported again by the next wait.
// The event carries the descriptor, the key for operator[].
void lmSocketMap::watch(SOCKET socket) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = socket;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, socket, &ev) != 0)
        throw Error(std::string("epoll_ctl() failed ") + std::strerror(errno));
}

void lmSocketMap::add(SOCKET socket, std::unique_ptr<lmClient> client) {
    // Registered first: if epoll refuses, the throw leaves the map unchanged and `client` is
    // destroyed.
    watch(socket);
    if (socket == m_listener) m_listenerWatched = true;
    m_map[socket] = std::move(client);
}

void lmSocketMap::remove(lmClient* client) {
    if (!client) return;
    SOCKET socket = client->getSocket();
    auto it = m_map.find(socket);
    // The pointer must match too, so that another client's entry under this number is never
    // erased.
    if (it == m_map.end() || it->second.get() != client) return;
    // A descriptor not watched just then (a paused client) is not in the set: nothing to take out.
    (void)::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
    m_map.erase(it);  // destroys the client, which closes its connection
}

// Null for the listener as well as for a descriptor that is not in the map.
lmClient* lmSocketMap::operator[](SOCKET socket) const {
    auto it = m_map.find(socket);
    return it == m_map.end() ? nullptr : it->second.get();
}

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
    } else if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_listener, nullptr) != 0) {
        throw Error(std::string("epoll_ctl() failed ") + std::strerror(errno));
    }
    // Reached only after epoll accepted the change, so a throw leaves the flag matching the epoll
    // set.
    m_listenerWatched = on;
}

bool lmSocketMap::watchClient(SOCKET socket, bool on) {
    // The listener is left to watchListener(), whose flag would otherwise go stale.
    if (socket == m_listener || !m_map.count(socket)) return true;
    // Watched already, or not any more: adding or taking out again changes nothing.
    if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = socket;
        return ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, socket, &ev) == 0 || errno == EEXIST;
    }
    return ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, socket, nullptr) == 0 || errno == ENOENT;
}

// `waitMask` replaces the thread's signal mask for the duration of the wait only; a signal handled
// meanwhile ends it with -1 and EINTR, which the caller gets unchanged.
int lmSocketMap::wait(epoll_event* events, int maxEvents, int timeoutMs, const sigset_t* waitMask) {
    return ::epoll_pwait(m_epoll.get(), events, maxEvents, timeoutMs, waitMask);
}
