// Reading a request's head off the wire and writing an answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/wire.h"

namespace {

using server::parse_head;
using Result = server::ParsedHead::Result;

TEST(Wire, HeadsAreReadOrRefused) {
    struct Case {
        std::string name;
        std::string bytes;
        Result result;
    };
    const std::vector<Case> cases = {
        {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Result::complete},
        {"bare line feeds", "GET / HTTP/1.0\nHost: a\n\n", Result::complete},
        {"no fields", "GET / HTTP/1.0\r\n\r\n", Result::complete},
        {"not finished", "GET / HTTP/1.1\r\nHost: a\r\n", Result::incomplete},
        {"empty", "", Result::incomplete},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Result::malformed},
        {"absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", Result::malformed},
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
             std::string s = "GET / HTTP/1.1\r\n";
             for (size_t i = 0; i <= server::MAX_HEADER_FIELDS; ++i) s += "X: 1\r\n";
             return s + "\r\n";
         }(),
         Result::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_head(c.bytes).result, c.result);
    }
}

TEST(Wire, PathQueryAndFieldsAreDecoded) {
    const std::string body = "{\"a\":1}";
    const std::string bytes =
        "POST /api/a%20b?since=1%0a2&q=Pune+City&flag&q=second&&e=%zz HTTP/1.1\r\n"
        "content-length:   7  \r\nX-Empty:\r\n\r\n" +
        body;
    const server::ParsedHead p = parse_head(bytes);
    ASSERT_EQ(p.result, Result::complete);
    EXPECT_EQ(p.head.method, "POST");
    EXPECT_EQ(p.head.path, "/api/a b");
    EXPECT_EQ(bytes.substr(p.size), body);
    ASSERT_NE(p.head.query_value("since"), nullptr);
    EXPECT_EQ(*p.head.query_value("since"), "1\n2");
    EXPECT_EQ(*p.head.query_value("q"), "Pune City");  // the first of two
    EXPECT_EQ(*p.head.query_value("flag"), "");
    EXPECT_EQ(*p.head.query_value("e"), "%zz");
    EXPECT_EQ(p.head.query_value("missing"), nullptr);
    EXPECT_EQ(p.head.header("Content-Length"), "7");
    EXPECT_TRUE(p.head.has_header("x-empty"));
    EXPECT_FALSE(p.head.has_header("Host"));
}

TEST(Wire, EveryAnswerClosesAndCountsItsBody) {
    server::Answer a;
    a.status = 401;
    a.body = "{\"error\":\"login\"}";
    a.headers = {{"Set-Cookie", "dv=1"}};
    EXPECT_EQ(server::render(a),
              "HTTP/1.1 401 Unauthorized\r\nServer: Tamvo/1.0\r\nCache-Control: no-store\r\n"
              "Connection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 17\r\nSet-Cookie: dv=1\r\n\r\n{\"error\":\"login\"}");
}

}  // namespace
