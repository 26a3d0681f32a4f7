// The process title shown by ps, written over the argument and environment memory.
#pragma once

#include <cstddef>

void save_ps_display_args(int argc, char** argv);
void init_ps_display(const char* displayName, const char* port);
void set_ps_display(const char* activity);
