// The code a login runs from the listener's fork to the engine's exec, kept together.
//
// A connection process shares the listener's pages, and each page of code it runs
// first costs it a fault. The functions of that path are marked LOGIN_PATH: the
// compiler puts them in its section of hot code (and their rare branches, such as
// errors, in the cold one), and the program's link (src/login_path.ld) places that
// section, with the library templates the path instantiates, at one place, so that a
// login touches a few pages of the program's code instead of one in each part of it.
#pragma once

#define LOGIN_PATH [[gnu::hot]]
