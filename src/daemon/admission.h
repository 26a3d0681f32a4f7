// Which new connections a login service takes before it makes a process for
// them: a cap on the connection processes still in their login (refusing a
// growing share between its start and full counts, shared between sources so
// that one holding few is served while another holds many), a cap per source
// on its connections in their login (held before their first byte or with a
// process), and the penalties held against sources; and which logins may start
// an engine: caps on the engines running per source and in all. Pure
// bookkeeping, no I/O: the listener asks, and tells it when connections and
// engines come and go.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "config/admission_values.h"
#include "daemon/login_shares.h"
#include "daemon/penalty_table.h"
#include "util/inet_address.h"

enum class Refusal { None, GlobalCap, SourceCap, Penalty, HeldCap, EngineSourceCap, EngineCap, Displaced };
// "too many connections in their login", ...
const char* refusalText(Refusal refusal);

// What a connection process's login came to, as far as penalties go.
enum class LoginEnd { LoggedIn, AuthFailed, TimedOut, Ended, Died };

class Admission {
public:
    // Its counts in `memory` (the listener's own); the penalties, which the status page
    // shows, where every process can read them.
    explicit Admission(const AdmissionSettings& settings, size_t penaltyCapacity = 16384,
                       std::pmr::memory_resource* memory = std::pmr::get_default_resource());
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

    // What the cap on connection processes in their login says to a connection
    // from `source` that has spoken (none: a balancer's, whose client is not
    // known yet). A source well under its share (one that, with this
    // connection, would hold no more than half of what the sources holding any
    // hold on average) is taken without the early drop, and at the full count
    // in place of the oldest process of the source that holds the most. Exempt
    // addresses are judged by their source's share as others are, and are never
    // ended to make room.
    struct Startup {
        Refusal refusal = Refusal::None;
        std::optional<LoginShares::Ticket> displaced;  // the process that ends to make room
    };
    Startup decideStartup(const std::optional<InetAddress>& source, unsigned draw) const;
    // True while the source is refused for a penalty.
    bool underPenalty(const InetAddress& source, std::time_t now);

    // A connection counts against `source`'s cap from its accept on (and no longer, once detached).
    AddressBlock attribute(const InetAddress& source);
    void detach(const std::optional<AddressBlock>& counted);
    // A connection gets a process: counted among the processes in their login,
    // with a source in that source's share; its ticket goes back to `leave`.
    LoginShares::Ticket enterLogin(const std::optional<InetAddress>& source);
    // The client a balancer's process serves is named: the process is in that client's share from now.
    void shareWith(LoginShares::Ticket ticket, const InetAddress& client);
    // A process is being ended to make room: out of its source's share at once, in
    // the processes in their login until it has ended and `leave`s.
    void ending(LoginShares::Ticket ticket) { m_shares.leave(ticket); }
    // A process leaves its login (with the block `attribute` gave it and the ticket `enterLogin` gave it).
    void leave(const std::optional<AddressBlock>& counted, LoginShares::Ticket ticket = 0);

    // Both at once, for a connection that enters its login with a process: counted in all and, with a
    // source, against that source and in its share.
    struct Entered {
        std::optional<AddressBlock> counted;
        LoginShares::Ticket ticket = 0;
    };
    Entered enter(const std::optional<InetAddress>& source);
    void leave(const Entered& entered) { leave(entered.counted, entered.ticket); }

    // Whether a login of `client` (none: unknown) may start an engine now.
    Refusal admitEngine(const std::optional<InetAddress>& client) const;
    // An engine starts for `client`, and ends: the block it counts against goes back to `engineEnds`.
    std::optional<AddressBlock> engineStarts(const std::optional<InetAddress>& client);
    void engineEnds(const std::optional<AddressBlock>& counted);
    unsigned engines() const { return m_engines; }

    // Charges the source for how its login ended; true when this put it under a penalty
    // (`until` then says till when).
    bool charge(const InetAddress& source, LoginEnd end, std::time_t now, std::time_t* until = nullptr);

    unsigned inLogin() const { return m_inLogin; }
    unsigned inLoginFrom(const InetAddress& source) const;
    // The processes in their login that count in `source`'s share.
    unsigned shareOf(const InetAddress& source) const { return m_shares.of(sourceOf(source)); }
    std::vector<PenaltyTable::Held> penalised(std::time_t now) const { return m_penalties.refusedSources(now); }
    AddressBlock sourceOf(const InetAddress& address) const { return sourceBlockOf(address, m_settings.blockSize); }
    // Charges the full penalty table had no room for (every place held by a refused source).
    std::uint64_t penaltiesNotKept() const { return m_penaltiesNotKept; }

private:
    bool exempt(const InetAddress& source) const { return m_settings.exempt.contains(source); }
    bool underShare(unsigned holds) const;

    // How many of something (connections in their login, engines) each source block has.
    using SourceCounts = std::pmr::unordered_map<AddressBlock, unsigned, SourceBlockHash>;
    static unsigned countOf(const SourceCounts& counts, const AddressBlock& block);
    static void release(SourceCounts& counts, const std::optional<AddressBlock>& counted);

    AdmissionSettings m_settings;
    unsigned m_inLogin = 0;
    SourceCounts m_perSource;
    LoginShares m_shares;
    LoginShares::Ticket m_lastTicket = 0;
    unsigned m_engines = 0;
    SourceCounts m_enginesPerSource;
    PenaltyTable m_penalties;
    std::uint64_t m_penaltiesNotKept = 0;
};
