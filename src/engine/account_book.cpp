// Fixed identities, looked up once and again when the account files change.
#include "engine/account_book.h"

#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "util/login_path.h"

namespace {

constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";

}  // namespace

LOGIN_PATH bool AccountBook::FileState::operator==(const FileState& other) const {
    return present == other.present && dev == other.dev && ino == other.ino && size == other.size &&
           mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

LOGIN_PATH AccountBook::FileState AccountBook::stateOf(const char* path) {
    FileState state;
    struct stat st {};
    if (::stat(path, &st) != 0) return state;
    state.present = true;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    state.size = st.st_size;
    state.mtime = st.st_mtim;
    state.ctime = st.st_ctim;
    return state;
}

void AccountBook::resolve(bool serviceOwner, std::vector<std::string> accounts, std::vector<std::string> groups) {
    m_wantOwner = serviceOwner;
    m_accounts.clear();
    m_groups.clear();
    // The names become map keys, so duplicates collapse into one entry. The values stay empty
    // until lookUp fills them.
    for (std::string& name : accounts) m_accounts.emplace(std::move(name), std::nullopt);
    for (std::string& name : groups) m_groups.emplace(std::move(name), std::nullopt);
    lookUp();
}

LOGIN_PATH void AccountBook::refresh() {
    if (!m_wantOwner && m_accounts.empty() && m_groups.empty()) return;
    if (!m_racy && stateOf(kPasswdFile) == m_passwd && stateOf(kGroupFile) == m_group) return;
    lookUp();
}

void AccountBook::lookUp() {
    // The files' state first: a change made during the lookups is seen at the next refresh.
    m_passwd = stateOf(kPasswdFile);
    m_group = stateOf(kGroupFile);
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto recent = [&](const FileState& file) { return file.present && now.tv_sec - file.ctime.tv_sec < 2; };
    m_racy = recent(m_passwd) || recent(m_group);
    m_ownerName.clear();
    m_owner.reset();
    if (m_wantOwner) {
        const passwd* pw = getpwuid(getuid());
        if (pw != nullptr) m_ownerName = pw->pw_name;
        m_owner = lookUpAccount(m_ownerName);
    }
    for (auto& [name, account] : m_accounts) account = lookUpAccount(name);
    for (auto& [name, gid] : m_groups) gid = lookUpGroup(name);
}

const std::optional<AccountGroups>& AccountBook::account(const std::string& name) const {
    // Static, because the function returns a reference that must outlive the call. A reference to
    // a found entry lasts until the next resolve, and a refresh may change the value behind it.
    static const std::optional<AccountGroups> none;
    const auto found = m_accounts.find(name);
    return found != m_accounts.end() ? found->second : none;
}

std::optional<gid_t> AccountBook::group(const std::string& name) const {
    const auto found = m_groups.find(name);
    return found != m_groups.end() ? found->second : std::nullopt;
}
