/*
 * Brings up a HUD server inside the test process and sends it requests over loopback. SetUp signs
 * in to the demo account, sets the globals the server reads, and only then binds and starts hud_,
 * so requests make sense only after it. The get and post helpers go through send, which makes a
 * new HTTP client for each call, while Connection carries raw bytes. Transport failures come back
 * as an empty reply or shortened text, not as exceptions.
 */
#include "hud_fixture.h"

#include <utility>

#include "brain/config.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "server/hud.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"

namespace tamvo_test {

using core::Json;

// A missing header and an empty one both give "". Names match without regard to case, as
// httplib::Headers compares them that way.
std::string Reply::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Connection::Connection(int port, const std::string& host) {
    try {
        client_ = std::make_unique<platform::TcpClient>(host, port, 5);
    } catch (const core::TransportError&) {
        // Not open; writes and reads are then nothing.
    }
}

void Connection::write(const std::string& bytes) {
    try {
        if (client_) client_->send_all(bytes);
    } catch (const core::TransportError&) {
        // The server may close first; what it answered is still read.
    }
}

std::string Connection::read_all(double timeout_s) {
    std::string out;
    if (!client_) return out;
    client_->set_timeout(timeout_s);
    try {
        // An empty piece is the end of the stream; a time-out throws instead, and what was
        // collected so far is returned either way.
        for (std::string piece; !(piece = client_->receive(4096)).empty();) out += piece;
    } catch (const core::TransportError&) {
        // A time-out or a reset ends what there is to read.
    }
    return out;
}

void HudTest::SetUp() {
    SimWorld::SetUp();
    // Signed in to the demo account with the gateway on, as a user who can talk.
    tamvo_cloud::init_cloud();
    tamvo_cloud::client()->login(sim::Accounts::DEMO_EMAIL, sim::Accounts::DEMO_PASSWORD);
    tamvo_cloud::proxy_sync();
    server::init_sessions();
    // The phone reaches this HUD through its tunnel (see phone()).
    server::TUNNEL.set({"https://abc-tamvo.trycloudflare.com", "on"});
    server::WEB = dir_.path() / "web";
    core::set_time_scale(0.01);  // the login's wait above all
    // A failed bind leaves SetUp here, before the server is started.
    ASSERT_TRUE(hud_.bind(0));
    hud_.start();
}

void HudTest::sign_out() {
    tamvo_cloud::client()->logout();
    // The gateway follows the account only when synced, here as after the login in SetUp.
    tamvo_cloud::proxy_sync();
}

Reply HudTest::send(const std::string& method, const std::string& path, const std::string& body,
                    const httplib::Headers& headers, const std::string& content_type) {
    httplib::Client client("127.0.0.1", hud_.port());
    client.set_read_timeout(30, 0);
    // Any method other than GET and POST is sent as PUT, and GET drops the body and content type.
    httplib::Result res = method == "GET"    ? client.Get(path, headers)
                          : method == "POST" ? client.Post(path, headers, body, content_type)
                                             : client.Put(path, headers, body, content_type);
    Reply reply;
    if (!res) return reply;
    reply.status = res->status;
    reply.body = res->body;
    reply.json = core::parse_json(res->body).value_or(Json());
    reply.headers = res->headers;
    return reply;
}

Reply HudTest::get(const std::string& path, const httplib::Headers& headers) {
    return send("GET", path, "", headers);
}

Reply HudTest::post(const std::string& path, const Json& body, const httplib::Headers& headers) {
    return send("POST", path, core::dump(body), headers);
}

httplib::Headers HudTest::phone() {
    // Must match the host of the TUNNEL address set in SetUp; change both together.
    return {{"Host", "abc-tamvo.trycloudflare.com"},
            {"Cf-Ray", "8e1f2a3b4c5d6e7f-BOM"},
            {"Cf-Connecting-Ip", "203.0.113.7"}};
}

httplib::Headers HudTest::phone_with_session() {
    brain::CFG.set("pin", "2468");
    const Reply r = post("/api/login", Json{{"pin", "2468"}}, phone());
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string cookie = r.header("Set-Cookie");
    httplib::Headers headers = phone();
    // Keeps only the name and value: "a=b; Path=/" becomes "a=b".
    headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));
    return headers;
}

}  // namespace tamvo_test
