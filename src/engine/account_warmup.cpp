#include "engine/account_warmup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

void warmAccountLookups() {
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr) return;
    // A zero-sized list only asks for the count; the answer is not needed.
    int count = 0;
    getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &count);
}
