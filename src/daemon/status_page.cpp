#include "daemon/status_page.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

#include "util/http_response.h"
#include "util/text.h"
#include "util/version.h"

namespace {

// The page may be served to anyone who reaches the port: every key and value is
// escaped, and the listing is the public one (config.h).
void appendRows(std::ostringstream& page, const ListingRows& rows) {
    for (const auto& [key, value] : rows)
        page << "<tr><td class=\"tb\">" << htmlEscape(key) << "</td><td class=\"tb\">"
             << (value.empty() ? "&nbsp;" : htmlEscape(value)) << "</td></tr>\n";
}

}  // namespace

std::string startText(std::time_t started) {
    std::tm utc{};
    char text[32];
    // A start time of 0 means share was never called. The formatted text takes 23 characters plus
    // the NUL, and strftime returns 0 if it would not fit, which also ends in the placeholder.
    if (started <= 0 || ::gmtime_r(&started, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
        return "&nbsp;";
    return text;
}

std::string uptimeText(std::time_t started, std::time_t now) {
    if (started <= 0) return "&nbsp;";
    // A clock set back after the start would give a negative difference; it shows as zero uptime
    // instead.
    const long long seconds = now > started ? static_cast<long long>(now - started) : 0;
    char text[48];
    // Days are not wrapped, the other parts are: 93784 seconds give 1 day, 26 % 24 = 2 hours, 1563
    // % 60 = 3 minutes and 4 seconds, shown as "1d 02:03:04".
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", seconds / 86400, seconds / 3600 % 24,
                  seconds / 60 % 60, seconds % 60);
    return text;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is replaced once and the output is never scanned again, so the
    // ampersands of the new entities stay intact: "a<b&c" becomes "a&lt;b&amp;c". Escaping text a
    // second time would change it again.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string statusPageResponse(const std::string& serviceName, const CKesuDConfig& config, const LoginCounter& logins,
                               const std::vector<std::pair<std::string, std::string>>& figures) {
    const std::uint64_t served = logins.served();
    const std::uint64_t rejected = logins.rejected();
    const std::string name = htmlEscape(serviceName);
    const ServiceTotals& totals = logins.totals();
    const std::time_t now = std::time(nullptr);

    std::ostringstream page;
    page << "<html><head><title>" << name << " Status</title></head><body>\n"
         << "<STYLE TYPE=\"text/css\"> \n"
            "  body { background-color: #146c86 }\n"
            "  H1 { font-size: 20 pt; font-style: color : #FFFFFF }\n"
            "  .t1 { border:146c86; }\n"
            "  .th { color: #000000; background-color: #828483; }\n"
            "  .tb { color: #EAEDEE; background-color: #828483; }\n"
            "</STYLE>\n"
         << "<H1>" << name << "</H1>\n"
         << "<table class= \"t1\" border=\"1\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">\n"
         << "<tr><td class=\"th\">Version</td><td class=\"th\">" << programVersion() << "</td></tr>\n"
         << "<tr><td class=\"th\">Compiled On</td><td class=\"th\">" << __DATE__ << "</td></tr>\n"
         << "<tr><td class=\"th\">Process ID</td><td class=\"th\">" << ::getpid() << "</td></tr>\n"
         << "<tr><td class=\"th\">Listener Process ID</td><td class=\"th\">" << totals.listenerPid << "</td></tr>\n"
         << "<tr><td class=\"th\">Started</td><td class=\"th\">" << startText(totals.startTime) << "</td></tr>\n"
         << "<tr><td class=\"th\">Uptime</td><td class=\"th\">" << uptimeText(totals.startTime, now) << "</td></tr>\n"
         << "<tr><td class=\"th\">Clients Served</td><td class=\"th\">" << served << "</td></tr>\n"
         << "<tr><td class=\"th\">Clients Rejected</td><td class=\"th\">" << rejected << "</td></tr>\n";
    for (const auto& [name, value] : figures)
        page << "<tr><td class=\"th\">" << htmlEscape(name) << "</td><td class=\"th\">" << htmlEscape(value)
             << "</td></tr>\n";
    page << "<tr><td>Configuration Options:</td><td>&nbsp;</td></tr>\n";
    appendRows(page, publicValues(config));
    page << "<tr><td>Environment Variables:</td><td>&nbsp;</td></tr>\n";
    appendRows(page, publicEnvironment(config));
    page << "</table>\n"
            "</body></html>\n";
    return httpResponse("200 OK", {{"Content-Type", "text/html"}}, page.str(), LineEnd::Bare);
}

void handleHTTP(CSocket& socket, const std::string& page) {
    socket.Write(page);
    // The header gives no Content-Length, so the end of the connection is what tells the client
    // that the page is complete.
    socket.Shutdown();
    socket.Close();
}
