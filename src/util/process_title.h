// The process title shown by ps, written over the argument and environment memory.
#pragma once

#include <cstddef>

void saveProcessTitleArea(int argc, char** argv);
void initProcessTitle(const char* displayName, const char* port);
void setProcessTitle(const char* activity);
