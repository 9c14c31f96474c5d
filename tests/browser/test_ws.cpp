// The DevTools link against a scripted peer: the WebSocket framing at every length boundary,
// pings inside a split message, closes and refusals, the command exchange of a tab link, and a
// socket released on every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "browser/browser.h"
#include "browser/ws.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "peer.h"

namespace {

using browser_test::browser_error;

using browser::Tab;
using browser::TabRecord;
using browser::WS;
using browser_test::Conn;
using browser_test::Frame;
using browser_test::Peer;
using browser_test::server_frame;
using browser_test::text_frame;
using core::BrowserError;
using core::Json;
using core::TransportError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Seconds given to each link whose peer is expected to answer or hang up. The silent-peer test
// passes its own 0.3 instead.
constexpr double TIMEOUT_S = 5;

// A page record that carries the peer's own socket address, so a Tab made from it connects
// straight there. The last test leaves that field empty to take the other route.
TabRecord record_at(const Peer& peer) {
    return {"T1", "page", "about:blank", peer.address()};
}

TEST(WebSocket, UpgradeRequestIsExactlyTheSixLinesAndBytesAfterTheReplyAreKept) {
    std::string request;
    Peer peer([&](Conn& c) {
        request = c.read_request();
        // The first message rides in the same packet as the reply.
        c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" +
               text_frame("first"));
        c.send(text_frame("second"));
        // Returns once the client hangs up, which happens when ws leaves its block below. Waiting
        // for the peer inside that block would leave each side waiting for the other.
        EXPECT_TRUE(c.client_closed());
    });
    {
        WS ws(peer.address("/devtools/page/ABC?x=1"), TIMEOUT_S);
        EXPECT_EQ(ws.recv(), "first");
        EXPECT_EQ(ws.recv(), "second");
    }
    // The script fills request while the client runs, so the string is read only after the script
    // has ended.
    ASSERT_TRUE(peer.wait_done());
    // The pattern is anchored at both ends, so an extra header, a different order or bytes after
    // the blank line fail the match. The port and the key are captured because they differ from
    // run to run.
    const core::Regex shape(
        "^GET /devtools/page/ABC\\?x=1 HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:(\\d+)\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ([A-Za-z0-9+/=]+)\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n$");
    const auto m = shape.find(request);
    ASSERT_TRUE(m) << request;
    EXPECT_EQ(m->group(1), std::to_string(peer.port()));
    // The protocol wants a random 16-byte value in base64, so the decoded size is checked and not
    // the value.
    const auto key = core::base64_decode(m->group(2));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 16u);
}

// Each send is one final, masked text frame with the shortest length form.
TEST(WebSocket, SendsOneMaskedFrameWithTheLengthFormOfEverySize) {
    struct Case {
        size_t size;
        std::string head;  // the header bytes before the mask key
    };
    // 0x81 is a final text frame, and the next byte holds the mask bit 0x80 plus the length: 125
    // gives 0xFD. From 126 on, 0xFE announces two length bytes, and from 65536 on, 0xFF announces
    // eight, so 70000 ends in 01 11 70. Heads with zero bytes carry an explicit size, since a
    // plain literal would end at the first zero.
    const std::vector<Case> cases = {
        {0, "\x81\x80"},
        {125, "\x81\xFD"},
        {126, std::string("\x81\xFE\x00\x7E", 4)},
        {65535, "\x81\xFE\xFF\xFF"},
        {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {70000, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
    };
    std::vector<Frame> frames;
    Peer peer([&](Conn& c) {
        c.upgrade();
        for (size_t i = 0; i < cases.size(); ++i) frames.push_back(c.read_frame());
    });
    std::vector<std::string> sent;
    {
        WS ws(peer.address(), TIMEOUT_S);
        for (const Case& k : cases) {
            std::string text;
            // The alphabet repeats every 26 bytes, which is no multiple of the 4-byte mask, so a
            // shifted, lost or repeated piece shows up in the comparison.
            for (size_t i = 0; i < k.size; ++i) text += static_cast<char>('a' + i % 26);
            ws.send(text);
            sent.push_back(text);
        }
        // This script stops after the last frame and does not wait for a hang-up, so it can be
        // awaited while the link is still open.
        ASSERT_TRUE(peer.wait_done());
    }
    ASSERT_EQ(frames.size(), cases.size());
    // Random keys may coincide by chance, so the check below asks only for two different ones
    // among the six frames.
    std::set<std::string> keys;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].size);
        EXPECT_EQ(frames[i].head, cases[i].head);
        EXPECT_EQ(frames[i].mask_key.size(), 4u);
        EXPECT_EQ(frames[i].payload, sent[i]);
        keys.insert(frames[i].mask_key);
    }
    EXPECT_GT(keys.size(), 1u) << "every frame gets a fresh mask key";
}

TEST(WebSocket, ReadsServerFramesOfEveryLengthFormMaskedOrNot) {
    // Both sides of each boundary: up to 125 the length fits the second byte, 126 to 65535 takes
    // two more bytes, and 65536 upward takes eight.
    const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 200000};
    std::vector<std::string> texts;
    // Neighbouring sizes get different letters, 125 a V and 126 a W, so bytes left over from one
    // message would show in the next.
    for (size_t n : sizes) texts.push_back(std::string(n, static_cast<char>('A' + n % 26)));
    Peer peer([&](Conn& c) {
        c.upgrade();
        for (const std::string& t : texts) c.send(text_frame(t));
        // The protocol has servers send unmasked frames, yet the client must undo a mask when one
        // is present. Key bytes of 0x80 and above also catch sign mistakes in the unmasking.
        c.send(server_frame(1, "masked by the server", true, "\x01\x7F\x80\xFF"));
        EXPECT_TRUE(c.client_closed());
    });
    {
        WS ws(peer.address(), TIMEOUT_S);
        for (const std::string& t : texts) EXPECT_EQ(ws.recv(), t);
        EXPECT_EQ(ws.recv(), "masked by the server");
    }
    EXPECT_TRUE(peer.wait_done());
}

TEST(WebSocket, JoinsContinuationFramesAndAnswersPingsBetweenThem) {
    std::vector<Frame> pongs;
    Peer peer([&](Conn& c) {
        c.upgrade();
        // Opcode 1 without the final flag opens the message, and the ping, opcode 9, arrives in
        // the same packet. A control frame may stand between fragments, so it must neither end the
        // message nor add to its text.
        c.send(server_frame(1, "{\"id\":", false) + server_frame(9, "hb"));
        c.send(server_frame(0, "1,\"result\"", false));
        c.send(server_frame(9, ""));
        c.send(server_frame(0, ":{}}", true));
        // Both pongs are read only after the last fragment is sent. The client writes them from
        // within its one recv() call, in the order of the pings.
        pongs.push_back(c.read_frame());
        pongs.push_back(c.read_frame());
        EXPECT_TRUE(c.client_closed());
    });
    {
        WS ws(peer.address(), TIMEOUT_S);
        EXPECT_EQ(ws.recv(), "{\"id\":1,\"result\":{}}");
    }
    ASSERT_TRUE(peer.wait_done());
    ASSERT_EQ(pongs.size(), 2u);
    // A pong: final, opcode 10, masked with four zero bytes, the ping's payload unchanged.
    EXPECT_EQ(pongs[0].head, "\x8A\x82");
    EXPECT_EQ(pongs[0].mask_key, std::string(4, '\0'));
    EXPECT_EQ(pongs[0].payload, "hb");
    // The empty ping still gets its answer: 0x80 is the mask bit with length 0, where 0x82 above
    // announced the two bytes of "hb".
    EXPECT_EQ(pongs[1].head, "\x8A\x80");
    EXPECT_EQ(pongs[1].payload, "");
}

TEST(WebSocket, InvalidUtf8InAMessageIsDropped) {
    Peer peer([](Conn& c) {
        c.upgrade();
        // FF and FE can never occur in UTF-8, so they vanish without a replacement mark. The three
        // bytes at the end form one valid character and must survive.
        c.send(text_frame("ok\xFF\xFE ok \xE0\xA4\x95"));
    });
    WS ws(peer.address(), TIMEOUT_S);
    EXPECT_EQ(ws.recv(), "ok ok \xE0\xA4\x95");
}

// How the peer ends a link, and what the client makes of it. Every way out releases the socket.
TEST(WebSocket, ClosesAndRefusalsGiveTheirTextsAndReleaseTheSocket) {
    struct Case {
        std::string name;
        std::function<void(Conn&)> peer;
        std::string error;
        // True when the constructor itself has to throw; false when the upgrade succeeds and the
        // failure comes from recv().
        bool in_upgrade;
    };
    const std::vector<Case> cases = {
        {"close frame",
         [](Conn& c) {
             c.upgrade();
             // Opcode 8 is a close frame, and its payload 03 E8 is status 1000, a normal close.
             c.send(server_frame(8, "\x03\xE8"));
         },
         "DevTools connection closed.", false},
        {"peer closes between messages",
         [](Conn& c) {
             c.upgrade();
             c.close();
         },
         "DevTools connection closed.", false},
        {"peer closes inside a frame",
         [](Conn& c) {
             c.upgrade();
             // The header announces ten bytes (0x0A) but only three follow. The literal is split
             // because "\x0Aabc" would be read as one long hex escape.
             c.send(
                 std::string("\x81\x0A"
                             "abc",
                             5));
             c.close();
         },
         "DevTools connection closed.", false},
        {"peer closes before the upgrade reply ends",
         [](Conn& c) {
             c.read_request();
             // The status is 101, but the blank line that ends the headers never comes, so the
             // refusal has no status line to quote.
             c.send("HTTP/1.1 101 Switching Protocols\r\nUpgr");
             c.close();
         },
         "DevTools refused the connection.", true},
        {"a reply other than 101",
         [](Conn& c) {
             c.read_request();
             c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
             EXPECT_TRUE(c.client_closed());
         },
         "DevTools refused the connection: HTTP/1.1 403 Forbidden", true},
        {"a status line in Latin-1",
         [](Conn& c) {
             c.read_request();
             // EA is ê in Latin-1 and not valid UTF-8 here. The error text carries it as C3 AA, so
             // a reason phrase in the older encoding stays readable.
             c.send("HTTP/1.1 400 Mauvaise requ\xEAte\r\n\r\n");
             EXPECT_TRUE(c.client_closed());
         },
         "DevTools refused the connection: HTTP/1.1 400 Mauvaise requ\xC3\xAAte", true},
        {"an announced length past the limit",
         [](Conn& c) {
             c.upgrade();
             // 0x7F means an eight-byte length follows, here 2 to the power of 62. No payload is
             // sent, so the client has to refuse on the header alone instead of waiting or
             // reserving memory.
             c.send(std::string("\x81\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10));
             EXPECT_TRUE(c.client_closed());
         },
         "DevTools sent a message larger than 256 MB.", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool released = false;
        Peer peer([&](Conn& c) {
            k.peer(c);
            released = true;
        });
        EXPECT_EQ(browser_error([&] {
                      WS ws(peer.address(), TIMEOUT_S);
                      // Reached only when the constructor returned, so a case that should fail
                      // during the upgrade is caught here.
                      EXPECT_FALSE(k.in_upgrade);
                      try {
                          ws.recv();
                      } catch (const BrowserError&) {
                          // Checked while ws still exists, so recv() itself must have closed the
                          // link and not the destructor. The rethrow then hands the text to the
                          // comparison.
                          EXPECT_FALSE(ws.open());
                          throw;
                      }
                  }),
                  k.error);
        EXPECT_TRUE(peer.wait_done());
        EXPECT_TRUE(released);
    }
}

TEST(WebSocket, SocketFailuresStayTransportErrors) {
    core::set_time_scale(1);
    // Nobody listens: the connect is refused.
    int closed_port;
    {
        // Takes a free port and gives it up at the end of the block, which leaves a port number
        // with no listener.
        Peer gone([](Conn&) {});
        closed_port = gone.port();
    }
    try {
        WS ws("ws://127.0.0.1:" + std::to_string(closed_port) + "/devtools/page/X", TIMEOUT_S);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind, TransportError::Kind::connect);
    }
    // A peer that goes silent: the read ends at the link's time-out.
    Peer silent([](Conn& c) {
        c.upgrade();
        EXPECT_TRUE(c.client_closed());
    });
    // Declared after the peer and so destroyed before it, which hangs up and lets the script
    // finish.
    WS ws(silent.address(), 0.3);
    const double start = core::now();
    try {
        ws.recv();
        ADD_FAILURE() << "a message from a silent peer";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind, TransportError::Kind::timeout);
    }
    // Well above the 0.3 s limit to allow for a slow machine, yet below the 5 s the other links
    // use.
    EXPECT_LT(core::now() - start, 2.0);
}

// ---- the tab link ----

class TabLink : public ::testing::Test {
  protected:
    void SetUp() override { core::set_time_scale(1); }
    // The time scale outlives a test, so it is put back even when an assertion ends the test
    // early. Otherwise the shortened time-outs would leak into later tests.
    void TearDown() override { core::set_time_scale(1); }
};

TEST_F(TabLink, CallSkipsEventsAndOtherRepliesUntilItsOwn) {
    std::vector<Json> commands;
    Peer peer([&](Conn& c) {
        c.upgrade();
        commands.push_back(c.read_command());
        // Three messages the call must pass over: an event with no id, a reply whose id 7 is not
        // the call's own, and text that is no JSON. Only id 1 ends the first call.
        c.reply({{"method", "Page.frameNavigated"}, {"params", {{"frame", {{"id", "F"}}}}}});
        c.reply({{"id", 7}, {"result", {{"late", true}}}});
        c.send(text_frame("not json at all"));
        c.reply({{"id", 1}, {"result", {{"frameId", "F1"}}}});
        commands.push_back(c.read_command());
        // A reply with neither result nor error counts as success and yields an empty object.
        c.reply({{"id", 2}});
        EXPECT_TRUE(c.client_closed());
    });
    {
        Tab tab(record_at(peer));
        EXPECT_EQ(tab.call("Page.navigate", {{"url", "https://example.in/"}}),
                  Json({{"frameId", "F1"}}));
        EXPECT_EQ(tab.call("Page.bringToFront"), Json::object());
    }
    ASSERT_TRUE(peer.wait_done());
    ASSERT_EQ(commands.size(), 2u);
    // The dumps are compared as text, so key order counts as well. Ids start at 1 for each link,
    // and a call without parameters still sends an empty params object.
    EXPECT_EQ(core::dump(commands[0]),
              R"({"id":1,"method":"Page.navigate","params":{"url":"https://example.in/"}})");
    EXPECT_EQ(core::dump(commands[1]), R"({"id":2,"method":"Page.bringToFront","params":{}})");
}

TEST_F(TabLink, AnErrorReplyNamesTheMethod) {
    Peer peer([](Conn& c) {
        c.upgrade();
        c.read_command();
        c.reply({{"id", 1},
                 {"error", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}});
        EXPECT_TRUE(c.client_closed());
    });
    // The Tab lives inside the lambda, so the exception destroys it and closes the socket. The
    // script is waiting for that, and wait_done() below depends on it.
    EXPECT_EQ(browser_error([&] {
                  Tab tab(record_at(peer));
                  tab.call("Page.navigate", {{"url", "::"}});
              }),
              "Page.navigate: Cannot navigate to invalid URL");
    EXPECT_TRUE(peer.wait_done());
}

TEST_F(TabLink, ACallTimesOutWhileOtherMessagesKeepComing) {
    core::set_time_scale(0.02);  // the link's 30 s become 0.6 s
    Peer peer([](Conn& c) {
        c.upgrade();
        c.read_command();
        try {
            // 400 events 10 ms apart last at least 4 s, far beyond the 0.6 s limit. A limit that
            // started anew with every message would never run out, so the call needs one deadline
            // for the whole wait.
            for (int i = 0; i < 400; ++i) {
                c.reply({{"method", "Network.dataReceived"}, {"params", {{"n", i}}}});
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } catch (const std::exception&) {
            return;  // the client went away: what the test wants
        }
        ADD_FAILURE() << "the client kept waiting";
    });
    const double start = core::now();
    EXPECT_EQ(browser_error([&] {
                  Tab tab(record_at(peer));
                  tab.js("1+1");
              }),
              "Runtime.evaluate timed out");
    EXPECT_LT(core::now() - start, 2.0);
    EXPECT_TRUE(peer.wait_done());
}

TEST_F(TabLink, ASilentBrowserEndsInATransportTimeOut) {
    // The link's 30 s become 0.3 s. Here nothing arrives at all, so the socket read runs out first
    // and the error is a TransportError, unlike the named time-out of the test above.
    core::set_time_scale(0.01);
    Peer peer([](Conn& c) {
        c.upgrade();
        c.read_command();
        EXPECT_TRUE(c.client_closed());
    });
    try {
        Tab tab(record_at(peer));
        tab.js("1+1");
        ADD_FAILURE() << "an answer from a silent browser";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind, TransportError::Kind::timeout);
    }
    EXPECT_TRUE(peer.wait_done());
}

TEST_F(TabLink, ScriptValuesUndefinedAndThrownErrors) {
    // 311 characters, so the 200-character cut in the error text takes effect.
    const std::string long_description = "TypeError: " + std::string(300, 'x');
    struct Case {
        Json result;               // the reply's result
        // Json(nullptr) and nullopt differ: the first is a real answer, given for both undefined
        // and null, and the second means that js() must throw.
        std::optional<Json> want;  // nullopt: the error below
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"result", {{"type", "number"}, {"value", 2}, {"description", "2"}}}}, Json(2), ""},
        {{{"result", {{"type", "object"}, {"value", {{"a", {1, "b"}}}}}}},
         Json({{"a", {1, "b"}}}),
         ""},
        {{{"result", {{"type", "undefined"}}}}, Json(nullptr), ""},
        {{{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}},
         Json(nullptr),
         ""},
        {{{"result", {{"type", "object"}}},
          {"exceptionDetails",
           {{"text", "Uncaught"},
            {"exception", {{"type", "object"}, {"description", long_description}}}}}},
         std::nullopt,
         "Page script error: " + core::cut(long_description, 200)},
        {{{"result", {{"type", "object"}}},
          {"exceptionDetails", {{"text", "Uncaught SyntaxError"}}}},
         std::nullopt,
         "Page script error: Uncaught SyntaxError"},
    };
    std::vector<Json> commands;
    Peer peer([&](Conn& c) {
        c.upgrade();
        // All cases share one link, so the ids run from 1 to the number of cases. The last case
        // follows a script error, which shows that a failed script leaves the link usable.
        for (size_t i = 0; i < cases.size(); ++i) {
            commands.push_back(c.read_command());
            c.reply({{"id", i + 1}, {"result", cases[i].result}});
        }
        EXPECT_TRUE(c.client_closed());
    });
    {
        Tab tab(record_at(peer));
        for (const Case& k : cases) {
            SCOPED_TRACE(core::dump(k.result));
            if (k.want)
                EXPECT_EQ(tab.js("the expression"), *k.want);
            else
                EXPECT_EQ(browser_error([&] { tab.js("the expression"); }), k.error);
        }
    }
    ASSERT_TRUE(peer.wait_done());
    // The script's own limit of 15000 ms is half the 30 s the link waits for a reply.
    EXPECT_EQ(core::dump(commands[0]["params"]),
              R"({"expression":"the expression","returnByValue":true,"awaitPromise":true,)"
              R"("userGesture":true,"timeout":15000})");
}

// DevTools escapes every character beyond ASCII; page text may hold half of a surrogate pair.
TEST_F(TabLink, HalfASurrogatePairInAReplyBecomesAReplacementCharacter) {
    Peer peer([](Conn& c) {
        c.upgrade();
        c.read_command();
        // The raw string sends the escapes as they stand. The lone d800, the lone dc00 and the
        // d83d before the closing quote each become U+FFFD, while d83d with de00 forms one
        // character. The doubled backslash is an escaped backslash, so the ud800 after it is plain
        // text and must stay.
        c.send(text_frame(R"({"id":1,"result":{"result":{"type":"string","value":)"
                          R"("a\ud800b\udc00c\ud83d\ude00d\\ud800e\u0915\ud83d"}}})"));
        EXPECT_TRUE(c.client_closed());
    });
    {
        Tab tab(record_at(peer));
        EXPECT_EQ(tab.js("page text"), "a\uFFFDb\uFFFDc\U0001F600d\\ud800e\u0915\uFFFD");
    }
    EXPECT_TRUE(peer.wait_done());
}

// What the input operations send, command by command.
TEST_F(TabLink, KeysClicksAndPhotosSendTheirEvents) {
    std::vector<Json> params;
    Peer peer([&](Conn& c) {
        c.upgrade();
        // The loop has no count: it ends when read_command() throws because the Tab below has
        // gone. That keeps any surplus command in the list, where the size check finds it.
        for (int i = 1;; ++i) {
            Json command;
            try {
                command = c.read_command();
            } catch (const std::exception&) {
                return;  // the link closed
            }
            params.push_back(Json{{"method", command["method"]}, {"params", command["params"]}});
            // Replies are numbered by arrival, which matches the Tab's ids. Only the screenshot
            // needs data in its result; the input events are content with an empty object.
            c.reply({{"id", i},
                     {"result", command["method"] == "Page.captureScreenshot"
                                    ? Json{{"data", "/9j/4AAQ"}}
                                    : Json::object()}});
        }
    });
    {
        Tab tab(record_at(peer));
        tab.key("A", "KeyA", 65, true, "A");
        // With the name alone, the code repeats the name, the key number is 0 and no text is sent.
        tab.key("Tab");
        tab.enter();
        // With true, Enter is sent with modifiers 8, which is Shift in DevTools, and without the
        // "\r" that the plain Enter carries.
        tab.enter(true);
        tab.click_xy(120.5, 40);
        EXPECT_EQ(tab.shot(), "/9j/4AAQ");
    }
    ASSERT_TRUE(peer.wait_done());
    // Builds one expected key event. The same key number goes into both the Windows and the native
    // field, and a null text leaves the field out instead of sending it empty.
    const auto key = [](const char* type, const char* key, const char* code, int vk, int mods,
                        const char* text) {
        Json p{{"type", type},
               {"key", key},
               {"code", code},
               {"windowsVirtualKeyCode", vk},
               {"nativeVirtualKeyCode", vk},
               {"modifiers", mods}};
        if (text) p["text"] = text;
        return Json{{"method", "Input.dispatchKeyEvent"}, {"params", p}};
    };
    // The move, the press and the release differ only in type: even the move carries the left
    // button and a click count of 1.
    const auto mouse = [](const char* type) {
        return Json{
            {"method", "Input.dispatchMouseEvent"},
            {"params",
             {{"type", type}, {"x", 120.5}, {"y", 40.0}, {"button", "left"}, {"clickCount", 1}}}};
    };
    const std::vector<Json> want = {
        key("keyDown", "A", "KeyA", 65, 8, "A"),
        key("keyUp", "A", "KeyA", 65, 8, nullptr),  // a key-up never carries text
        key("keyDown", "Tab", "Tab", 0, 0, nullptr),
        key("keyUp", "Tab", "Tab", 0, 0, nullptr),
        key("keyDown", "Enter", "Enter", 13, 0, "\r"),
        key("keyUp", "Enter", "Enter", 13, 0, nullptr),
        key("keyDown", "Enter", "Enter", 13, 8, nullptr),
        key("keyUp", "Enter", "Enter", 13, 8, nullptr),
        mouse("mouseMoved"),
        mouse("mousePressed"),
        mouse("mouseReleased"),
        {{"method", "Page.captureScreenshot"},
         {"params", {{"format", "jpeg"}, {"quality", 70}, {"captureBeyondViewport", false}}}},
    };
    // Stops the test on a different count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(params.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(core::dump(params[i]), core::dump(want[i])) << i;
}

TEST_F(TabLink, ARecordWithoutItsWebSocketAddressUsesTheDevToolsPath) {
    std::string request;
    Peer peer([&](Conn& c) {
        // The request line is all this test needs, so the peer hangs up without a reply and the
        // constructor has to throw.
        request = c.read_request();
        c.close();
    });
    // The port must be in the environment before init(), and the Tab is made only after both,
    // because its empty address leaves the port setting and the id ABC123 to build the path from.
    setenv("DOVREL_CDP_PORT", std::to_string(peer.port()).c_str(), 1);
    browser::init();
    EXPECT_THROW(Tab({"ABC123", "page", "about:blank", ""}), BrowserError);
    ASSERT_TRUE(peer.wait_done());
    EXPECT_THAT(request, StartsWith("GET /devtools/page/ABC123 HTTP/1.1\r\n"));
}

}  // namespace
