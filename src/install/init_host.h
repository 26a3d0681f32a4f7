// What the host's init system offers: the run-level tools and systemd.
#pragma once

#include <string>

inline constexpr const char* chkconfigTool = "/sbin/chkconfig";
inline constexpr const char* serviceTool = "/sbin/service";
inline constexpr const char* removeInitdTool = "/usr/lib/lsb/remove_initd";

// Each returns the tool's absolute path, or an empty string when the host lacks it.
std::string findChkconfig();
std::string findUpdateRcD();
std::string findSystemctl();

// A host without chkconfig whose run levels are kept by update-rc.d (Debian, Ubuntu).
bool isUpdateRcDHost();

// A host whose init system is systemd.
bool isSystemdHost();

// Undoes the run-level registration where the host has a tool for that, and
// removes a systemd unit installed with the service. Called once the script is gone.
void unregisterService(const std::string& serviceName);
