// The PAM method without a PAM stack: the conversation's answers, the refusal texts, and whole transactions
// against a scripted library put in the real one's place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/pam_login.h"
#include "engine/launch_plan.h"

namespace {

using Reply = PamConversation::Reply;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A conversation takes its messages in order and remembers the prompt that was given the password.
// The same words asked again get it again; other words are refused, so a question for a second
// factor is not answered with the password.
TEST(PamConversation, AnswersOnlyThePasswordPrompt) {
    const struct {
        const char* name;
        std::vector<std::pair<int, const char*>> messages;
        std::vector<Reply> replies;
        // What the conversation leaves for the log. Blanks and line breaks at the end are cut off,
        // control characters inside become question marks, and a null text counts as empty. For
        // kind 7 only the number is noted, not the data.
        std::vector<std::string> notes;
    } cases[] = {
        {"the password prompt", {{PAM_PROMPT_ECHO_OFF, "Password: "}}, {Reply::Password}, {}},
        {"asked again in the same words",
         {{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_PROMPT_ECHO_OFF, "Password: "}},
         {Reply::Password, Reply::Password},
         {}},
        {"a second factor after the password",
         {{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_PROMPT_ECHO_OFF, "Verification code: "}},
         {Reply::Password, Reply::Refuse},
         {"PAM asked for more than the password, refused: Verification code:"}},
        {"a question shown as typed", {{PAM_PROMPT_ECHO_ON, "login: "}}, {Reply::Refuse},
         {"PAM asked a question the login cannot answer, refused: login:"}},
        {"texts for the log",
         {{PAM_ERROR_MSG, "Your account has expired\n"}, {PAM_TEXT_INFO, "Welcome"}, {PAM_TEXT_INFO, nullptr}},
         {Reply::None, Reply::None, Reply::None},
         {"PAM error message: Your account has expired", "PAM message: Welcome", "PAM message: "}},
        {"a text that would forge a line", {{PAM_TEXT_INFO, "one\nERROR: two\x1b[2J"}}, {Reply::None},
         {"PAM message: one?ERROR: two?[2J"}},
        {"a binary prompt", {{7, "\x01\x02"}}, {Reply::Refuse}, {"PAM asked for a reply of kind 7, refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PamConversation conversation("secret", 6);
        std::vector<Reply> replies;
        for (const auto& [style, text] : c.messages) replies.push_back(conversation.take(style, text));
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(conversation.takeNotes(), c.notes);
    }

    // This conversation has not been asked before, so the refusal comes from the forgotten
    // password and not from a change of wording.
    PamConversation forgotten("secret", 6);
    forgotten.forgetPassword();
    EXPECT_EQ(forgotten.take(PAM_PROMPT_ECHO_OFF, "Password: "), Reply::Refuse);
    // A whole file shown by a module keeps its beginning.
    EXPECT_EQ(PamConversation::noteText(std::string(2000, 'n')), std::string(500, 'n') + "...");
}

TEST(PamConversation, TheCallbackRepliesToEveryMessageOrToNone) {
    PamConversation conversation("secret", 6);
    const pam_message info{PAM_TEXT_INFO, "hello"};
    const pam_message prompt{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message otp{PAM_PROMPT_ECHO_OFF, "OTP: "};

    const pam_message* both[] = {&info, &prompt};
    pam_response* replies = nullptr;
    // Each message gets its own reply: an entry with a null text for the information, a copy of
    // the password for the prompt. Array and text now belong to the caller, which frees them as a
    // PAM library would.
    ASSERT_EQ(PamConversation::converse(2, both, &replies, &conversation), PAM_SUCCESS);
    ASSERT_NE(replies, nullptr);
    EXPECT_EQ(replies[0].resp, nullptr);
    ASSERT_NE(replies[1].resp, nullptr);
    EXPECT_STREQ(replies[1].resp, "secret");
    std::free(replies[1].resp);
    std::free(replies);

    // The first prompt alone would be answered, as its words are the known ones, but the second
    // spoils the whole call. The caller then gets no array, so no copy of the password goes out
    // with the error.
    const pam_message* refused[] = {&prompt, &otp};
    replies = reinterpret_cast<pam_response*>(&conversation);  // must be cleared
    EXPECT_EQ(PamConversation::converse(2, refused, &replies, &conversation), PAM_CONV_ERR);
    EXPECT_EQ(replies, nullptr);
    EXPECT_EQ(PamConversation::converse(0, both, &replies, &conversation), PAM_CONV_ERR);
    // The array has only two entries, so a count above the limit must be refused before the
    // messages are looked at.
    EXPECT_EQ(PamConversation::converse(PAM_MAX_NUM_MSG + 1, both, &replies, &conversation), PAM_CONV_ERR);
    EXPECT_EQ(PamConversation::converse(1, both, &replies, nullptr), PAM_CONV_ERR);
}

// The step decides how much is said. Before the password is proved, each status here gives the
// same text, so PAM_ACCT_EXPIRED from Authenticate looks like a wrong password. From Account,
// which follows a right password, the same status may name the expiry. Statuses there that are not
// about expiry get the policy text, even PAM_USER_UNKNOWN.
TEST(PamVerdicts, RefusalTextsRevealOnlyWhatThePasswordEarns) {
    const std::string noMatch = accountText::kNoMatch;
    const struct {
        PamStep step;
        int status;
        std::string text;
    } cases[] = {
        {PamStep::Authenticate, PAM_AUTH_ERR, noMatch},
        {PamStep::Authenticate, PAM_USER_UNKNOWN, noMatch},
        {PamStep::Authenticate, PAM_AUTHINFO_UNAVAIL, noMatch},
        {PamStep::Authenticate, PAM_MAXTRIES, noMatch},
        {PamStep::Authenticate, PAM_CONV_ERR, noMatch},
        {PamStep::Authenticate, PAM_ACCT_EXPIRED, noMatch},
        {PamStep::Account, PAM_ACCT_EXPIRED, "Password expired (account expired)"},
        {PamStep::Account, PAM_NEW_AUTHTOK_REQD, "Password expired (must be changed)"},
        {PamStep::Account, PAM_AUTHTOK_EXPIRED, "Password expired (failed to change password"},
        {PamStep::Account, PAM_PERM_DENIED, accountText::kPolicy},
        {PamStep::Account, PAM_AUTH_ERR, accountText::kPolicy},
        {PamStep::Account, PAM_USER_UNKNOWN, accountText::kPolicy},
        {PamStep::Account, PAM_AUTHINFO_UNAVAIL, accountText::kPolicy},
    };
    for (const auto& c : cases) EXPECT_EQ(pamRefusalText(c.step, c.status), c.text) << c.status;
}

// ---- A scripted PAM library ---------------------------------------------------------------------------------

struct Script {
    // What the authentication module says, one conversation call each, before returning `authResult`.
    std::vector<pam_message> authMessages;
    // Each step succeeds by default, so a case sets only what should fail.
    int startResult = PAM_SUCCESS;
    int authResult = PAM_SUCCESS;
    int accountResult = PAM_SUCCESS;
    int setcredResult = PAM_SUCCESS;
    int openResult = PAM_SUCCESS;
    const char* renamedUser = nullptr;  // PAM_USER after authentication
    std::vector<const char*> environment;

    // What the library saw.
    std::vector<std::string> calls;
    std::vector<std::string> answers;
    std::string user, rhost, tty;
    bool rhostSet = false;
    bool authtokCleared = false;
    int endStatus = -1;
    // Kept as a pointer and not copied: the pam_conv given to fakeStart has to stay in place for
    // as long as the other fakes may call it.
    const pam_conv* conversation = nullptr;
};
// Global because the PAM functions have fixed signatures with no room for test data. Assigning a
// new Script also wipes the calls recorded for an earlier transaction.
Script script;
char fakeHandle;
pam_handle_t* handle() { return reinterpret_cast<pam_handle_t*>(&fakeHandle); }

int fakeStart(const char* service, const char* user, const pam_conv* conv, pam_handle_t** out) {
    script.calls.push_back(std::string("start ") + service);
    script.user = user;
    script.conversation = conv;
    *out = script.startResult == PAM_SUCCESS ? handle() : nullptr;
    return script.startResult;
}
int fakeEnd(pam_handle_t*, int status) {
    script.calls.push_back("end");
    script.endStatus = status;
    return PAM_SUCCESS;
}
// A null value is understood only for PAM_AUTHTOK, where it clears the stored password; host and
// terminal must be real strings. Other items are accepted without being recorded.
int fakeSetItem(pam_handle_t*, int item, const void* value) {
    const char* text = static_cast<const char*>(value);
    if (item == PAM_RHOST) {
        script.rhostSet = true;
        script.rhost = text;
    } else if (item == PAM_TTY) {
        script.tty = text;
    } else if (item == PAM_AUTHTOK) {
        script.authtokCleared = value == nullptr;
    }
    return PAM_SUCCESS;
}
// Gives the name the transaction started with unless the script renames it. The pointer leads into
// script, so it is good only until script is assigned anew.
int fakeGetItem(const pam_handle_t*, int item, const void** value) {
    if (item != PAM_USER) return PAM_BAD_ITEM;
    *value = script.renamedUser != nullptr ? script.renamedUser : script.user.c_str();
    return PAM_SUCCESS;
}
// Puts each message in a conversation call of its own and returns the conversation's error at the
// first refusal; authResult counts only if all were taken. That is why the second-factor case is
// refused although its authResult is PAM_SUCCESS.
int fakeAuthenticate(pam_handle_t*, int flags) {
    script.calls.push_back("authenticate " + std::to_string(flags));
    for (const pam_message& message : script.authMessages) {
        const pam_message* one[] = {&message};
        pam_response* reply = nullptr;
        const int result = script.conversation->conv(1, one, &reply, script.conversation->appdata_ptr);
        if (result != PAM_SUCCESS) return result;
        if (reply[0].resp != nullptr) script.answers.emplace_back(reply[0].resp);
        std::free(reply[0].resp);
        std::free(reply);
    }
    return script.authResult;
}
int fakeAccount(pam_handle_t*, int flags) {
    script.calls.push_back("acct_mgmt " + std::to_string(flags));
    // The message sent with this status must turn up in the log behind the error text. It draws no
    // reply text, so only the array needs freeing.
    if (script.accountResult == PAM_ACCT_EXPIRED) {
        const pam_message said{PAM_ERROR_MSG, "Your account has expired"};
        const pam_message* one[] = {&said};
        pam_response* reply = nullptr;
        script.conversation->conv(1, one, &reply, script.conversation->appdata_ptr);
        std::free(reply);
    }
    return script.accountResult;
}
// setcredResult applies only to establishing credentials; deleting them succeeds whatever the
// script says.
int fakeSetcred(pam_handle_t*, int flags) {
    script.calls.push_back(flags & PAM_DELETE_CRED ? "setcred delete" : "setcred establish");
    return flags & PAM_DELETE_CRED ? PAM_SUCCESS : script.setcredResult;
}
int fakeOpen(pam_handle_t*, int) {
    script.calls.push_back("open_session");
    return script.openResult;
}
int fakeClose(pam_handle_t*, int) {
    script.calls.push_back("close_session");
    return PAM_SUCCESS;
}
char** fakeEnvironment(pam_handle_t*) {
    // The extra zeroed slot provides the null pointer that ends the list. The list and each string
    // are allocated separately, because whoever calls pam_getenvlist has to free them that way.
    auto** list = static_cast<char**>(std::calloc(script.environment.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < script.environment.size(); ++i) list[i] = strdup(script.environment[i]);
    return list;
}
// Filled by position, so the order must follow PamLibrary's fields. errorText is the real
// library's, which is where the expected log lines get wording such as "Authentication failure".
const PamLibrary kScripted{fakeStart,   fakeEnd,  fakeSetItem, fakeGetItem, fakeAuthenticate, fakeAccount,
                           fakeSetcred, fakeOpen, fakeClose,   fakeEnvironment, systemPam().errorText};

// Copies at most the width of each field. A value that fills its field has no closing NUL; a
// shorter one is followed by the zeros of the initialisation.
tmnet_login_blk loginOf(const std::string& user, const std::string& password) {
    tmnet_login_blk login{};
    std::memcpy(login.login_user, user.data(), std::min(user.size(), sizeof login.login_user));
    std::memcpy(login.login_passwd, password.data(), std::min(password.size(), sizeof login.login_passwd));
    return login;
}

class PamTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        script = Script{};
        settings.method = AuthSettings::Method::Pam;
        settings.pamService = "ukesud";
        settings.pam = &kScripted;
    }
    AuthVerdict check(const std::string& user, const std::string& password, const std::string& host = "192.0.2.7") {
        return authenticate(settings, loginOf(user, password), host);
    }
    AuthSettings settings;
};

const pam_message kPasswordPrompt{PAM_PROMPT_ECHO_OFF, "Password: "};

TEST_F(PamTransactions, VerdictsOfAWholeCheck) {
    const std::string noMatch = accountText::kNoMatch;
    const pam_message otp{PAM_PROMPT_ECHO_OFF, "Verification code: "};
    const struct {
        const char* name;
        std::vector<pam_message> messages;
        int authResult, accountResult;
        std::string reply;     // empty: accepted
        std::string lastLine;  // what the service log's last line begins with
    } cases[] = {
        {"accepted", {kPasswordPrompt}, PAM_SUCCESS, PAM_SUCCESS, "", "PAM service ukesud accepted root"},
        {"wrong password", {kPasswordPrompt}, PAM_AUTH_ERR, PAM_SUCCESS, noMatch,
         "PAM service ukesud refused root (pam_authenticate): Authentication failure"},
        {"second factor", {kPasswordPrompt, otp}, PAM_SUCCESS, PAM_SUCCESS, noMatch,
         "PAM service ukesud refused root (pam_authenticate): Conversation error"},
        {"expired", {kPasswordPrompt}, PAM_SUCCESS, PAM_ACCT_EXPIRED, "Password expired (account expired)",
         "PAM service ukesud refused root (pam_acct_mgmt): User account has expired - PAM error message: Your "
         "account has expired"},
        {"policy", {kPasswordPrompt}, PAM_SUCCESS, PAM_PERM_DENIED, accountText::kPolicy,
         "PAM service ukesud refused root (pam_acct_mgmt): Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script{};
        script.authMessages = c.messages;
        script.authResult = c.authResult;
        script.accountResult = c.accountResult;
        {
            // The scope matters: an accepted verdict holds the transaction, and destroying it ends
            // the transaction. That makes "end" the last call in the accepted case too, and keeps
            // it out of the next case's script.
            const AuthVerdict verdict = check("root", "pw");
            EXPECT_EQ(verdict.accepted(), c.reply.empty());
            EXPECT_EQ(verdict.reply, c.reply);
            ASSERT_FALSE(verdict.logLines.empty());
            EXPECT_EQ(verdict.logLines.back().rfind(c.lastLine, 0), 0u) << verdict.logLines.back();
            EXPECT_EQ(verdict.pam != nullptr, verdict.accepted());
            if (verdict.accepted()) {
                ASSERT_TRUE(verdict.account);
                EXPECT_EQ(verdict.account->uid, 0u);
            }
        }
        // Never more than the password was given away, and the transaction ended with its verdict.
        EXPECT_EQ(script.answers, std::vector<std::string>{"pw"});
        EXPECT_EQ(script.user, "root");
        EXPECT_EQ(script.rhost, "192.0.2.7");
        EXPECT_EQ(script.tty, "ukesud");
        EXPECT_EQ(script.calls.front(), "start ukesud");
        EXPECT_EQ(script.calls[1], "authenticate " + std::to_string(PAM_DISALLOW_NULL_AUTHTOK));
        EXPECT_EQ(script.calls.back(), "end");
    }
}

TEST_F(PamTransactions, WhatNeverReachesTheStack) {
    // No password or no name: refused without asking PAM.
    EXPECT_EQ(check("root", "").reply, accountText::kNoMatch);
    EXPECT_EQ(check("", "pw").reply, accountText::kNoMatch);
    EXPECT_TRUE(script.calls.empty());

    // A stack that cannot start refuses every login alike.
    script.startResult = PAM_ABORT;
    // The client reads the same words as after a wrong password; that the service could not start
    // is told only to the log.
    const AuthVerdict unstarted = check("root", "pw");
    EXPECT_EQ(unstarted.reply, accountText::kNoMatch);
    EXPECT_TRUE(contains(unstarted.logLines.back(), "PAM service ukesud could not start: ")) << unstarted.logLines.back();

    // A connection with no network address has no PAM_RHOST.
    script = Script{};
    script.authMessages = {kPasswordPrompt};
    EXPECT_TRUE(check("root", "pw", "local").accepted());
    EXPECT_FALSE(script.rhostSet);
}

TEST_F(PamTransactions, TheAccountIsTheOnePamNamesAndTheSessionFollowsTheCheck) {
    script.authMessages = {kPasswordPrompt};
    // Acts as a module that maps the typed name to another: the account follows PAM_USER, and the
    // log names both.
    script.renamedUser = "root";
    // Only entries with both a name and an equals sign survive. The second has no sign and the
    // third no name, while EMPTY= is kept with an empty value.
    script.environment = {"UKESU_SITE=north", "broken", "=nameless", "EMPTY=", "PATH=/opt/bin:/bin"};
    AuthVerdict verdict = check("Administrator", "pw");
    ASSERT_TRUE(verdict.accepted());
    ASSERT_TRUE(verdict.account);
    EXPECT_EQ(verdict.account->name, "root");
    EXPECT_EQ(verdict.logLines.back(), "PAM service ukesud accepted Administrator as root");

    // Drops the calls of the check, so the list below shows the session alone. Its steps are
    // undone in reverse: the session closes before the credentials are deleted.
    script.calls.clear();
    PamTransaction::Session session = verdict.pam->openSession();
    EXPECT_TRUE(session.opened);
    EXPECT_EQ(session.environment,
              (PamEnvironment{{"UKESU_SITE", "north"}, {"EMPTY", ""}, {"PATH", "/opt/bin:/bin"}}));
    verdict.pam->forgetPassword();
    EXPECT_TRUE(script.authtokCleared);
    verdict.pam->closeSession();
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"setcred establish", "open_session", "close_session", "setcred delete"}));

    // A session that fails to open leaves no credentials behind.
    script = Script{};
    script.authMessages = {kPasswordPrompt};
    script.openResult = PAM_SESSION_ERR;
    verdict = check("root", "pw");
    ASSERT_TRUE(verdict.accepted());
    // The assignment to verdict let go of the first transaction, whose end was thus recorded in
    // the new script. Clearing removes that along with the second check's calls.
    script.calls.clear();
    session = verdict.pam->openSession();
    EXPECT_FALSE(session.opened);
    EXPECT_TRUE(contains(session.logLines.back(), "(pam_open_session): ")) << session.logLines.back();
    // Called although no session was opened: close_session must not appear, and the credentials
    // are deleted exactly once.
    verdict.pam->closeSession();
    EXPECT_EQ(script.calls, (std::vector<std::string>{"setcred establish", "open_session", "setcred delete"}));
}

// The session's variables come after the service's, which win a clash in any letter case, and show in the
// environment's part of the log, their values masked like the service's own.
TEST(PamSessionEnvironment, FollowsTheServicesOwnVariables) {
    CKesuDConfig config;
    config.m_environment["KESUPATH"] = "/data";
    config["KesuExecutable"] = "/bin/true";
    const LaunchSettings settings = launchSettingsFrom(config);
    tmnet_login_blk login{};
    std::memcpy(login.login_user, "alice", 5);
    LaunchPlan plan;
    planEnvironment(plan, settings, login, SSL_DISABLE_SSL);
    planArguments(plan, settings, login, 5);
    // kesupath loses to the configured KESUPATH, and $SYSUID to the one made from the login. The
    // other two variables are added in the order given.
    addSessionEnvironment(plan, settings,
                          {{"UKESU_SITE", "north"}, {"kesupath", "/elsewhere"}, {"$SYSUID", "mallory"}, {"PATH", "/bin"}});
    std::vector<std::string> envp;
    for (char* const* entry = plan.envp.data(); *entry != nullptr; ++entry) envp.emplace_back(*entry);
    // The value of $SYSUIDP is taken from the result itself, past the 9 characters of the name and
    // its equals sign, so only its name and place are checked.
    EXPECT_EQ(envp, (std::vector<std::string>{"$SSL_TYPE=P", "$SYSUID=alice", "$SYSUIDP=" + std::string(envp[2].substr(9)),
                                              "KESUPATH=/data", "UKESU_SITE=north", "PATH=/bin"}));
    // The session's variables stand before the command line although planArguments ran earlier, so
    // they have to be inserted into the log text and not appended.
    EXPECT_TRUE(contains(plan.logText, "\tKESUPATH=********\n\tUKESU_SITE=********\n\tPATH=********\n\"/bin/true\"\n"))
        << plan.logText;
}

}  // namespace
