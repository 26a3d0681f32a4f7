/*
 * Splits the service path and the list-like or parenthesized configuration values by plain text
 * search.
 */
#include "config/helpers.h"

#include <unistd.h>

#include "config/identity_values.h"
#include "util/text.h"

void moveToServiceDirectory(const char* servicePath, std::string& nameDst, std::string& pathDst) {
    const std::string path(servicePath);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        nameDst = path;
        pathDst = "./";
        return;
    }
    // The slash stays with the directory: "/opt/kesu/ukesud" gives "ukesud" and "/opt/kesu/".
    nameDst = path.substr(slash + 1);
    pathDst = path.substr(0, slash + 1);
    // A directory we cannot enter leaves relative names resolving here; the
    // missing configuration file then reports the problem.
    (void)::chdir(pathDst.c_str());
}

std::string extractValue(const std::string& value) {
    const size_t open = value.find('(');
    if (open == std::string::npos) return {};
    std::string inner = value.substr(open + 1);
    // Only one closing parenthesis at the very end goes: "NamedUser(kesu)" gives "kesu", and so
    // does "NamedUser(kesu" without it.
    if (!inner.empty() && inner.back() == ')') inner.pop_back();
    return inner;
}

std::vector<std::string> splitGroupNames(const std::string& list) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < list.size()) {
        // Skipping whole runs of separators means no empty name is ever added: "a,;b" gives "a"
        // and "b". Blanks are kept as part of a name.
        const size_t start = list.find_first_not_of(",;:", pos);
        if (start == std::string::npos) break;
        const size_t end = list.find_first_of(",;:", start);
        names.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? list.size() : end;
    }
    return names;
}
