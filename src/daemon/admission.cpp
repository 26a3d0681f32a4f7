#include "daemon/admission.h"

const char* refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: return "admitted";
        case Refusal::GlobalCap: return "too many connections in their login (MaxStartups)";
        case Refusal::SourceCap: return "too many connections in their login from this source (PerSourceMaxStartups)";
        case Refusal::Penalty: return "source under a penalty (PerSourcePenalties)";
        case Refusal::HeldCap: return "too many connections held before their first byte (MaxHeldConnections)";
        case Refusal::EngineSourceCap: return "too many engines running for this source (PerSourceMaxEngines)";
        case Refusal::EngineCap: return "too many engines running (MaxEngines)";
        case Refusal::Displaced: return "room for a source with fewer connections in their login (MaxStartups)";
    }
    return "refused";
}

unsigned Admission::countOf(const SourceCounts& counts, const AddressBlock& block) {
    const auto it = counts.find(block);
    return it == counts.end() ? 0 : it->second;
}

void Admission::release(SourceCounts& counts, const std::optional<AddressBlock>& counted) {
    if (!counted) return;
    const auto it = counts.find(*counted);
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
}

Admission::Admission(const AdmissionSettings& settings, size_t penaltyCapacity, std::pmr::memory_resource* memory)
    : m_settings(settings),
      m_perSource(memory),
      m_shares(memory),
      m_enginesPerSource(memory),
      m_penalties(penaltyCapacity) {}

void Admission::configure(const AdmissionSettings& settings) {
    // Counts already made keep their blocks (each connection hands its own back);
    // penalties are kept by block, so they only hold while blocks mean the same.
    if (!(settings.blockSize == m_settings.blockSize) || !settings.penalties.enabled) m_penalties.clear();
    m_settings = settings;
}

Refusal Admission::admitStartup(unsigned draw) const {
    const StartupLimits& cap = m_settings.maxStartups;
    if (m_inLogin >= cap.full) return Refusal::GlobalCap;
    if (m_inLogin >= cap.start) {
        // From RATE per cent at START up to every connection at FULL.
        const unsigned share = cap.rate + (100 - cap.rate) * (m_inLogin - cap.start) / (cap.full - cap.start);
        if (draw < share) return Refusal::GlobalCap;
    }
    return Refusal::None;
}

bool Admission::underShare(unsigned holds) const {
    // A flood's sources sit about the average and meet the early drop as before;
    // one with a few stands out. When no source holds many (a flood from as many
    // sources as there is room for) nobody does, and the drop treats all alike.
    return 2ull * (holds + 1) * m_shares.sources() <= m_shares.total();
}

Admission::Startup Admission::decideStartup(const std::optional<InetAddress>& source, unsigned draw) const {
    const StartupLimits& cap = m_settings.maxStartups;
    if (!source || m_inLogin < cap.start) return {admitStartup(draw), std::nullopt};
    const unsigned holds = m_shares.of(sourceOf(*source));
    if (!underShare(holds)) return {admitStartup(draw), std::nullopt};
    if (m_inLogin < cap.full) return {};
    // Full: room at the expense of the source that holds the most of those that may
    // be ended, while that one would still hold more than this one.
    const std::optional<LoginShares::Heaviest> heaviest = m_shares.heaviest();
    if (!heaviest || heaviest->count <= holds + 1) return {Refusal::GlobalCap, std::nullopt};
    return {Refusal::None, heaviest->oldest};
}

Refusal Admission::admit(const std::optional<InetAddress>& source, std::time_t now, unsigned draw) {
    if (const Refusal why = admitStartup(draw); why != Refusal::None) return why;
    return source ? admitSource(*source, now) : Refusal::None;
}

bool Admission::underPenalty(const InetAddress& source, std::time_t now) {
    return m_settings.penalties.enabled && !exempt(source) && m_penalties.refused(sourceOf(source), now);
}

Refusal Admission::admitEngine(const std::optional<InetAddress>& client) const {
    if (m_settings.maxEngines != 0 && m_engines >= m_settings.maxEngines) return Refusal::EngineCap;
    if (!client || m_settings.perSourceEngines == 0 || exempt(*client)) return Refusal::None;
    if (countOf(m_enginesPerSource, sourceOf(*client)) >= m_settings.perSourceEngines) return Refusal::EngineSourceCap;
    return Refusal::None;
}

std::optional<AddressBlock> Admission::engineStarts(const std::optional<InetAddress>& client) {
    ++m_engines;
    if (!client) return std::nullopt;
    const AddressBlock block = sourceOf(*client);
    ++m_enginesPerSource[block];
    return block;
}

void Admission::engineEnds(const std::optional<AddressBlock>& counted) {
    if (m_engines > 0) --m_engines;
    release(m_enginesPerSource, counted);
}

Refusal Admission::admitSource(const InetAddress& source, std::time_t now) {
    if (exempt(source)) return Refusal::None;
    const AddressBlock block = sourceOf(source);
    if (m_settings.penalties.enabled && m_penalties.refused(block, now)) return Refusal::Penalty;
    if (m_settings.perSource != 0 && countOf(m_perSource, block) >= m_settings.perSource) return Refusal::SourceCap;
    return Refusal::None;
}

Admission::Entered Admission::enter(const std::optional<InetAddress>& source) {
    Entered entered;
    if (source) entered.counted = attribute(*source);
    entered.ticket = enterLogin(source);
    return entered;
}

LoginShares::Ticket Admission::enterLogin(const std::optional<InetAddress>& source) {
    ++m_inLogin;
    const LoginShares::Ticket ticket = ++m_lastTicket;
    if (source) shareWith(ticket, *source);
    return ticket;
}

void Admission::shareWith(LoginShares::Ticket ticket, const InetAddress& client) {
    m_shares.enter(ticket, sourceOf(client), exempt(client));
}

AddressBlock Admission::attribute(const InetAddress& source) {
    const AddressBlock block = sourceOf(source);
    ++m_perSource[block];
    return block;
}

void Admission::leave(const std::optional<AddressBlock>& counted, LoginShares::Ticket ticket) {
    if (m_inLogin > 0) --m_inLogin;
    detach(counted);
    m_shares.leave(ticket);
}

void Admission::detach(const std::optional<AddressBlock>& counted) {
    release(m_perSource, counted);
}

unsigned Admission::inLoginFrom(const InetAddress& source) const {
    return countOf(m_perSource, sourceOf(source));
}

bool Admission::charge(const InetAddress& source, LoginEnd end, std::time_t now, std::time_t* until) {
    const PenaltySettings& p = m_settings.penalties;
    if (!p.enabled || exempt(source)) return false;
    std::uint32_t seconds = 0;
    switch (end) {
        case LoginEnd::AuthFailed: seconds = p.authfail; break;
        // A connection that ended without trying to authenticate (silent, a page,
        // a bad SSL request, a refused kind of login) costs as much as one that timed out.
        case LoginEnd::TimedOut:
        case LoginEnd::Ended: seconds = p.noauth; break;
        case LoginEnd::Died: seconds = p.crash; break;
        case LoginEnd::LoggedIn: return false;
    }
    if (seconds == 0) return false;
    const PenaltyTable::Charged charged = m_penalties.charge(sourceOf(source), seconds, p, now);
    if (until) *until = charged.until;
    if (!charged.kept) ++m_penaltiesNotKept;
    return charged.entered;
}
