#include "config/proptype.h"

#include "util/login_path.h"
#include "util/text.h"

LOGIN_PATH bool ci_less::operator()(std::string_view s1, std::string_view s2) const { return lessIgnoringCase(s1, s2); }

const std::string& valueOf(const propType& map, const std::string& key) {
    static const std::string absent;
    const auto it = map.find(key);
    return it == map.end() ? absent : it->second;
}
