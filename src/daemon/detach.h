// Detaching a service from whoever started it: the starter's process waits
// until the detached one serves (or has ended) so that a start's status tells
// the truth, and the detached one lets go of the starter's terminal or pipes
// once it serves.
#pragma once

#include "util/service_log.h"
#include "util/unique_fd.h"

class Detachment {
public:
    // Forks and starts a session: false in the starter's process, which is to
    // end with `starterStatus` (0 once the service serves, 1 when it ended
    // first), true in the detached one. Throws Error when it cannot.
    bool detach(const std::string& port, int& starterStatus);
    // The detached service serves: the starter hears it and the standard
    // streams go to /dev/null (a service kept in the foreground keeps its own).
    // What went wrong with the streams is told in `log`.
    void serving(ServiceLog& log);

    bool detached() const { return m_detached; }
    // Standard error no longer reaches whoever started the service.
    bool streamsReleased() const { return m_streamsReleased; }

private:
    void releaseStandardStreams(ServiceLog& log);

    UniqueFd m_readyPipe;  // detached, not yet serving: closed unwritten, it tells the starter the start failed
    bool m_detached = false;
    bool m_streamsReleased = false;
};
