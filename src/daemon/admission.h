// Which new connections a login service takes before it makes a process for
// them: a cap on the connection processes still in their login (refusing a
// growing share between its start and full counts), a cap per source on its
// connections in their login (held before their first byte or with a process),
// and the penalties held against sources; and which logins may start an
// engine: caps on the engines running per source and in all. Pure bookkeeping,
// no I/O: the listener asks, and tells it when connections and engines come and go.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <vector>

#include "config/admission_values.h"
#include "daemon/penalty_table.h"
#include "util/inet_address.h"

enum class Refusal { None, GlobalCap, SourceCap, Penalty, HeldCap, EngineSourceCap, EngineCap };
// "too many connections in their login", ...
const char* refusalText(Refusal refusal);

// What a connection process's login came to, as far as penalties go.
enum class LoginEnd { LoggedIn, AuthFailed, TimedOut, Ended, Died };

class Admission {
public:
    explicit Admission(const AdmissionSettings& settings, size_t penaltyCapacity = 16384);
    // New settings (a reload): counts stay; penalties stay unless what makes a source changed.
    void configure(const AdmissionSettings& settings);
    const AdmissionSettings& settings() const { return m_settings; }

    // Whether a connection from `source` may have a process, with `draw` a
    // number from 0 to 99 chosen at random for the early drop. Without a source
    // (a balancer's connection, whose client its PROXY header will name) only
    // the cap on all connections applies.
    Refusal admit(const std::optional<InetAddress>& source, std::time_t now, unsigned draw);
    // The same for a connection already counted in the login phase whose
    // client turned out to be `source` (a balancer's PROXY header): the
    // source's own cap and penalty only.
    Refusal admitSource(const InetAddress& source, std::time_t now);
    // Only the cap on connection processes in their login, with `draw` as for `admit`.
    Refusal admitStartup(unsigned draw) const;
    // True while the source is refused for a penalty.
    bool underPenalty(const InetAddress& source, std::time_t now);

    // A connection enters its login: counted in all and, with a source, against that source.
    // The block it was counted against is returned, to be handed back to `leave`.
    std::optional<AddressBlock> enter(const std::optional<InetAddress>& source);
    // A counted connection now counts against `source` (and no longer against `counted`, when given).
    AddressBlock attribute(const InetAddress& source);
    void detach(const std::optional<AddressBlock>& counted);
    // A connection leaves its login (with the block `enter` or `attribute` gave it).
    void leave(const std::optional<AddressBlock>& counted);
    // A connection already counted against its source (`attribute`) gets a process.
    void enterCounted() { ++m_inLogin; }

    // Whether a login of `client` (none: unknown) may start an engine now.
    Refusal admitEngine(const std::optional<InetAddress>& client) const;
    // An engine starts for `client`, and ends: the block it counts against goes back to `engineEnds`.
    std::optional<AddressBlock> engineStarts(const std::optional<InetAddress>& client);
    void engineEnds(const std::optional<AddressBlock>& counted);
    unsigned engines() const { return m_engines; }
    unsigned enginesFrom(const InetAddress& client) const;

    // Charges the source for how its login ended; true when this put it under a penalty
    // (`until` then says till when).
    bool charge(const InetAddress& source, LoginEnd end, std::time_t now, std::time_t* until = nullptr);

    unsigned inLogin() const { return m_inLogin; }
    unsigned inLoginFrom(const InetAddress& source) const;
    std::vector<PenaltyTable::Held> penalised(std::time_t now) const { return m_penalties.refusedSources(now); }
    AddressBlock sourceOf(const InetAddress& address) const { return sourceBlockOf(address, m_settings.blockSize); }
    // Charges the full penalty table had no room for (every place held by a refused source).
    std::uint64_t penaltiesNotKept() const { return m_penaltiesNotKept; }

private:
    bool exempt(const InetAddress& source) const { return m_settings.exempt.contains(source); }

    AdmissionSettings m_settings;
    unsigned m_inLogin = 0;
    std::unordered_map<AddressBlock, unsigned, SourceBlockHash> m_perSource;
    unsigned m_engines = 0;
    std::unordered_map<AddressBlock, unsigned, SourceBlockHash> m_enginesPerSource;
    PenaltyTable m_penalties;
    std::uint64_t m_penaltiesNotKept = 0;
};
