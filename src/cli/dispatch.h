// The command line of ukesud: dispatch, help, usage text, the status query and -makecert.
#pragma once

#include <string>
#include <vector>

// Runs the job that the command line asks for; returns the exit status.
int ukesudMain(int argc, char** argv);

// True when an argument after the program's name is exactly -h, -help, --help, -? or /?, in any letter case.
bool lookForHelp(int argc, const char** argv);

// `-makecert`: creates the default certificate pair when either half is missing; returns the exit status.
int makeDefaultCertificatePair(int argc);

// Writes the usage text to standard output.
void usage(int argc, const char** argv);

// Reports whether the service is running and returns an init-style status: 0
// running, 1 dead with a PID file left, 3 not running, 4 not known (no
// permission to probe).
int pingService(const char* argv0, const char* servicePath);

// The service path of the status query and the check: the argument, or what follows "-name=" in it.
std::string serviceArgument(const char* arg);

// `-check`: loads the service's configuration and checks it as a start would,
// TLS files included, without starting it. `lines` are what it says, ending
// with its verdict; true when the service would start.
bool runCheck(const char* servicePath, std::vector<std::string>& lines);
// Prints runCheck's lines on standard error; 0 when the service would start, 1 otherwise.
int checkService(const char* servicePath);

// `-reload`: the check, then SIGHUP to the running service and its answer, whose
// lines it prints; 0 when the new configuration is in force, 1 otherwise.
int reloadService(const char* servicePath);
