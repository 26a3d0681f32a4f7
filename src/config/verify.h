// The configuration check shared by the loader and the installer.
#pragma once

#include <string>

#include "config/proptype.h"

bool verifyConfig(propType& values, const std::string& servicePath);
bool verifyConfigLogin(propType& values, const std::string& servicePath);
bool verifyConfigLogmon(propType& values, const std::string& servicePath);
bool badEnginePath(std::string& engineName, const std::string& authenticationMethod);
bool findDefaultEngine(const char* myName, std::string& engineName);
