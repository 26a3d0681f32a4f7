// The daemon object of a running service: construction and destruction.
#include "daemon/ukesud.h"

#include <unistd.h>

#include "daemon/service_totals.h"
#include "logmon/logmon.h"

CKesuD* thisService = nullptr;

CKesuD::CKesuD() = default;

// The PID file's lock tells "-stop" and the status query that the service still
// runs, so it is let go last: only once the port, the log clients and the audit
// file are released can a new instance take them over. The descriptor is left
// for the kernel to close as the process ends, so that the lock outlasts the
// exit handlers too and "-stop" never answers while the process is still there.
// The file itself stays for the status query to judge.
CKesuD::~CKesuD() {
    if (m_listenerSocket >= 0) {
        ::close(m_listenerSocket);
        m_listenerSocket = -1;
    }
    m_socketMap.reset();
    m_logSink.reset();
    releaseServiceTotals(m_totals);
    m_totals = nullptr;
    (void)m_pidFile.release();
}
