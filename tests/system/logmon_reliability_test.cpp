// The log monitor under load and faults: many clients during a storm of rotation requests, a full file system
// under the audit files, and links planted at the next audit file. Audit files are judged by parsing them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// The two lines that open an audit file. Tests take a file holding exactly this text as the sign
// that the service has opened it and written no event yet. The events element is left open, so
// this text alone is not a well-formed document.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";

// ---- A small XML reader -----------------------------------------------------------------------------------------
// Enough to judge an audit file: a declaration, one root element holding nested elements with quoted attributes,
// character data with entity references, and comments. Keeps the root's child elements and the comments after it.

struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;  // as written, entity references left in place
};

// Children and trailing comments keep document order. Deeper elements, and comments before or
// inside the root, are checked while reading but not kept.
struct XmlDocument {
    std::string root;
    std::vector<XmlElement> children;
    std::vector<std::string> trailingComments;
};

// A recursive descent reader with one cursor, m_pos, that moves forward only. read() starts where
// the cursor stands and does not reset it, so a reader serves for one read. It holds a view, so
// the text must live until read() has returned.
class XmlReader {
public:
    explicit XmlReader(std::string_view text) : m_text(text) {}

    // The document, or nothing when the text is not well-formed (error() tells where).
    std::optional<XmlDocument> read() {
        XmlDocument doc;
        // The declaration must stand at offset 0, with no blank before it. Beyond its opening,
        // only its end is looked for; version and encoding are not checked.
        if (!at("<?xml ")) return fail("no XML declaration");
        size_t end = m_text.find("?>", m_pos);
        if (end == std::string_view::npos) return fail("unterminated XML declaration");
        m_pos = end + 2;
        // Comments between the declaration and the root are accepted and dropped. If one is
        // malformed, the more exact message from comment() survives, because fail() keeps the
        // first error.
        if (!misc(nullptr) || !at("<")) return fail("no root element");
        XmlElement root;
        if (!element(root, &doc.children)) return std::nullopt;
        doc.root = root.name;
        if (!misc(&doc.trailingComments)) return std::nullopt;
        // misc() stops at the first thing that is neither a blank nor a comment, so a second root
        // element or stray text leaves the cursor short of the end and is refused here.
        if (m_pos != m_text.size()) return fail("content after the root element");
        return doc;
    }
    const std::string& error() const { return m_error; }

private:
    // Keeps only the first message. The innermost method fails first, with the cursor at the
    // fault, and its callers then add vaguer messages while they unwind; those are dropped.
    std::nullopt_t fail(const std::string& why) {
        if (m_error.empty()) m_error = why + " at offset " + std::to_string(m_pos);
        return std::nullopt;
    }
    bool bad(const std::string& why) { return fail(why), false; }
    // substr() cuts the length at the end of the text, so a match near the end compares a shorter
    // piece and gives false. It throws only if m_pos is past the end, which the methods here avoid
    // by advancing just over text they have already found.
    bool at(std::string_view s) const { return m_text.substr(m_pos, s.size()) == s; }
    bool eat(std::string_view s) {
        if (!at(s)) return false;
        m_pos += s.size();
        return true;
    }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // Returns how many blanks were passed, because element() has to know whether an attribute was
    // separated from what precedes it.
    size_t skipSpace() {
        size_t start = m_pos;
        while (m_pos < m_text.size() && space(m_text[m_pos])) ++m_pos;
        return m_pos - start;
    }
    bool name(std::string& out) {
        // The casts matter: a byte above 127 may be a negative char, and passing that to
        // std::isalpha is undefined.
        auto first = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
        auto rest = [&](char c) {
            return first(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        };
        size_t start = m_pos;
        if (m_pos >= m_text.size() || !first(m_text[m_pos])) return bad("name expected");
        while (m_pos < m_text.size() && rest(m_text[m_pos])) ++m_pos;
        out = std::string(m_text.substr(start, m_pos - start));
        return true;
    }
    bool reference() {
        size_t end = m_text.find(';', m_pos);
        // The distance runs from the ampersand to the semicolon, 4 for "&amp;". The limit stops a
        // bare ampersand from pairing with some semicolon far off in the text.
        if (end == std::string_view::npos || end - m_pos > 12) return bad("bad reference");
        std::string_view ref = m_text.substr(m_pos + 1, end - m_pos - 1);
        static const std::set<std::string_view> named{"lt", "gt", "amp", "quot", "apos"};
        bool ok = named.count(ref) > 0;
        // The size test comes first because ref[1] is read next; "&#;" leaves just "#" and is
        // refused. For "&#x41;" ref is "#x41", hex is true and the digits are "41". "&#x;" has no
        // digits and is refused too.
        if (!ok && ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
                return hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
            });
        }
        if (!ok) return bad("unknown reference");
        m_pos = end + 1;
        return true;
    }
    // Expects the cursor on "<!--". The search begins after those 4 characters, so the opener's
    // own hyphens don't count. The first "--" found must belong to "-->", since XML forbids a
    // double hyphen inside a comment: " a -- b " fails there.
    bool comment(std::string* text) {
        size_t end = m_text.find("--", m_pos + 4);
        if (end == std::string_view::npos || m_text.substr(end, 3) != "-->") return bad("bad comment");
        if (text) *text = std::string(m_text.substr(m_pos + 4, end - m_pos - 4));
        m_pos = end + 3;
        return true;
    }
    // Passes over blanks and comments, and returns true at anything else, including the end of the
    // text; the caller decides whether that is acceptable. Only a malformed comment gives false.
    bool misc(std::vector<std::string>* comments) {
        for (;;) {
            skipSpace();
            if (!at("<!--")) return true;
            std::string text;
            if (!comment(&text)) return false;
            if (comments) comments->push_back(text);
        }
    }
    // Reads one element from its "<" to its end, calling itself for nested ones. `children` is set
    // for the root only; below it the content is checked just as strictly but not recorded.
    bool element(XmlElement& out, std::vector<XmlElement>* children) {
        if (!eat("<") || !name(out.name)) return bad("element expected");
        for (;;) {
            // Blanks are optional before ">" and "/>" but required before an attribute, so <e
            // a="1"b="2"> is refused when b is reached with no blank counted.
            size_t blanks = skipSpace();
            if (eat("/>")) return true;
            if (eat(">")) break;
            std::string key;
            if (!blanks || !name(key)) return bad("attribute expected");
            skipSpace();
            if (!eat("=")) return bad("'=' expected");
            skipSpace();
            if (m_pos >= m_text.size() || (m_text[m_pos] != '"' && m_text[m_pos] != '\'')) return bad("quote expected");
            char quote = m_text[m_pos++];
            size_t start = m_pos;
            // Runs to the same kind of quote that opened the value, so the other kind may appear
            // inside. References are checked but copied unexpanded, which is why a value keeps
            // "&amp;" as it stands.
            while (m_pos < m_text.size() && m_text[m_pos] != quote) {
                if (m_text[m_pos] == '<') return bad("'<' in an attribute");
                if (m_text[m_pos] == '&') {
                    if (!reference()) return false;
                } else {
                    ++m_pos;
                }
            }
            if (m_pos >= m_text.size()) return bad("unterminated attribute");
            // emplace() leaves an existing key alone and reports false, which is how a second
            // attribute of the same name is caught. The cursor is still on the closing quote here,
            // so the quote is not part of the value.
            if (!out.attributes.emplace(key, std::string(m_text.substr(start, m_pos - start))).second)
                return bad("repeated attribute " + key);
            ++m_pos;
        }
        for (;;) {
            // A file cut short ends up here or at the unterminated attribute check. With kHead
            // alone, the loop passes the newline after <events>, meets the end and reports events
            // as unclosed.
            if (m_pos >= m_text.size()) return bad("unclosed element " + out.name);
            // The order of these tests matters: "</" and "<!--" also begin with "<" and would
            // otherwise be taken for the start of a child element.
            if (eat("</")) {
                std::string closing;
                if (!name(closing)) return false;
                skipSpace();
                // Crossed elements fail here: in <e><i></e></i> the call reading i meets the
                // closing name e.
                if (closing != out.name || !eat(">")) return bad("mismatched end of " + out.name);
                return true;
            }
            if (at("<!--")) {
                if (!comment(nullptr)) return false;
            } else if (at("<")) {
                XmlElement child;
                if (!element(child, nullptr)) return false;
                if (children) children->push_back(std::move(child));
            } else if (m_text[m_pos] == '&') {
                if (!reference()) return false;
            } else {
                ++m_pos;
            }
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
    std::string m_error;
};

// ---- Log monitor services -----------------------------------------------------------------------------------------

// A log monitor writing audit%N.xml into `directory` (its service directory when empty).
struct Monitor {
    // The given settings are applied last, so a test can replace the log name pattern set just
    // above as well as add others.
    explicit Monitor(const std::string& name, const std::map<std::string, std::string>& settings = {}) : svc(name) {
        svc.set("ServiceType", "logmonitor");
        svc.set("LogNamePattern", svc.dir().path() + "/audit%N.xml");
        for (const auto& [key, value] : settings) svc.set(key, value);
    }
    std::unique_ptr<kesu::LogClient> client(const std::string& name = "tester") {
        return std::make_unique<kesu::LogClient>("127.0.0.1", svc.port(), name);
    }
    // The audit file the service writes now, from a fresh status file.
    std::string currentFile() {
        // The old status file is removed before SIGINT asks for a new one, so a name found below
        // can't be left over from an earlier rotation. The result is empty if no such line turns
        // up before the wait ends.
        unlink(svc.statusFile().c_str());
        kill(svc.pid(), SIGINT);
        std::string name;
        waitFor([&] {
            for (const std::string& line : lines(tryReadFile(svc.statusFile()).value_or("")))
                if (line.rfind("Logging to ", 0) == 0) name = line.substr(11);
            return !name.empty();
        });
        return name;
    }
    Service svc;
};

// The paths are sorted as text, which puts audit10.xml before audit2.xml. Compare the result only
// with a list sorted the same way. A directory that can't be opened gives an empty list.
std::vector<std::string> auditFilesIn(const std::string& directory) {
    std::vector<std::string> out;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("audit", 0) == 0 && n.ends_with(".xml")) out.push_back(directory + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The log monitor's own figures in one answer of its /metrics, by name.
std::map<std::string, long long> figures(int port) {
    std::map<std::string, long long> out;
    Conn conn = connectLoopback(port);
    if (!conn) return out;
    conn.send("GET /metrics HTTP/1.0\r\n\r\n");
    for (const std::string& line : lines(conn.recvAll())) {
        const size_t blank = line.find(' ');
        if (line.rfind("ukesud_logmon_", 0) != 0 || blank == std::string::npos) continue;
        out[line.substr(0, blank)] = std::stoll(line.substr(blank + 1));
    }
    return out;
}

// The min keeps the unsigned subtraction from wrapping for a short text: 40 bytes give start 0 and
// the whole text, 1000 bytes give start 700.
std::string tail(const std::string& text) { return text.substr(text.size() - std::min<size_t>(text.size(), 300)); }

// The comment as XmlReader keeps it: a blank after the opener, none after the name. Called with an
// empty name it gives the bare prefix, which serves to recognize a rotation comment and to cut the
// next path out of it.
std::string rotationTo(const std::string& next) { return " Rotating to new log file: " + next; }
const std::string kShutDownComment = " Service shut down ";

// A small file system of its own, mounted inside the sandbox for the life of the object.
class SmallDisk {
public:
    // A failure leaves the object unmounted instead of throwing, with errno still telling why; the
    // test checks mounted() before using the path. A directory that already exists is accepted.
    SmallDisk(std::string path, const std::string& size) : m_path(std::move(path)) {
        if (mkdir(m_path.c_str(), 0755) != 0 && errno != EEXIST) return;
        m_mounted = mount("ukesu-small-disk", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                          ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount away even while files on it are open. That is needed when a
        // failed assertion leaves the test early with the service still writing there.
        if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    // A remount changes the size and keeps the files. The flags are given again because a remount
    // sets them anew.
    bool resize(const std::string& size) {
        return mount("ukesu-small-disk", m_path.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                     ("size=" + size + ",mode=0755").c_str()) == 0;
    }

private:
    std::string m_path;
    bool m_mounted = false;
};

}  // namespace

// The other tests here rest on the reader's verdict, so it is tried first on both sides: a reader
// that accepted too much would let a torn audit file pass. The first text mixes both quote kinds,
// references, a nested element and comments inside and after the root.
TEST(LogMonitorReliability, XmlReaderJudgesAuditFiles) {
    struct Case {
        std::string text;
        bool wellFormed;
    };
    const Case cases[] = {
        {kHead + "<e a=\"1\" b='x &amp; y'>t &lt; <i/><!-- c --></e>\n</events>\n<!-- Service shut down -->\n", true},
        {kHead + "</events>\n", true},
        {kHead, false},                                          // never closed
        {kHead + "<e a=\"1\"/><e a=\"2\"", false},               // an event cut short
        {kHead + "<e a=\"1\" a=\"2\"/></events>\n", false},      // repeated attribute
        {kHead + "<e>x & y</e></events>\n", false},              // bare ampersand
        {kHead + "<e><i></e></i></events>\n", false},            // crossed elements
        {"<events></events>\n", false},                          // no declaration
        {kHead + "</events>\n<!-- a -- b -->\n", false},         // double hyphen in a comment
        {kHead + "</events>\n<events>\n</events>\n", false},     // two roots
    };
    for (const Case& c : cases) {
        XmlReader reader(c.text);
        EXPECT_EQ(reader.read().has_value(), c.wellFormed) << c.text << reader.error();
    }
}

// Rotation requests arriving all the time while 16 clients write: every event lands whole in exactly one file, in
// the order each client sent it, and the files form one chain of well-formed documents.
TEST(LogMonitorReliability, SixteenClientsDuringRepeatedRotations) {
    Monitor m("rotmon");
    ASSERT_TRUE(m.svc.start()) << m.svc.stderrText();
    const std::string dir = m.svc.dir().path();
    ASSERT_TRUE(waitFor([&] { return tryReadFile(dir + "/audit0.xml") == kHead; }));

    constexpr int kClients = 16, kEvents = 250;
    auto padding = [](int c, int e) {
        // The length depends only on client and event number, so the check at the end can work it
        // out again. Events 7, 57, 107, 157 and 207 get 70000 bytes, the others 0 to 599: client
        // 1, event 2 gives 217377 % 600 = 177.
        return static_cast<size_t>(e % 50 == 7 ? 70000 : (c * 7919 + e * 104729) % 600);
    };
    std::atomic<bool> sending{true};
    std::thread rotator([&] {
        while (sending) {
            // Equal signals still pending merge into one, so there may be fewer rotations than
            // requests. The test therefore asks only for a minimum number of files.
            kill(m.svc.pid(), SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
    });
    // Each thread touches only its own slot, so no lock is needed. A slot counts the events that
    // could not be sent; -1 means the client threw. An exception leaving a thread function would
    // end the whole test program.
    std::vector<int> failures(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            try {
                kesu::LogClient client("127.0.0.1", m.svc.port(), "client" + std::to_string(c));
                for (int e = 0; e < kEvents; ++e) {
                    std::string event = "<e c=\"" + std::to_string(c) + "\" n=\"" + std::to_string(e) +
                                        "\" s=\"$(sequenceNumber)\" p=\"" + std::string(padding(c, e), 'p') +
                                        "\">one &amp; <b>two</b></e>\n";
                    if (!client.sendEvent(event)) ++failures[c];
                    if (e % 10 == 9) std::this_thread::sleep_for(40ms);  // spread over a second of rotations
                }
            } catch (const std::exception&) {
                failures[c] = -1;
            }
        });
    // The clients are joined before the rotator is told to end, so rotation requests go on until
    // the last event is sent. The rotator is joined before the service stops, so it can't signal a
    // process id that is no longer in use.
    for (auto& t : clients) t.join();
    sending = false;
    rotator.join();
    EXPECT_EQ(failures, std::vector<int>(kClients, 0));
    ASSERT_TRUE(m.svc.stop());
    EXPECT_EQ(m.svc.exitCode(), 0);

    // Follow the chain from the first file to the one closed by the shutdown.
    std::vector<std::string> chain{dir + "/audit0.xml"};
    std::vector<XmlElement> events;
    // A rotated file names its successor in its closing comment. The walk goes from name to name
    // until it meets the shutdown comment, so a missing, unclosed or misnamed file breaks it.
    for (;;) {
        const std::string text = readFile(chain.back());
        SCOPED_TRACE(chain.back());
        XmlReader reader(text);
        auto doc = reader.read();
        ASSERT_TRUE(doc) << reader.error();
        EXPECT_EQ(text.rfind(kHead, 0), 0u);
        EXPECT_EQ(doc->root, "events");
        events.insert(events.end(), doc->children.begin(), doc->children.end());
        ASSERT_EQ(doc->trailingComments.size(), 1u);
        const std::string& closing = doc->trailingComments[0];
        if (closing == kShutDownComment) break;
        ASSERT_EQ(closing.rfind(rotationTo(""), 0), 0u) << closing;
        chain.push_back(closing.substr(rotationTo("").size()));
        // An upper bound that ends the walk if the comments ever lead back to a file already
        // visited.
        ASSERT_LT(chain.size(), 100000u);
    }
    EXPECT_GE(chain.size(), 5u) << "hardly any rotation happened";
    std::vector<std::string> sorted = chain;
    std::sort(sorted.begin(), sorted.end());
    // Both lists are sorted as text. They differ if the directory holds an audit file the chain
    // doesn't reach, or if the chain visits one twice.
    EXPECT_EQ(auditFilesIn(dir), sorted) << "files outside the chain";

    // Every event exactly once and whole; each client's in its order; sequence numbers in file order.
    std::vector<int> next(kClients, 0);
    unsigned sequence = 0;
    for (const XmlElement& e : events) {
        ASSERT_EQ(e.name, "e");
        const int c = std::stoi(e.attributes.at("c")), n = std::stoi(e.attributes.at("n"));
        ASSERT_TRUE(c >= 0 && c < kClients);
        // next[c] is the number expected from client c. Setting it to n + 1 after a mismatch
        // reports a gap once instead of for each later event.
        EXPECT_EQ(n, next[c]) << "client " << c;
        next[c] = n + 1;
        EXPECT_EQ(e.attributes.at("p"), std::string(padding(c, n), 'p'));
        // Numbering runs on across rotations: the 16 * 250 events must carry 1 to 4000 in the
        // order in which the chain of files holds them.
        EXPECT_EQ(std::stoul(e.attributes.at("s")), ++sequence);
    }
    EXPECT_EQ(next, std::vector<int>(kClients, kEvents));
}

// The audit files fill their file system: the service keeps serving and holds the events that no longer fit, no
// file holds a torn event, and once there is room again the held events are written, in order and with the
// sequence numbers they were given, before those that came later.
TEST(LogMonitorReliability, FullDiskThenRoomAgain) {
    enum class Room { deleteOldFiles, growFileSystem };
    for (Room room : {Room::deleteOldFiles, Room::growFileSystem}) {
        SCOPED_TRACE(room == Room::deleteOldFiles ? "old audit files deleted" : "file system grown");
        Monitor m("diskmon");
        const std::string disk = m.svc.dir().path() + "/disk";
        SmallDisk small(disk, "256k");
        ASSERT_TRUE(small.mounted()) << std::strerror(errno);
        m.svc.set("LogNamePattern", disk + "/audit%N.xml").set("LogRotationSize", "64K");
        ASSERT_TRUE(m.svc.start()) << m.svc.stderrText();
        ASSERT_TRUE(waitFor([&] { return tryReadFile(disk + "/audit0.xml") == kHead; }));

        // About 310K of events: more than the disk takes, less than deleting all but the current file frees.
        constexpr int kEvents = 300;
        auto client = m.client();
        int unsent = 0;
        for (int i = 0; i < kEvents; ++i) {
            if (!client->sendEvent("<e n=\"" + std::to_string(i) + "\" s=\"$(sequenceNumber)\" p=\"" +
                                   std::string(1000 + i % 97, 'p') + "\"/>\n"))
                ++unsent;
            if (i % 50 == 0) std::this_thread::sleep_for(20ms);  // written in several steps, not in one block
        }
        EXPECT_EQ(unsent, 0);
        EXPECT_TRUE(waitFor([&] { return contains(m.svc.serviceLogText(), "No space left on device"); }))
            << m.svc.serviceLogText();
        ASSERT_TRUE(m.svc.running());

        const std::string current = m.currentFile();
        ASSERT_FALSE(current.empty());
        if (room == Room::deleteOldFiles) {
            for (const std::string& f : auditFilesIn(disk)) {
                if (f != current) {
                    ASSERT_EQ(unlink(f.c_str()), 0) << f;
                }
            }
        } else {
            ASSERT_TRUE(small.resize("4m")) << std::strerror(errno);
        }

        for (int k = 0; k < 3; ++k) ASSERT_TRUE(client->sendEvent("<back k=\"" + std::to_string(k) + "\"/>\n"));
        EXPECT_TRUE(waitFor([&] {
            for (const std::string& f : auditFilesIn(disk))
                if (contains(tryReadFile(f).value_or(""), "<back k=\"2\"/>\n")) return true;
            return false;
        })) << m.svc.serviceLogText();
        EXPECT_TRUE(contains(m.svc.serviceLogText(), "works again: ")) << m.svc.serviceLogText();
        kill(m.svc.pid(), SIGUSR1);
        ASSERT_TRUE(client->sendEvent("<after/>\n"));
        ASSERT_TRUE(m.svc.stop());

        // The current file and those after it are whole documents; older ones, cut off by the full disk, end
        // between two events (or are empty when not even their first lines fitted).
        auto number = [&](const std::string& f) { return std::stoi(f.substr(disk.size() + 6)); };
        std::vector<std::string> files = auditFilesIn(disk);
        std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
        std::map<std::string, int> found;
        std::vector<int> numbers;
        for (const std::string& f : files) {
            SCOPED_TRACE(f);
            const std::string text = readFile(f);
            XmlReader reader(text);
            auto doc = reader.read();
            const bool recent = number(f) >= number(current);
            if (!doc) {
                ASSERT_FALSE(recent) << "not a whole document: " << reader.error() << "\n" << tail(text);
                EXPECT_TRUE(text.empty() || XmlReader(text + "</events>\n").read()) << "torn: " << tail(text);
                doc = XmlReader(text + "</events>\n").read();
                if (!doc) continue;
            }
            for (const XmlElement& e : doc->children) {
                if (e.name != "e") {
                    EXPECT_TRUE(!numbers.empty() && numbers.back() == kEvents - 1) << e.name << " before the held events";
                    ++found[e.name + (e.attributes.count("k") ? e.attributes.at("k") : "")];
                    continue;
                }
                const int n = std::stoi(e.attributes.at("n"));
                EXPECT_EQ(std::stoi(e.attributes.at("s")), n + 1) << "event " << n;
                if (!numbers.empty()) {
                    EXPECT_GT(n, numbers.back());
                }
                numbers.push_back(n);
            }
        }
        EXPECT_EQ(found, (std::map<std::string, int>{{"back0", 1}, {"back1", 1}, {"back2", 1}, {"after", 1}}));
        // Every event reached a file: those that did not fit waited for the room.
        if (room == Room::growFileSystem) {
            EXPECT_EQ(numbers.size(), static_cast<size_t>(kEvents));
        }
        EXPECT_EQ(numbers.back(), kEvents - 1);
    }
}

// After a full disk the figures say what reached the file: every event received is written, held or lost, in the
// metrics and the status file alike, and the events still held at shutdown are named lost in the service log.
TEST(LogMonitorReliability, FiguresAfterAFullDisk) {
    Monitor m("figuremon");
    const std::string disk = m.svc.dir().path() + "/disk";
    SmallDisk small(disk, "256k");
    ASSERT_TRUE(small.mounted()) << std::strerror(errno);
    m.svc.set("LogNamePattern", disk + "/audit%N.xml");
    ASSERT_TRUE(m.svc.start()) << m.svc.stderrText();
    const std::string file = disk + "/audit0.xml";
    ASSERT_TRUE(waitFor([&] { return tryReadFile(file) == kHead; }));

    constexpr long long kEvents = 600;
    auto client = m.client();
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(client->sendEvent("<e n=\"" + std::to_string(i) + "\" s=\"$(sequenceNumber)\" p=\"" +
                                      std::string(1000, 'p') + "\"/>\n"));
    EXPECT_TRUE(waitFor([&] { return contains(m.svc.serviceLogText(), "No space left on device"); }))
        << m.svc.serviceLogText();

    // The events in the file, whole and in order (-1 when they are not); the file is closed only at shutdown.
    auto inFile = [&] {
        const std::string text = readFile(file);
        auto doc = XmlReader(text).read();
        if (!doc) doc = XmlReader(text + "</events>\n").read();
        if (!doc) return -1LL;
        long long n = 0;
        for (const XmlElement& e : doc->children)
            if (e.name != "e" || e.attributes.at("n") != std::to_string(n) || e.attributes.at("s") != std::to_string(n + 1))
                return -1LL;
            else
                ++n;
        return n;
    };
    // The first failed write holds its events; the retry a second later fills what room there is, one event a
    // write, up to the next failure: from then on nothing changes until the shutdown.
    long long written = -1, held = -1, lost = -1, found = -1, failures = -1;
    EXPECT_TRUE(waitFor([&] {
        std::map<std::string, long long> now = figures(m.svc.port());
        auto figure = [&](const std::string& name) { return now.count(name) ? now[name] : -1; };
        written = figure("ukesud_logmon_events_written_total");
        held = figure("ukesud_logmon_events_held");
        lost = figure("ukesud_logmon_events_lost_total");
        failures = figure("ukesud_logmon_write_errors_total");
        found = inFile();
        return failures >= 2 && found == written && held >= 0 && written + held + lost == kEvents;
    }, 20s)) << found << " in the file; " << written << " written, " << held << " held, " << lost << " lost, "
             << failures << " failed writes";
    EXPECT_GT(held, 0);
    EXPECT_EQ(lost, 0);

    kill(m.svc.pid(), SIGINT);
    const std::string figures = "\nAudit events: " + std::to_string(written) + " written, " + std::to_string(held) +
                                " held, 0 lost\n";
    EXPECT_TRUE(waitFor([&] { return contains(tryReadFile(m.svc.statusFile()).value_or(""), figures); }))
        << tryReadFile(m.svc.statusFile()).value_or("");

    ASSERT_TRUE(m.svc.stop());
    EXPECT_EQ(inFile(), written);
    EXPECT_TRUE(contains(m.svc.serviceLogText(), "lmLogSink - shutting down while writing to " + file +
                                                     " fails (No space left on device): " + std::to_string(held) +
                                                     " events lost\n"))
        << m.svc.serviceLogText();
}

// A link planted at the name the next rotation will use is never written through: with a counter in the pattern
// the name is skipped, with a constant name the rotation is refused and the current file kept.
TEST(LogMonitorReliability, LinksPlantedAtTheNextAuditFile) {
    struct Case {
        const char* what;
        bool counter;
        bool dangling;
    };
    const Case cases[] = {
        {"counter pattern, dangling link at the next name", true, true},
        {"constant name, link to an existing file", false, false},
        {"constant name, dangling link", false, true},
    };
    const std::string victim = "/etc/ukesu-audit-victim";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left behind; otherwise a link meant to dangle would point
        // to a real file.
        unlink(victim.c_str());
        if (!c.dangling) writeFile(victim, "precious\n", 0600);
        Monitor m("linkmon");
        const std::string dir = m.svc.dir().path();
        const std::string constant = "/tmp/linkmon-audit.xml";
        if (!c.counter) m.svc.set("LogNamePattern", constant);
        const std::string first = c.counter ? dir + "/audit0.xml" : constant;
        const std::string planted = c.counter ? dir + "/audit1.xml" : constant;
        ASSERT_TRUE(m.svc.start()) << m.svc.stderrText();
        ASSERT_TRUE(waitFor([&] { return tryReadFile(first) == kHead; }));

        // With a constant name this takes the live audit file's name away while the service keeps
        // the file open, making room for the link. With a counter there is normally nothing to
        // remove yet.
        unlink(planted.c_str());
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        kill(m.svc.pid(), SIGUSR1);
        if (c.counter) {
            EXPECT_TRUE(waitFor([&] { return tryReadFile(dir + "/audit2.xml") == kHead; }));
        } else {
            EXPECT_TRUE(waitFor([&] { return contains(m.svc.serviceLogText(), "can't open audit file " + constant); }))
                << m.svc.serviceLogText();
        }
        auto client = m.client();
        ASSERT_TRUE(client->sendEvent("<still-serving/>\n"));
        EXPECT_TRUE(waitFor([&] { return contains(m.svc.serviceLogText(), "addLogClient - connected to client"); }));
        ASSERT_TRUE(m.svc.stop());
        EXPECT_EQ(m.svc.exitCode(), 0);
        // Only the counter cases can check the contents. With the constant name the file still
        // being written has lost its name, so the service log and the exit code have to do.
        if (c.counter) {
            EXPECT_EQ(readFile(dir + "/audit2.xml"),
                      kHead + "<still-serving/>\n</events>\n<!-- Service shut down -->\n");
        }

        if (c.dangling) {
            EXPECT_FALSE(exists(victim));
        } else {
            EXPECT_EQ(readFile(victim), "precious\n");
        }
        char target[256] = {};
        // readlink() fails on anything but a symbolic link, so a positive length shows that the
        // link itself is still there.
        EXPECT_GT(readlink(planted.c_str(), target, sizeof target - 1), 0) << "the link itself was replaced";
        unlink(planted.c_str());
    }
    unlink(victim.c_str());
}
