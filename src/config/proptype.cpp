#include "config/proptype.h"

#include "util/text.h"

bool ci_less::operator()(const std::string& s1, const std::string& s2) const { return lessIgnoringCase(s1, s2); }
