// The HTML status page a login service serves to an HTTP GET on its port.
#pragma once

#include <string>
#include <string_view>

class CKesuD;

// Text made safe to place in HTML element content or a quoted attribute.
std::string htmlEscape(std::string_view text);

// The whole HTTP response: header, then the page describing `service`.
std::string statusPageResponse(CKesuD& service);
