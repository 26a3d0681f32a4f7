// The native unit that systemd hosts get beside the init script, since recent
// systemd releases no longer run /etc/init.d scripts at boot.
#pragma once

#include <string>

std::string systemdUnitPath(const std::string& serviceName);

// `program` is the daemon's absolute path, `servicePath` the service's
// directory and name as the init script passes them.
std::string systemdUnitText(const std::string& serviceName, const std::string& port, const std::string& program,
                            const std::string& servicePath);

// Writes the unit, reloads systemd and enables the unit; false (after an error
// line, or the tool's own) when the unit file cannot be written or systemctl fails.
bool installSystemdUnit(const std::string& systemctl, const std::string& serviceName, const std::string& port,
                        const std::string& program, const std::string& servicePath);

// Disables and deletes the unit when there is one.
void removeSystemdUnit(const std::string& systemctl, const std::string& serviceName);
