// Address lists as ProxyProtocolFrom takes them (and single addresses as
// ListenAddress does), against a model: items split at commas and blanks, each
// an address for the system's inet_pton with an optional decimal prefix, and
// membership decided bit by bit. The first 17 bytes of an input are a probe
// address (a family byte, then 16 address bytes); the rest is the list text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "util/inet_address.h"

namespace {

struct ModelBlock {
    bool v6 = false;
    std::uint8_t bytes[16] = {};
    unsigned prefix = 0;
};

bool isMapped(const std::uint8_t* b) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, mapped, 12) == 0;
}

std::optional<ModelBlock> modelItem(const std::string& item) {
    if (item.find('\0') != std::string::npos) return std::nullopt;
    const size_t slash = item.find('/');
    const std::string address = item.substr(0, slash);
    ModelBlock block;
    block.v6 = address.find(':') != std::string::npos;
    if (inet_pton(block.v6 ? AF_INET6 : AF_INET, address.c_str(), block.bytes) != 1) return std::nullopt;
    const unsigned width = block.v6 ? 128 : 32;
    block.prefix = width;
    if (slash != std::string::npos) {
        const std::string digits = item.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0'))
            return std::nullopt;
        block.prefix = static_cast<unsigned>(std::stoul(digits));
        if (block.prefix > width) return std::nullopt;
    }
    if (block.v6 && isMapped(block.bytes) && block.prefix >= 96) {
        std::memmove(block.bytes, block.bytes + 12, 4);
        std::memset(block.bytes + 4, 0, 12);
        block.v6 = false;
        block.prefix -= 96;
    }
    return block;
}

bool bit(const std::uint8_t* b, unsigned i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

bool modelContains(const ModelBlock& block, bool v6, const std::uint8_t* address) {
    if (block.v6 != v6) return false;
    for (unsigned i = 0; i < block.prefix; ++i)
        if (bit(block.bytes, i) != bit(address, i)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17 || size > 4096) return -1;
    std::uint8_t probe[16];
    std::memcpy(probe, data + 1, 16);
    bool probeV6 = data[0] & 1;
    if (probeV6 && isMapped(probe)) {
        std::memmove(probe, probe + 12, 4);
        probeV6 = false;
    }
    if (!probeV6) std::memset(probe + 4, 0, 12);
    InetAddress address;
    address.family = probeV6 ? InetAddress::Family::V6 : InetAddress::Family::V4;
    std::memcpy(address.bytes.data(), probe, 16);

    const std::string text(reinterpret_cast<const char*>(data + 17), size - 17);
    std::vector<ModelBlock> expected;
    bool modelOk = true;
    size_t at = 0;
    while (modelOk && at < text.size()) {
        const size_t end = text.find_first_of(", \t", at);
        const std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (item.empty()) continue;
        const auto block = modelItem(item);
        if (!block) modelOk = false;
        else expected.push_back(*block);
    }

    std::string bad;
    const std::optional<AddressList> list = parseAddressList(text, &bad);
    if (list.has_value() != modelOk) fuzzutil::fail(std::string("list accepted: ") + (list ? "yes" : "no") +
                                                    ", by the model: " + (modelOk ? "yes" : "no"));
    if (!list) {
        if (bad.empty() || text.find(bad) == std::string::npos) fuzzutil::fail("the bad item is not in the text");
        return 0;
    }
    if (list->blocks.size() != expected.size()) fuzzutil::fail("a different number of blocks");
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool inside = list->blocks[i].contains(address);
        if (inside != modelContains(expected[i], probeV6, probe)) fuzzutil::fail("membership differs in block " + std::to_string(i));
        // Every block holds its own base.
        if (!list->blocks[i].contains(list->blocks[i].base)) fuzzutil::fail("a block without its own base");
    }
    // A single address reads the same as a list of one, and shows as text that reads back the same.
    if (const auto single = parseInetAddress(text)) {
        if (const auto again = parseInetAddress(inetAddressText(*single)); !again || !(*again == *single))
            fuzzutil::fail("an address that does not read back from its text");
    }
    return 0;
}
