// Running a service in this process: the entry the installer's start action hands over to.
#pragma once

// Builds the daemon object for `servicePath`, installs the signal handlers and
// runs it until it ends. Returns the exit status: 1 after a failure that ended
// the service (reported in the service log and, while attached, on standard
// error), otherwise 0.
int runService(const char* servicePath);
