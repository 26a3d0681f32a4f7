// Small stateless helpers shared by every subsystem.
#pragma once

#include <string>
#include <vector>

void moveToServiceDirectory(const char* servicePath, std::string& nameDst, std::string& pathDst);
bool icmp(const std::string& left, const std::string& right);
bool icmp(const std::string& left, const std::string& right, size_t len);
std::string extractValue(const std::string& value);
// The group names of a NamedGroup list, split at every ',', ';' or ':' (runs of separators count as one).
std::vector<std::string> splitGroupNames(const std::string& list);
bool doesFileExist(const std::string& fileName);
bool doesDirectoryExist(const std::string& dirName);
bool isExecutableFile(const std::string& exeFileName);
std::string findExecutable(const std::string& exeName, const std::string& programPath);
void trimTrailing(std::string& str, int (*functor)(int));
