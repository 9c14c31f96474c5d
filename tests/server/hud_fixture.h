// A HUD server running in this process on a free port, over a fresh world with the simulator,
// and the clients that talk to it the way the HUD page and the phone do.
#pragma once

#include <httplib.h>
#ifdef _WIN32
// The windows.h that httplib brings in defines OUT as nothing; brain::OUT is a folder.
#undef OUT
#endif

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/tcp_client.h"
#include "server/server.h"
#include "sim_world.h"

namespace tamvo_test {

struct Reply {
    int status = 0;  // 0: no answer at all
    std::string body;
    core::Json json;  // the body as JSON; null when it is not JSON
    httplib::Headers headers;
    std::string header(const std::string& name) const;
};

// A TCP connection to the server, closed when it goes.
class Connection {
  public:
    explicit Connection(int port, const std::string& host = "127.0.0.1");

    bool open() const { return client_ != nullptr; }
    void write(const std::string& bytes);
    // The end of the request: the server reads the end of the stream.
    void finish_sending() {
        if (client_) client_->finish_sending();
    }
    // Everything until the server closes, or what came before timeout_s passed.
    std::string read_all(double timeout_s);

  private:
    std::unique_ptr<platform::TcpClient> client_;
};

// Waits run at a hundredth of their time.
class HudTest : public SimWorld {
  protected:
    explicit HudTest(server::Budgets budgets = {}) : hud_(budgets) {}

    void SetUp() override;

    Reply get(const std::string& path, const httplib::Headers& headers = {});
    Reply post(const std::string& path, const core::Json& body,
               const httplib::Headers& headers = {});
    Reply send(const std::string& method, const std::string& path, const std::string& body,
               const httplib::Headers& headers = {},
               const std::string& content_type = "application/json");
    // Raw bytes on a fresh connection; everything read until the server closes or timeout_s
    // passes.
    std::string raw(const std::string& request, double timeout_s = 5) {
        Connection c(hud_.port());
        c.write(request);
        return c.read_all(timeout_s);
    }

    // Signs out of the account and switches the gateway off (the fixture starts signed in).
    void sign_out();

    // A request through the phone tunnel: the tunnel's edge headers, a public host name.
    static httplib::Headers phone();
    // The same with the session cookie of a fresh login (the PIN is set to "2468" first).
    httplib::Headers phone_with_session();

    // Stopped and joined when the test ends, before the simulator and the data folder go.
    server::HudServer hud_;
};

}  // namespace tamvo_test
