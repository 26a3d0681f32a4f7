// Recording the running service's process ID for the status query and "-stop".
#include <iostream>
#include <string>

#include "daemon/ukesud.h"
#include "util/pid_file.h"

void CKesuD::writePIDFile() {
    const std::string fileName = pidFilePath(m_serviceName);
    std::cerr << "Writing process ID to " << fileName << std::endl;
    m_pidFile = recordPid(fileName);
    if (!m_pidFile) std::cerr << "Can't record process ID - you won't be able to query this service" << std::endl;
}
