// Questions about files and programs on this host.
#pragma once

#include <string>

bool doesFileExist(const std::string& fileName);  // a regular file
bool doesDirectoryExist(const std::string& dirName);
// Whether the real user of this process may execute the regular file.
bool isExecutableFile(const char* exeFileName);
inline bool isExecutableFile(const std::string& exeFileName) { return isExecutableFile(exeFileName.c_str()); }
// `exeName` in the directory of `programPath`, else along PATH; empty when not found.
std::string findExecutable(const std::string& exeName, const std::string& programPath);
