// Wire records of the login protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#pragma pack(push, 1)
struct tmnet_login_blk {
    char login_user[21];
    char login_passwd[21];
    char login_host[31];
    char login_remap;
    char login_startup[256];
    char login_version;
};

struct tmnet_stat_blk {
    uint8_t stat_src;
    uint8_t stat_code;
};
#pragma pack(pop)

static_assert(sizeof(tmnet_login_blk) == 331, "the login block is 331 bytes on the wire");
static_assert(sizeof(tmnet_stat_blk) == 2, "the status reply is 2 bytes on the wire");

enum eSSLRequest {
    SSL_REJECT_CONN = 0,
    SSL_DISABLE_SSL = 1,
    SSL_ACCEPT_SSL = 2,
    SSL_PREFER_SSL = 3,
    SSL_REQUIRE_SSL = 4,
};

// A text field of the login block: its bytes up to the first NUL, or all of
// them when it holds none. Never reads past the field's width.
template <size_t N>
std::string loginText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The same text without a copy, for as long as the block lives.
template <size_t N>
std::string_view loginView(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}
