// What PAM's modules hand the service: the messages of a conversation and the
// session's "NAME=value" variables, against a plain model, and the variables
// merged into an engine's environment after the service's own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/pam_login.h"
#include "engine/launch_plan.h"
#include "fuzz_util.h"
#include "util/text.h"

namespace {

// Input: messages separated by NUL bytes, each a style byte and its text; after a
// 0xff byte, environment entries separated by newlines.
struct Input {
    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> environment;
};

Input split(const uint8_t* data, size_t size) {
    Input input;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t mark = text.find('\xff');
    const std::string conversation = text.substr(0, mark);
    size_t pos = 0;
    while (pos < conversation.size()) {
        size_t end = conversation.find('\0', pos);
        if (end == std::string::npos) end = conversation.size();
        const std::string message = conversation.substr(pos, end - pos);
        pos = end + 1;
        if (message.empty()) continue;
        input.messages.emplace_back(static_cast<unsigned char>(message[0]) % 8, message.substr(1));
    }
    if (mark == std::string::npos) return input;
    const std::string environment = text.substr(mark + 1);
    pos = 0;
    while (pos <= environment.size()) {
        size_t end = environment.find('\n', pos);
        if (end == std::string::npos) end = environment.size();
        input.environment.push_back(environment.substr(pos, end - pos));
        pos = end + 1;
    }
    return input;
}

void checkConversation(const Input& input) {
    PamConversation conversation("secret", 6);
    bool prompted = false;
    std::string prompt;
    size_t expectedNotes = 0;
    for (const auto& [style, text] : input.messages) {
        const PamConversation::Reply reply = conversation.take(style, text.c_str());
        // The model: the first no-echo prompt and those that read the same get the password;
        // the two kinds of text get nothing; everything else is refused.
        PamConversation::Reply expected = PamConversation::Reply::Refuse;
        const std::string_view said(text.c_str());  // what a C string of the text says
        if (style == PAM_PROMPT_ECHO_OFF && (!prompted || said == prompt)) {
            if (!prompted) prompt = said;
            prompted = true;
            expected = PamConversation::Reply::Password;
        } else if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
            expected = PamConversation::Reply::None;
        }
        if (reply != expected) fuzzutil::fail("reply to a message of style " + std::to_string(style));
        if (expected != PamConversation::Reply::Password) ++expectedNotes;
    }
    const std::vector<std::string> notes = conversation.takeNotes();
    if (notes.size() != expectedNotes) fuzzutil::fail("one log line per message that is not the password's");
    for (const std::string& note : notes) {
        if (note.size() > 600) fuzzutil::fail("a note longer than its bound: " + std::to_string(note.size()));
        for (const char c : note)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fuzzutil::fail("a control character in a note");
    }
}

void checkEnvironment(const Input& input) {
    std::vector<const char*> list;
    for (const std::string& entry : input.environment) list.push_back(entry.c_str());
    list.push_back(nullptr);
    const PamEnvironment entries = pamEnvironmentEntries(list.data());

    // The model: every C string with an "=" after at least one character, split at the first one.
    PamEnvironment model;
    for (const std::string& entry : input.environment) {
        const std::string_view text(entry.c_str());
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        model.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    if (entries != model) fuzzutil::fail("environment entries differ from the model");

    // Merged after the service's own: those names (any letter case) keep the service's value.
    CKesuDConfig config;
    config.m_environment["KESUPATH"] = "/data";
    config["KesuExecutable"] = "/bin/true";
    const LaunchSettings settings = launchSettingsFrom(config);
    tmnet_login_blk login{};
    std::memcpy(login.login_user, "alice", 5);
    LaunchPlan plan;
    planEnvironment(plan, settings, login, SSL_DISABLE_SSL);
    const size_t own = plan.environment.size();
    addSessionEnvironment(plan, settings, entries);
    std::vector<std::string> added(plan.environment.begin() + static_cast<long>(own), plan.environment.end());
    std::vector<std::string> wanted;
    for (const auto& [name, value] : entries) {
        if (icmp(name, "KESUPATH") || icmp(name, "$SYSUID") || icmp(name, "$SYSUIDP") || icmp(name, "$SSL_TYPE"))
            continue;
        wanted.push_back(name + "=" + value);
    }
    if (added != wanted) fuzzutil::fail("merged environment differs from the model");
    if (plan.envp.size() != plan.environment.size() + 1 || plan.envp.back() != nullptr)
        fuzzutil::fail("envp does not match the environment");
    for (size_t i = 0; i < plan.environment.size(); ++i)
        if (plan.envp[i] != plan.environment[i].data()) fuzzutil::fail("envp points elsewhere");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input input = split(data, size);
    checkConversation(input);
    checkEnvironment(input);
    return 0;
}
