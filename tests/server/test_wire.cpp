// Reading a request's head off the wire and writing an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brain/config.h"
#include "hud_fixture.h"
#include "server/hud.h"
#include "server/mic.h"
#include "server/server.h"
#include "server/wire.h"

namespace {

using server::parse_head;
using Result = server::ParsedHead::Result;

// Each row hands a whole buffer to parse_head in one call, so the verdict must follow from the
// bytes alone. An unfinished head is incomplete and not malformed, since more bytes may still
// finish it; the empty buffer counts as that too. Past the size limit the answer is too_large,
// whether or not the head has ended.
TEST(Wire, HeadsAreReadOrRefused) {
    struct Case {
        std::string name;
        std::string bytes;
        Result result;
    };
    // CR LF and a bare LF both end a line and may be mixed, so LF CR LF closes a head, while a CR
    // alone ends nothing. Host is what separates two rows that look alike: a request line with no
    // fields is complete in HTTP/1.0 and malformed in HTTP/1.1.
    const std::vector<Case> cases = {
        {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Result::complete},
        {"bare line feeds", "GET / HTTP/1.0\nHost: a\n\n", Result::complete},
        {"bare CR ends no line", "GET / HTTP/1.1\rHost: a\r\n\r\n", Result::malformed},
        {"no fields", "GET / HTTP/1.0\r\n\r\n", Result::complete},
        {"not finished", "GET / HTTP/1.1\r\nHost: a\r\n", Result::incomplete},
        {"empty", "", Result::incomplete},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Result::malformed},
        {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n", Result::complete},
        {"head ended by LF CR LF", "GET / HTTP/1.1\nHost: a\n\r\nbody", Result::complete},
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", Result::malformed},
        {"blank in target", "GET /a b HTTP/1.1\r\n\r\n", Result::malformed},
        {"no version", "GET /\r\n\r\n", Result::malformed},
        {"field without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", Result::malformed},
        {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Result::malformed},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Result::malformed},
        {"too long", "GET / HTTP/1.1\r\nX: " + std::string(server::MAX_HEAD, 'a') + "\r\n\r\n",
         Result::too_large},
        {"too long unfinished", "GET / HTTP/1.1\r\nX: " + std::string(server::MAX_HEAD, 'a'),
         Result::too_large},
        {"too many fields",
         [] {
             // This head has no Host, which in HTTP/1.1 is malformed by itself, so the row also
             // asks that the number of fields is judged before the missing Host.
             std::string s = "GET / HTTP/1.1\r\n";
             // The bound is inclusive, so the loop adds MAX_HEADER_FIELDS + 1 fields, the smallest
             // number that must be refused.
             for (size_t i = 0; i <= server::MAX_HEADER_FIELDS; ++i) s += "X: 1\r\n";
             return s + "\r\n";
         }(),
         Result::too_large},
    };
    for (const Case& c : cases) {
        // The trace puts the row's name into a failure message. EXPECT_EQ then lets the remaining
        // rows run, so one failure does not hide the next.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_head(c.bytes).result, c.result);
    }
}

// One request packs in many decoding edges: escapes, a repeated name, an empty pair, a name
// without a value and a field without one. A second request covers the absolute form of the
// target.
TEST(Wire, PathQueryAndFieldsAreDecoded) {
    const std::string body = "{\"a\":1}";
    // Escapes are decoded in both path and query, and a plus in the query becomes a blank. %zz is
    // no hexadecimal pair, so it stays as written. The empty pair between the two ampersands does
    // not disturb the one after it.
    const std::string bytes =
        "POST /api/a%20b?since=1%0a2&q=Pune+City&flag&q=second&&e=%zz HTTP/1.1\r\n"
        "content-length:   7  \r\nX-Empty:\r\nhost: a\r\n\r\n" +
        body;
    const server::ParsedHead p = parse_head(bytes);
    // This has to stop the test on failure, because the lines below read fields that only a
    // complete head fills in.
    ASSERT_EQ(p.result, Result::complete);
    EXPECT_EQ(p.head.method, "POST");
    EXPECT_EQ(p.head.path, "/api/a b");
    // p.size counts the bytes of the head with its closing blank line, so the body starts exactly
    // there. A size off by one would lose or add a byte here.
    EXPECT_EQ(bytes.substr(p.size), body);
    // query_value returns a pointer that is null for an unknown name, so the first lookup is
    // asserted before it is dereferenced.
    ASSERT_NE(p.head.query_value("since"), nullptr);
    EXPECT_EQ(*p.head.query_value("since"), "1\n2");
    EXPECT_EQ(*p.head.query_value("q"), "Pune City");  // the first of two
    // A name without an equals sign is present with an empty value. That differs from a name never
    // sent, which gives null below.
    EXPECT_EQ(*p.head.query_value("flag"), "");
    EXPECT_EQ(*p.head.query_value("e"), "%zz");
    EXPECT_EQ(p.head.query_value("missing"), nullptr);
    // The field was sent in lower case with blanks on both sides of the 7: names match whatever
    // their case, and values come back trimmed.
    EXPECT_EQ(p.head.header("Content-Length"), "7");
    // X-Empty has no value, so header() alone could not tell it from a field that was not sent;
    // has_header can.
    EXPECT_TRUE(p.head.has_header("x-empty"));
    EXPECT_EQ(p.head.content_length(), 7);
    EXPECT_FALSE(p.head.http10);

    // The absolute form's host stands for the Host field; its path may be empty.
    const server::ParsedHead absolute =
        parse_head("GET HTTP://LocalHost:7/?a=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    // The scheme is written in capitals and must still be recognised as the absolute form.
    ASSERT_EQ(absolute.result, Result::complete);
    EXPECT_EQ(absolute.head.path, "/");
    // The target's host replaces the Host field that was sent, with its port and its letter case
    // kept.
    EXPECT_EQ(absolute.head.header("Host"), "LocalHost:7");
    EXPECT_EQ(*absolute.head.query_value("a"), "1");
}

// The date changes from run to run, so it is checked for its shape and cut out. What remains is
// compared byte for byte, which also fixes the order of the fields.
TEST(Wire, EveryAnswerClosesDatesAndCountsItsBody) {
    server::Answer a;
    a.status = 401;
    a.body = "{\"error\":\"login\"}";
    a.headers = {{"Set-Cookie", "dv=1"}};
    std::string bytes = server::render(a);
    // Date: Fri, 18 Dec 2026 02:48:43 GMT
    const size_t date = bytes.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << bytes;
    // The text found is 8 characters long, CR LF included, so the value starts at date + 8. Its
    // end is searched from date + 2, as a search from date would find the CR LF that the match
    // itself begins with.
    const std::string value = bytes.substr(date + 8, bytes.find("\r\n", date + 2) - date - 8);
    // The HTTP date has a fixed width: 3 for the weekday, 2 for the comma and blank, 20 for day,
    // month, year and time with their blanks, and 4 for the zone make 29.
    EXPECT_EQ(value.size(), 29u) << value;
    EXPECT_EQ(value.substr(3, 2), ", ") << value;
    EXPECT_TRUE(value.ends_with(" GMT")) << value;
    // This removes the CR LF before the Date line and leaves the one after it, so the neighbouring
    // lines join up as if the date had never been there.
    bytes.erase(date, 8 + value.size());
    // The body is 17 bytes long, which is the Content-Length expected here. The answer's own
    // headers come after the fixed ones, just before the blank line.
    EXPECT_EQ(bytes,
              "HTTP/1.1 401 Unauthorized\r\nServer: Tamvo/1.0\r\nCache-Control: no-store\r\n"
              "Connection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 17\r\nSet-Cookie: dv=1\r\n\r\n{\"error\":\"login\"}");
}

// Raw requests over a real connection: the answer's status, and whether a route ran. The
// routes that show it: /api/mic claims the microphone for {"action":"claim"} (and only peeks
// for an empty body), /api/login counts a wrong PIN.
class RawWire : public tamvo_test::HudTest {
  protected:
    // These budgets are short so that rows whose body never comes reach their 408 quickly, yet
    // each is well above the 150 ms pause between two parts. Cutting them below that pause would
    // time out the row that sends its body in two parts.
    RawWire()
        : HudTest(server::Budgets{.head_seconds = 1, .body_silence = 0.5, .body_grace = 0.5}) {}

    // ran is about the effect and not the status: a wrong PIN answers 403 and still counts as run,
    // while a foreign host gets the same 403 and must leave no trace.
    struct Case {
        std::string name;
        std::vector<std::string> parts;  // sent 150 ms apart
        int status;
        bool ran;
        bool close_after = false;  // the client ends its sending side after the parts
    };

    // Asking with "peek" leaves the microphone as it is, so the check itself cannot be mistaken
    // for a claim.
    bool claimed() { return server::mic_arbiter("peek", true)["owner"] == server::PORT.load(); }

    // Puts the shared state back before a row, sends its parts, reads the answer, and only then
    // looks for the marks a route leaves. The rows share one server, so skipping the reset would
    // let one row's claim show up in the next.
    void run(const std::vector<Case>& cases) {
        brain::CFG.set("pin", "2468");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Under wine a half-closed connection is no one's (see under_wine).
            if (c.close_after && tamvo_test::under_wine()) continue;
            // A claim left by the row before would make claimed() true here, even for a request
            // that was refused.
            server::mic_arbiter("release", true);
            server::init_sessions();
            // Misses are compared with the count just before the request, so those left by earlier
            // rows do not matter.
            const double misses = brain::CFG.num("pin_misses", 0);
            tamvo_test::Connection conn(hud_.port());
            for (size_t i = 0; i < c.parts.size(); ++i) {
                // The pause gives the server time to take in one part before the next arrives;
                // without it both could be read together and the split would test nothing. No
                // pause is needed before the first part.
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
                conn.write(c.parts[i]);
            }
            // Only the sending side ends, so the answer can still be read. The server sees the end
            // of the input at once and need not wait for its silence budget.
            if (c.close_after) conn.finish_sending();
            const std::string answer = conn.read_all(5);
            // The status line says HTTP/1.1 even where the request was HTTP/1.0. The blank after
            // the number makes the match cover the whole status code.
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
                << answer.substr(0, 300);
            // Every answer is dated, and no interim answer goes to an HTTP/1.0 client.
            EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer.substr(0, 300);
            EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer.substr(0, 300);
            // Either mark is enough: a claimed microphone for the mic route, or a changed count of
            // misses for the login.
            const bool ran = claimed() || brain::CFG.num("pin_misses", 0) != misses;
            EXPECT_EQ(ran, c.ran);
        }
    }

    // Gives a finished line with its CR LF, ready to be put between other fields. The port is the
    // one the fixture's server listens on, as a Host with another port would not name this server.
    std::string host() const { return "Host: localhost:" + std::to_string(hud_.port()) + "\r\n"; }
};

// The rows probe where two readers of the same bytes might disagree: lengths, line ends, hosts and
// framing. A request must either be read in the one way expected or be refused before a route has
// any effect.
TEST_F(RawWire, EveryRequestIsReadOneWayOrRefused) {
    const std::string claim = R"({"action":"claim"})";  // 18 bytes
    const std::string h = host();
    const std::string mic = "POST /api/mic HTTP/1.1\r\n" + h;
    // fields must bring their own CR LF, since only the blank line that ends the head is added
    // here. With fields empty the head ends straight after Host.
    const auto with = [&](const std::string& fields, const std::string& body = "") {
        return mic + fields + "\r\n" + body;
    };
    const std::string len = "Content-Length: 18\r\n";
    const std::string login = "POST /api/login HTTP/1.1\r\n" + h;
    const std::string port = std::to_string(hud_.port());
    // Declaring 100 bytes and sending 18 leaves 82 missing: silence then gives 408, and an ended
    // sending side 400. The NUL row passes a length of 10 because a plain literal would stop at
    // the NUL. The 200000-byte login is refused with 413 from its declared length, as no body is
    // sent.
    const std::vector<Case> cases = {
        {"whole body", {with(len, claim)}, 200, true},
        {"no body at all: the empty object", {with("")}, 200, false},
        {"body in two parts", {with(len, claim.substr(0, 7)), claim.substr(7)}, 200, true},
        // A body cut short runs nothing.
        {"body cut short, then silence", {with("Content-Length: 100\r\n", claim)}, 408, false},
        {"body cut short, then closed", {with("Content-Length: 100\r\n", claim)}, 400, false, true},
        // Content-Length is digits, and every copy agrees.
        {"two equal lengths", {with(len + len, claim)}, 200, true},
        {"a list of equal lengths", {with("Content-Length: 18, 18\r\n", claim)}, 200, true},
        {"two different lengths", {with(len + "Content-Length: 17\r\n", claim)}, 400, false},
        {"a plus sign", {with("Content-Length: +18\r\n", claim)}, 400, false},
        {"a minus one", {with("Content-Length: -1\r\n", claim)}, 400, false},
        {"not a number", {with("Content-Length: abc\r\n", claim)}, 400, false},
        {"hexadecimal", {with("Content-Length: 0x12\r\n", claim)}, 400, false},
        {"overflow", {with("Content-Length: 99999999999999999999999\r\n", claim)}, 400, false},
        {"blank inside", {with("Content-Length: 1 8\r\n", claim)}, 400, false},
        // Field values hold no controls but the tab.
        {"tab in a value", {with(len + "X-A: a\tb\r\n", claim)}, 200, true},
        {"NUL in a value", {with(len + std::string("X-A: a\0b\r\n", 10), claim)}, 400, false},
        {"bare CR in a value", {with(len + "X-A: a\rb\r\n", claim)}, 400, false},
        {"escape in a value", {with(len + "X-A: a\x1b[2Jb\r\n", claim)}, 400, false},
        {"DEL in a value", {with(len + "X-A: a\x7f\r\n", claim)}, 400, false},
        // Exactly one Host in HTTP/1.1.
        {"two Host fields, ours first", {with(len + "Host: evil.example\r\n", claim)}, 400, false},
        {"two Host fields, ours second",
         {"POST /api/mic HTTP/1.1\r\nHost: evil.example\r\n" + h + len + "\r\n" + claim},
         400,
         false},
        {"no Host in HTTP/1.1", {"POST /api/mic HTTP/1.1\r\n" + len + "\r\n" + claim}, 400, false},
        {"no Host in HTTP/1.0", {"POST /api/mic HTTP/1.0\r\n" + len + "\r\n" + claim}, 403, false},
        // Every head end is seen.
        {"lines ending in LF", {"POST /api/mic HTTP/1.1\n" + h + len + "\n" + claim}, 200, true},
        {"LF lines, then CR LF",
         {"POST /api/mic HTTP/1.1\nHost: localhost:" + port + "\nContent-Length: 18\n\r\n" + claim},
         200,
         true},
        // HTTP/1.0 sends its body unasked: no interim answer before it.
        {"HTTP/1.0 with Expect",
         {"POST /api/mic HTTP/1.0\r\n" + h + len + "Expect: 100-continue\r\n\r\n", claim},
         200,
         true},
        // Chunked bodies are refused, and the refusal is not lost to a reset.
        {"chunked body",
         {with("Transfer-Encoding: chunked\r\n"), "12\r\n" + claim + "\r\n0\r\n\r\n"},
         411,
         false},
        {"length and chunked", {with(len + "Transfer-Encoding: chunked\r\n", claim)}, 411, false},
        {"chunked from HTTP/1.0",
         {"POST /api/mic HTTP/1.0\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         400,
         false},
        // The absolute form: its host is the one judged.
        {"absolute form of this host",
         {"POST http://localhost:" + port + "/api/mic HTTP/1.1\r\n" + h + len + "\r\n" + claim},
         200,
         true},
        {"absolute form of another host",
         {"POST http://evil.example/api/mic HTTP/1.1\r\n" + h + len + "\r\n" + claim},
         403,
         false},
        {"absolute form with a user",
         {"POST http://me@localhost:" + port + "/api/mic HTTP/1.1\r\n" + h + len + "\r\n" + claim},
         400,
         false},
        // A known path asked with another method.
        {"GET of a POST route", {"GET /api/mic HTTP/1.1\r\n" + h + "\r\n"}, 405, false},
        {"PUT of a POST route",
         {"PUT /api/mic HTTP/1.1\r\n" + h + len + "\r\n" + claim},
         405,
         false},
        {"POST of a GET route",
         {"POST /api/state HTTP/1.1\r\n" + h + len + "\r\n" + claim},
         405,
         false},
        // What already held.
        {"folded field", {with(len + "X-A: a\r\n b\r\n", claim)}, 400, false},
        {"blank before the colon", {with("Content-Length : 18\r\n", claim)}, 400, false},
        {"head too large",
         {with(len + "X-Pad: " + std::string(20'000, 'a') + "\r\n", claim)},
         431,
         false},
        {"not HTTP", {"HELLO\r\n\r\n"}, 400, false},
        // The open login reads its small body before any worker, and a lost PIN is no guess.
        {"wrong PIN", {login + "Content-Length: 14\r\n\r\n{\"pin\":\"0000\"}"}, 403, true},
        {"login without a PIN", {login + "Content-Length: 2\r\n\r\n{}"}, 400, false},
        {"login with a PIN of no type",
         {login + "Content-Length: 12\r\n\r\n{\"pin\":true}"},
         400,
         false},
        {"login whose body never comes",
         {login + "Content-Length: 14\r\n\r\n{\"pin\""},
         408,
         false},
        {"login whose body is cut",
         {login + "Content-Length: 14\r\n\r\n{\"pin\""},
         400,
         false,
         true},
        {"login declaring a large body", {login + "Content-Length: 200000\r\n\r\n"}, 413, false},
    };
    run(cases);
}

// A 405 has to say which methods would work, and a route for GET also lists HEAD.
TEST_F(RawWire, AWrongMethodNamesTheRightOnes) {
    const std::string answer = raw("DELETE /api/state HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << answer;
    // The CR LF on both sides pins the whole line, so a list with one more method in it would
    // fail.
    EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << answer;
}

}  // namespace
