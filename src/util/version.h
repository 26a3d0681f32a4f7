// The program's version, the one the package, the manual pages and the status page carry.
#pragma once

const char* programVersion();
