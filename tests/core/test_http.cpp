/*
 * Runs the HTTP client against a real server on the loopback address and checks what arrives on
 * both sides. Each test builds a request for one of the server's routes and passes it to fetch or
 * download. An answer of whatever status comes back as a response, while a failure to get one is
 * thrown as a TransportError whose kind tells connecting, waiting and the rest apart. The last
 * test needs no server: it checks how a host name is taken out of an address.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "relay.h"
#include "world.h"

namespace {

using core::HttpRequest;
using core::TransportError;

// One repeated letter compresses to far less than its 100000 bytes, which lets the body cap test
// tell compressed from decoded size.
const std::string PAGE(100000, 'x');

// A real HTTP server on 127.0.0.1 with the routes these tests need; stopped and joined on
// every exit path.
class LocalServer {
  public:
    LocalServer() {
        // Each connection closes after one answer, so no idle one keeps a server thread waiting at
        // shutdown.
        server_.set_keep_alive_max_count(1);
        const auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body, "text/plain");
        };
        server_.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo);
        server_.Patch("/echo", echo).Delete("/echo", echo);
        // Each part as "name|filename|type|data" lines, in arrival order.
        server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            // The first 30 characters end right after "boundary=", which cuts off the boundary
            // itself, as it differs from request to request.
            std::string out = req.get_header_value("Content-Type").substr(0, 30) + "\n";
            // req.files is keyed by part name, so the lines come out sorted by name: file, model,
            // prompt.
            for (const auto& [name, part] : req.files)
                out += name + "|" + part.filename + "|" + part.content_type + "|" + part.content +
                       "\n";
            res.set_content(out, "text/plain");
        });
        server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("X-Reply", "yes");
            // Sends the request's own header back, so a test can see what really reached the
            // server.
            res.set_header("X-Probe-Seen", req.get_header_value("X-Probe"));
            res.set_content("status " + req.matches[1].str(), "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            // Set on the redirect only, so its presence tells whether a response shows the first
            // answer or the final one.
            res.set_header("X-Hop", "first");
            res.set_redirect("/status/200");
        });
        server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(PAGE, "text/plain");
        });
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(gate_mutex_);
            // Holds the answer back until the destructor releases it. The 10 s limit is far beyond
            // the time-out of the test that calls this route.
            gate_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        // Binding here, before the thread starts, means the port is known and url() is valid once
        // the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is ignored until the server runs, so wait for that before anything can fail.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The order matters: a handler still waiting in /slow is released first, since the server
    // cannot finish while it runs. Then the server is stopped, and the join waits for its thread,
    // which must have ended before the members it uses are destroyed.
    ~LocalServer() {
        {
            // The flag changes under the lock, so a handler that is just about to wait cannot miss
            // the wake-up.
            std::lock_guard lock(gate_mutex_);
            released_ = true;
        }
        gate_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool released_ = false;
};

// GoogleTest makes a new fixture object for each test, so each one has its own server and port.
class Http : public ::testing::Test {
  protected:
    HttpRequest get(const std::string& path) const {
        HttpRequest request;
        request.url = server_.url(path);
        return request;
    }

    // The error fetch throws, or a failure when it throws none.
    static TransportError transport_error(const HttpRequest& request) {
        try {
            const auto response = core::fetch(request);
            // Records the failure without leaving the function, which has to return a value.
            ADD_FAILURE() << request.url << " answered " << response.status;
        } catch (const TransportError& e) {
            return e;
        }
        // Reached only after the failure above is recorded; it lets the caller's own checks run
        // on.
        return TransportError("no error", TransportError::Kind::other);
    }

    LocalServer server_;
};

TEST_F(Http, AnyStatusIsAnAnswerWithHeadersAndBody) {
    for (int status : {200, 201, 404, 500, 503}) {
        HttpRequest request = get("/status/" + std::to_string(status));
        // The value holds a character outside ASCII, which has to reach the server and come back
        // byte for byte.
        request.headers = {{"X-Probe", "probe \u0928"}};
        const auto response = core::fetch(request);
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "status " + std::to_string(status));
        // header() ignores the case of the name it is asked for, while the stored names are all
        // lower case. A missing header reads as an empty text.
        EXPECT_EQ(response.header("X-REPLY"), "yes");
        EXPECT_EQ(response.header("x-probe-seen"), "probe \u0928");
        EXPECT_EQ(response.header("x-missing"), "");
        for (const auto& [name, value] : response.headers)
            EXPECT_EQ(name, core::lower_ascii(name)) << name;
    }
}

TEST_F(Http, MethodsCarryTheirBody) {
    struct Case {
        const char* method;
        std::string body;
        std::string answer;
    };
    // An empty body must not change the method: the second POST still arrives as POST. The large
    // body is 2 << 20 bytes, or 2 MiB. HEAD is answered with status 200 and no body.
    const std::vector<Case> cases = {
        {"GET", "", "GET "},
        {"POST", "{\"q\":\"\u0928\"}", "POST {\"q\":\"\u0928\"}"},
        {"POST", "", "POST "},
        {"POST", std::string(2 << 20, 'b'), "POST " + std::string(2 << 20, 'b')},
        {"PUT", "k=v", "PUT k=v"},
        {"PATCH", "p", "PATCH p"},
        {"DELETE", "", "DELETE "},
        {"HEAD", "", ""},
    };
    for (const auto& c : cases) {
        HttpRequest request = get("/echo");
        request.method = c.method;
        request.body = c.body;
        request.headers = {{"Content-Type", "text/plain"}};
        const auto response = core::fetch(request);
        EXPECT_EQ(response.status, 200) << c.method;
        EXPECT_EQ(response.body, c.answer) << c.method;
    }
}

TEST_F(Http, FormIsSentAsMultipartParts) {
    HttpRequest request = get("/form");
    // The length 7 is needed because the data starts with a zero byte. The bytes also hold a line
    // break followed by "--", which looks like the start of a boundary, so the data must pass
    // through without being cut or changed.
    const std::string audio = std::string("\0\r\n--x\xff", 7) + std::string(300000, 'a');
    request.form = {
        {.name = "model", .data = "m-1"},
        {.name = "prompt", .data = "line one\r\nline two \u0928"},
        {.name = "file", .data = audio, .filename = "speech.ogg", .content_type = "audio/ogg"}};
    // When a form is given it makes up the whole request, and the body set here must not appear in
    // it.
    request.body = "ignored";
    const auto response = core::fetch(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body,
              "multipart/form-data; boundary=\n"
              "file|speech.ogg|audio/ogg|" +
                  audio +
                  "\n"
                  "model|||m-1\n"
                  "prompt|||line one\r\nline two \u0928\n");
}

TEST_F(Http, RedirectsFollowedOrReturned) {
    HttpRequest request = get("/redirect");
    const auto followed = core::fetch(request);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "status 200");
    EXPECT_EQ(followed.header("x-hop"), "");  // headers are the final answer's only

    // The same request now stops at the first answer, so the caller sees the 302 and can read the
    // target for itself.
    request.follow_redirects = false;
    const auto returned = core::fetch(request);
    EXPECT_EQ(returned.status, 302);
    EXPECT_EQ(returned.header("location"), "/status/200");
    EXPECT_EQ(returned.header("x-hop"), "first");
}

TEST_F(Http, OnlyHttpUrlsAreFetched) {
    // The rule has to hold for the address given and again for the target of a redirect, where the
    // first request is a normal one over HTTP.
    for (const std::string& url : {std::string("file:///etc/passwd"), server_.url("/to-file")}) {
        HttpRequest request;
        request.url = url;
        EXPECT_EQ(transport_error(request).kind, TransportError::Kind::other) << url;
    }
}

TEST_F(Http, RefusedConnectionIsAConnectErrorWithoutThePath) {
    HttpRequest request;
    // Nothing listens on a free port, so the connection is refused at once.
    const std::string host = "127.0.0.1:" + std::to_string(tamvo_test::free_port());
    request.url = "http://" + host + "/bot123SECRET/send";
    const TransportError error = transport_error(request);
    EXPECT_EQ(error.kind, TransportError::Kind::connect);
    EXPECT_NE(std::string(error.what()).find(host), std::string::npos) << error.what();
    // A path can carry a token, as this one does, and the error text may be shown or logged, so
    // only host and port may appear in it.
    EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
}

// Every way of not getting a connection is a connect error that says so in a few plain words:
// the text reaches the user, so it names the host and never the library's wording.
TEST_F(Http, NoConnectionIsAConnectErrorInPlainWords) {
    tamvo_test::Relay gone(server_.port());
    gone.drop_new_connections();
    const std::string refused = "127.0.0.1:" + std::to_string(tamvo_test::free_port());
    const std::string dropped = "127.0.0.1:" + std::to_string(gone.port());
    // A secure address on a port that speaks plain HTTP.
    const std::string plain = "127.0.0.1:" + std::to_string(server_.port());
    struct Case {
        std::string url;
        std::string text;
        double connect_timeout;
    };
    // Only the dropped connection waits for its time-out, so only that one is shortened to 0.3 s;
    // the other two fail by themselves long before 10 s. In the last case the connection is made
    // but the TLS handshake fails, and that still counts as a connect error.
    const Case cases[] = {
        {"http://" + refused + "/x", "cannot connect to " + refused, 10},
        {"http://" + dropped + "/x", "no connection to " + dropped + " in time", 0.3},
        {"https://" + plain + "/echo", "no secure connection to " + plain, 10},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.connect_timeout = c.connect_timeout;
        const TransportError error = transport_error(request);
        EXPECT_EQ(error.kind, TransportError::Kind::connect) << c.url;
        EXPECT_EQ(error.what(), c.text) << c.url;
    }
}

TEST_F(Http, SlowAnswerIsATimeoutError) {
    HttpRequest request = get("/slow");
    // The connection succeeds and only the answer is late, which is why the kind is timeout and
    // not connect.
    request.timeout = 0.3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport_error(request).kind, TransportError::Kind::timeout);
    // The server would hold its answer for 10 s, so ending within 3 s shows that the client gave
    // up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Http, BodyCapCountsDecodedBytes) {
    struct Case {
        size_t max_body;
        bool fits;
    };
    // The cap is inclusive: a page of exactly 100000 bytes passes, and a cap of 99999 already
    // refuses it.
    for (const Case& c :
         {Case{PAGE.size(), true}, Case{PAGE.size() - 1, false}, Case{1000, false}}) {
        HttpRequest request = get("/page");
        request.max_body = c.max_body;
        if (c.fits) {
            const auto response = core::fetch(request);
            // The page travels compressed, so only a decoded count could reach the cap.
            EXPECT_NE(response.header("content-encoding"), "");
            EXPECT_EQ(response.body, PAGE);
        } else {
            const TransportError error = transport_error(request);
            EXPECT_EQ(error.kind, TransportError::Kind::other);
            // The kind "other" covers several failures, so the text has to say that the size was
            // the reason.
            EXPECT_NE(std::string(error.what()).find("larger"), std::string::npos) << error.what();
        }
    }
}

TEST_F(Http, DownloadStreamsTheBodyToAFile) {
    tamvo_test::TempDir dir;
    const auto dest = dir.path() / "page.txt";
    const auto response = core::download(get("/page"), dest);
    EXPECT_EQ(response.status, 200);
    // The body went to the file, so the response keeps only the status and the headers.
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(core::read_file(dest), PAGE);

    HttpRequest capped = get("/page");
    capped.max_body = 1000;
    // The cap applies to downloads as well, and exceeding it throws instead of returning a
    // shortened file as a success.
    EXPECT_THROW(core::download(capped, dest), TransportError);
    // A file that cannot be created is reported as a file system error, so the caller can tell a
    // local problem from a network one.
    EXPECT_THROW(core::download(get("/page"), dir.path() / "missing" / "page.txt"),
                 std::filesystem::filesystem_error);
}

}  // namespace

TEST(UrlHost, HostNameOfAnyAddressHeTypes) {
    // The address is taken as typed: spaces around it, capitals, a user name, the port and the
    // path all fall away, and the scheme may be missing. An IPv6 host keeps its brackets. If no
    // host is left, or there is a space inside it, the result is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://zarnvid.com/", "zarnvid.com"},
        {"  HTTPS://User:pw@Zarnvid.COM:8443/a?b#c ", "zarnvid.com"},
        {"zarnvid.com/shop", "zarnvid.com"},
        {"abc-tamvo.trycloudflare.com", "abc-tamvo.trycloudflare.com"},
        {"http://[::1]:7777/api", "[::1]"},
        {"ftp://files.example.org/x", "files.example.org"},
        {"", ""},
        {"http://", ""},
        {"https://exa mple.com/", ""},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(core::url_host(address), host) << address;
    // The second argument keeps the port, but only one that the address names; no default port is
    // added.
    EXPECT_EQ(core::url_host("https://Zarnvid.com:8443/x", true), "zarnvid.com:8443");
    EXPECT_EQ(core::url_host("https://zarnvid.com/x", true), "zarnvid.com");
}
