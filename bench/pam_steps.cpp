// Times each step of a PAM password check apart, in one process, for one account:
// pam_start, pam_authenticate, pam_acct_mgmt and pam_end, beside one crypt_r of the
// account's own shadow hash (the least the check can cost). Medians over ROUNDS.
//
//   bench-pam-steps SERVICE USER PASSWORD ROUNDS
#include <crypt.h>
#include <security/pam_appl.h>
#include <shadow.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pam_answer.h"

using Clock = std::chrono::steady_clock;
static double since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench-pam-steps SERVICE USER PASSWORD ROUNDS\n");
        return 2;
    }
    pamPassword = argv[3];
    const int rounds = std::atoi(argv[4]);
    const spwd* entry = getspnam(argv[2]);
    if (entry == nullptr) {
        std::fprintf(stderr, "bench-pam-steps: no shadow entry for %s\n", argv[2]);
        return 1;
    }
    const std::string hash = entry->sp_pwdp;
    std::vector<double> start, authenticate, account, end, whole, check;
    const pam_conv conversation{answerPassword, nullptr};
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        pam_handle_t* handle = nullptr;
        if (pam_start(argv[1], argv[2], &conversation, &handle) != PAM_SUCCESS) return 1;
        start.push_back(since(t0));
        auto t = Clock::now();
        if (pam_authenticate(handle, 0) != PAM_SUCCESS) return 1;
        authenticate.push_back(since(t));
        t = Clock::now();
        if (pam_acct_mgmt(handle, 0) != PAM_SUCCESS) return 1;
        account.push_back(since(t));
        t = Clock::now();
        pam_end(handle, PAM_SUCCESS);
        end.push_back(since(t));
        whole.push_back(since(t0));
        t = Clock::now();
        crypt_data data{};
        const char* result = crypt_r(pamPassword, hash.c_str(), &data);
        if (result == nullptr || hash != result) return 1;
        check.push_back(since(t));
    }
    std::printf("pam_start=%.1f pam_authenticate=%.1f pam_acct_mgmt=%.1f pam_end=%.1f all=%.1f crypt_r=%.1f us\n",
                median(start), median(authenticate), median(account), median(end), median(whole), median(check));
    return 0;
}
