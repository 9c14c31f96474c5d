#include "server/server.h"

#include <httplib.h>

#include <cstdio>
#include <thread>

#include "brain/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/platform.h"

namespace server {

int PORT = 7777;
const std::string VERSION = "0.5.4";
std::filesystem::path WEB;

namespace {

// A request may wait minutes for a family answer while the HUD keeps polling, so every
// request gets a thread of its own instead of a slot in a small pool.
class ThreadPerRequest : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
    void shutdown() override {}
};

void answer(httplib::Response& res, int status, const core::Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(core::dump(body), "application/json; charset=utf-8");
}

void open_hud() {
    std::string error;
    if (!platform::open_app_window(hud_address(), &error))
        std::fprintf(stderr, "[Tamvo] Could not open the HUD window: %s\n", error.c_str());
}

}  // namespace

std::string hud_address() {
    return "http://localhost:" + std::to_string(PORT);
}

void init() {
    if (auto p = platform::env("DOVREL_PORT"); p && !p->empty()) PORT = std::stoi(*p);
    brain::init_core();
    WEB = brain::BASE / "web";
}

int serve() {
    httplib::Server http;
    http.new_task_queue = [] { return new ThreadPerRequest; };
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(30, 0);
    http.set_write_timeout(30, 0);
    http.set_default_headers({{"Server", "Tamvo/1.0"}});
    auto not_found = [](const httplib::Request&, httplib::Response& res) {
        answer(res, 404, core::Json{{"error", "not found"}});
    };
    http.Get(".*", not_found);
    http.Post(".*", not_found);

    if (!http.bind_to_port("127.0.0.1", PORT)) {
        std::fprintf(stderr, "[Tamvo] Cannot listen on 127.0.0.1:%d: the port is taken.\n", PORT);
        return 1;
    }
    std::printf("[Tamvo] v%s online at %s  (close this window to shut Tamvo down)\n",
                VERSION.c_str(), hud_address().c_str());
    std::fflush(stdout);

    if (platform::env("DOVREL_NO_BROWSER").value_or("") != "1") {
        std::thread([] {
            core::sleep_for(1.0);
            open_hud();
        }).detach();
    }
    http.listen_after_bind();
    return 0;
}

}  // namespace server
