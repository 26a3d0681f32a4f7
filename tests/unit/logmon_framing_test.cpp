/*
 * Drives lmClient with hand-built streams of length-prefixed messages and compares what its sink
 * puts in a scratch audit file with the payloads expected there. All but the last test call
 * consume directly on a client made with descriptor -1, so no socket takes part; the last one
 * reads from a real socket pair and a pipe. The first four non-empty messages are the opening,
 * with process ID and name second and third, and only what follows them reaches the file.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log_client.h"
#include "logmon/logmon.h"
#include "logmon_test_util.h"

using kesu::frameLogMessage;

namespace {

// The sink is declared after the directory, so it is destroyed first, while the directory its file
// lies in still exists.
struct Fixture {
    ScratchDir dir;
    std::unique_ptr<lmLogSink> sink = lmLogSink::createNewSink(sinkSettings(dir / "audit.xml"));
    std::string events() {
        // Without the flush, events still buffered in the sink would be missing from the file.
        sink->flush();
        std::string text = readFile(dir / "audit.xml");
        EXPECT_EQ(text.substr(0, kXmlHead.size()), kXmlHead);
        // The check above does not stop the test, so the start is clamped: substr would throw on a
        // file shorter than the header.
        return text.substr(std::min(text.size(), kXmlHead.size()));
    }
};

std::string opening(const std::string& pid = "4711", const std::string& name = "sales") {
    return kesu::logOpening(pid, name);
}

}  // namespace

// Every way of cutting the same stream into reads gives the same messages.
TEST(LogClientFraming, ReassemblesHowEverTheBytesAreSplit) {
    // The explicit length keeps the embedded null; from the bare literal the string would end
    // after "with".
    const std::string nul("with\0nul", 8);
    // 70000 is 0x11170, so its length needs three header bytes and its payload spans many reads in
    // every case but "whole".
    const std::string stream = opening() + frameLogMessage("<e>1</e>") + frameLogMessage("") +
                               frameLogMessage(nul) + frameLogMessage(std::string(70000, 'x'));
    const std::string expected = "<e>1</e>" + nul + std::string(70000, 'x');

    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // cycled until the stream is used up
    };
    const Case cases[] = {
        {"whole", {stream.size()}},
        {"byte by byte", {1}},
        {"header 1 then 3", {1, 3}},
        {"odd pieces", {2, 5, 7, 3}},
        {"large and small", {4096, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        lmClient client(-1);
        size_t at = 0;
        for (size_t i = 0; at < stream.size(); ++i) {
            // The last piece is cut to what is left. Pieces {1, 3} split the first header after
            // one byte and complete it with the second read.
            size_t n = std::min(c.pieces[i % c.pieces.size()], stream.size() - at);
            ASSERT_TRUE(client.consume(stream.data() + at, n, f.sink.get()));
            at += n;
        }
        EXPECT_EQ(client.getProcessID(), "4711");
        EXPECT_EQ(client.getProcessName(), "sales");
        EXPECT_EQ(f.events(), expected);
    }
}

TEST(LogClientFraming, EmptyMessagesTakeNoRole) {
    Fixture f;
    lmClient client(-1);
    std::string stream = frameLogMessage("") + frameLogMessage("hello") + frameLogMessage("") +
                         frameLogMessage("99") + frameLogMessage("proc") + frameLogMessage("") +
                         frameLogMessage("ready") + frameLogMessage("") + frameLogMessage("event");
    ASSERT_TRUE(client.consume(stream.data(), stream.size(), f.sink.get()));
    EXPECT_EQ(client.getProcessID(), "99");
    EXPECT_EQ(client.getProcessName(), "proc");
    // Five of the nine messages are non-empty; the empty ones are neither counted nor taken for a
    // process ID or name.
    EXPECT_EQ(client.getMessageCount(), 5);
    EXPECT_EQ(f.events(), "event");
}

TEST(LogClientFraming, OpeningMessagesNeverReachTheFile) {
    Fixture f;
    lmClient client(-1);
    // Three messages leave the opening one short, so even the last is not an event.
    std::string stream = frameLogMessage("a") + frameLogMessage("1") + frameLogMessage("b");
    ASSERT_TRUE(client.consume(stream.data(), stream.size(), f.sink.get()));
    EXPECT_EQ(f.events(), "");
}

TEST(LogClientFraming, LengthIsBigEndian) {
    Fixture f;
    lmClient client(-1);
    // The bytes 0, 0, 1, 0 are 256 in big-endian order and would be 65536 in the other. The
    // closing "!" shows that the next header is looked for right after the 256th byte.
    std::string stream = opening() + std::string("\0\0\x01\0", 4) + std::string(256, 'y') + frameLogMessage("!");
    ASSERT_TRUE(client.consume(stream.data(), stream.size(), f.sink.get()));
    EXPECT_EQ(f.events(), std::string(256, 'y') + "!");
}

TEST(LogClientFraming, LengthAboveTheBoundDropsTheClient) {
    const std::uint32_t limit = lmClient::kMaxMessageLength;
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    // The bound itself is still allowed. The largest value would be -1 if the length were taken as
    // signed, and would then pass a simple comparison.
    for (const Case& c : {Case{limit, true}, Case{limit + 1, false}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(c.length);
        Fixture f;
        lmClient client(-1);
        std::string header{static_cast<char>(c.length >> 24), static_cast<char>(c.length >> 16),
                           static_cast<char>(c.length >> 8), static_cast<char>(c.length)};
        // Only three payload bytes follow, so the length is judged from the header alone, and
        // acceptance means waiting for the rest.
        std::string stream = opening() + header + "abc";
        EXPECT_EQ(client.consume(stream.data(), stream.size(), f.sink.get()), c.accepted);
        EXPECT_EQ(client.dropReason().empty(), c.accepted);
    }
}

// One read takes everything available; the outcome tells the loop what to do with the client.
TEST(LogClientFraming, ReadStepOutcomes) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    Fixture f;
    {
        lmClient client(sv[0]);
        // Nothing has been sent yet; on a blocking descriptor this read could wait forever.
        EXPECT_EQ(client.readFromClient(f.sink.get()), lmReadResult::idle);

        std::string burst = opening() + frameLogMessage("one") + frameLogMessage("two") + frameLogMessage("par");
        // The header still announces three bytes while only "pa" arrives.
        burst.resize(burst.size() - 1);  // the last message is not complete
        ASSERT_EQ(::write(sv[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
        EXPECT_EQ(client.readFromClient(f.sink.get()), lmReadResult::data);
        EXPECT_EQ(f.events(), "onetwo");

        ::close(sv[1]);
        EXPECT_EQ(client.readFromClient(f.sink.get()), lmReadResult::closed);
        EXPECT_EQ(f.events(), "onetwo");  // a partial message is discarded
    }
    // The client owned its descriptor.
    EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);

    // A read error counts as the end of the stream.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // With a byte waiting and the write end open, closed can come neither from an end of stream
    // nor from an empty pipe.
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    lmClient notASocket(p[0]);
    EXPECT_EQ(notASocket.readFromClient(f.sink.get()), lmReadResult::closed);
    ::close(p[1]);
}
