// The failures of this program.
//
// An operation that cannot do its job throws an Error (or one of its kinds) whose
// text says what failed and why. The edges turn it into what a person or the
// service log is told and into the exit status: the command dispatch, the start
// and serving loops of a service, and the process of one connection. Checks that
// report every finding (the configuration check, the installer's input checks)
// are not failures: they write their findings and return a verdict.
#pragma once

#include <stdexcept>
#include <string>

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
