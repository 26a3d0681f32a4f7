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
    }
    return "refused";
}

Admission::Admission(const AdmissionSettings& settings, size_t penaltyCapacity)
    : m_settings(settings), m_penalties(penaltyCapacity) {}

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
    const auto it = m_enginesPerSource.find(sourceOf(*client));
    if (it != m_enginesPerSource.end() && it->second >= m_settings.perSourceEngines) return Refusal::EngineSourceCap;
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
    if (!counted) return;
    const auto it = m_enginesPerSource.find(*counted);
    if (it == m_enginesPerSource.end()) return;
    if (--it->second == 0) m_enginesPerSource.erase(it);
}

unsigned Admission::enginesFrom(const InetAddress& client) const {
    const auto it = m_enginesPerSource.find(sourceOf(client));
    return it == m_enginesPerSource.end() ? 0 : it->second;
}

Refusal Admission::admitSource(const InetAddress& source, std::time_t now) {
    if (exempt(source)) return Refusal::None;
    const AddressBlock block = sourceOf(source);
    if (m_settings.penalties.enabled && m_penalties.refused(block, now)) return Refusal::Penalty;
    if (m_settings.perSource != 0) {
        const auto it = m_perSource.find(block);
        if (it != m_perSource.end() && it->second >= m_settings.perSource) return Refusal::SourceCap;
    }
    return Refusal::None;
}

std::optional<AddressBlock> Admission::enter(const std::optional<InetAddress>& source) {
    ++m_inLogin;
    if (!source) return std::nullopt;
    return attribute(*source);
}

AddressBlock Admission::attribute(const InetAddress& source) {
    const AddressBlock block = sourceOf(source);
    ++m_perSource[block];
    return block;
}

void Admission::leave(const std::optional<AddressBlock>& counted) {
    if (m_inLogin > 0) --m_inLogin;
    detach(counted);
}

void Admission::detach(const std::optional<AddressBlock>& counted) {
    if (!counted) return;
    const auto it = m_perSource.find(*counted);
    if (it == m_perSource.end()) return;
    if (--it->second == 0) m_perSource.erase(it);
}

unsigned Admission::inLoginFrom(const InetAddress& source) const {
    const auto it = m_perSource.find(sourceOf(source));
    return it == m_perSource.end() ? 0 : it->second;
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
