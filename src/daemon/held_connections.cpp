#include "daemon/held_connections.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/listener_fds.h"
#include "util/error.h"

namespace {

constexpr int kEventsPerCall = 256;

std::uint64_t eventKey(std::uint32_t index, std::uint32_t generation) {
    return (static_cast<std::uint64_t>(generation) << 32) | index;
}

}  // namespace

HeldConnections::HeldConnections(std::pmr::memory_resource* memory)
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_slots(memory), m_free(memory), m_events(kEventsPerCall, memory),
      m_taken(memory) {
    if (!m_epoll) throw Error(std::string("Can't watch held connections: ") + std::strerror(errno));
    m_epoll = listenerfds::park(std::move(m_epoll));
}

void HeldConnections::setCapacity(size_t capacity) {
    m_capacity = capacity;
    if (capacity <= m_slots.size()) return;
    const size_t before = m_slots.size();
    m_slots.resize(capacity);
    m_free.reserve(capacity);
    // Lowest index first out, so the table's front stays the part in use.
    for (size_t i = capacity; i-- > before;) m_free.push_back(static_cast<std::uint32_t>(i));
}

bool HeldConnections::hold(Held& held) {
    if (full() || m_free.empty()) return false;
    const std::uint32_t index = m_free.back();
    Slot& slot = m_slots[index];
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.u64 = eventKey(index, slot.generation);
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, held.socket.get(), &watch) != 0) return false;
    m_free.pop_back();
    slot.held = std::move(held);
    slot.used = true;
    slot.older = m_newest;
    slot.newer = kNone;
    if (m_newest != kNone) m_slots[m_newest].newer = index;
    m_newest = index;
    if (m_oldest == kNone) m_oldest = index;
    ++m_size;
    return true;
}

HeldConnections::Held HeldConnections::release(std::uint32_t index) {
    Slot& slot = m_slots[index];
    // Copies of the descriptor live on in processes forked since: the watch must go by hand
    // (it can fail only when it is gone already).
    (void)::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, slot.held.socket.get(), nullptr);
    if (slot.older != kNone) m_slots[slot.older].newer = slot.newer;
    else m_oldest = slot.newer;
    if (slot.newer != kNone) m_slots[slot.newer].older = slot.older;
    else m_newest = slot.older;
    slot.used = false;
    ++slot.generation;
    --m_size;
    m_free.push_back(index);
    return std::move(slot.held);
}

std::pmr::vector<HeldConnections::Held>& HeldConnections::takeReady() {
    std::pmr::vector<Held>& ready = m_taken;
    ready.clear();
    for (;;) {
        const int count = ::epoll_wait(m_epoll.get(), m_events.data(), kEventsPerCall, 0);
        if (count <= 0) break;
        for (int i = 0; i < count; ++i) {
            const auto index = static_cast<std::uint32_t>(m_events[i].data.u64);
            const auto generation = static_cast<std::uint32_t>(m_events[i].data.u64 >> 32);
            if (index >= m_slots.size() || !m_slots[index].used || m_slots[index].generation != generation) continue;
            Held held = release(index);
            // Nothing waiting and the peer gone (or the socket failed): it ended without a byte.
            int waiting = 0;
            const bool ended = (m_events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            held.spoke = !ended || (::ioctl(held.socket.get(), FIONREAD, &waiting) == 0 && waiting > 0);
            ready.push_back(std::move(held));
        }
        if (count < kEventsPerCall) break;
    }
    return ready;
}

std::pmr::vector<HeldConnections::Held>& HeldConnections::takeAcceptedBefore(Clock::time_point deadline) {
    std::pmr::vector<Held>& expired = m_taken;
    expired.clear();
    while (m_oldest != kNone && m_slots[m_oldest].held.acceptedAt < deadline) expired.push_back(release(m_oldest));
    return expired;
}

std::optional<HeldConnections::Clock::time_point> HeldConnections::oldest() const {
    if (m_oldest == kNone) return std::nullopt;
    return m_slots[m_oldest].held.acceptedAt;
}
