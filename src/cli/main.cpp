// Entry point: dispatch on the command line (see cli/dispatch.cpp).
#include "cli/dispatch.h"

int main(int argc, char** argv) { return ukesudMain(argc, argv); }
