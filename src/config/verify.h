// The configuration check shared by the loader and the installer.
#pragma once

#include <string>
#include <vector>

#include "config/proptype.h"

bool verifyConfig(propType& values, const std::string& servicePath);
bool verifyConfigLogin(propType& values, const std::string& servicePath);
bool verifyConfigLogmon(propType& values, const std::string& servicePath);
bool badEnginePath(std::string& engineName, const std::string& authenticationMethod);
bool findDefaultEngine(const char* myName, std::string& engineName);
// The PAM service has a stack file of its own in one of `stackDirectories` (searched
// in PAM's order, the first is the one to name); otherwise PAM would use another's.
bool checkPamService(const std::string& service, const std::vector<std::string>& stackDirectories);
