// The daemon object of a running service: construction and destruction.
#include "daemon/ukesud.h"

#include "daemon/service_totals.h"
#include "logmon/logmon.h"

CKesuD* thisService = nullptr;

CKesuD::CKesuD() = default;

// The listening socket and the PID file stay as they are: the process ends
// right after, and the PID file is left for the status query to judge.
CKesuD::~CKesuD() {
    releaseServiceTotals(m_totals);
    m_totals = nullptr;
}
