#include "server/server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "family/family.h"
#include "platform/platform.h"
#include "server/hud.h"
#include "tamvo_cloud/integration.h"
#include "tools/pc_tools.h"

namespace server {

std::atomic<int> PORT{7777};
const std::string VERSION = "0.5.4";
std::filesystem::path WEB;
TunnelStatus TUNNEL;

TunnelStatus::Record TunnelStatus::get() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void TunnelStatus::set(Record record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

core::Json TunnelStatus::json() const {
    const Record r = get();
    return core::Json{{"url", r.url}, {"status", r.status}};
}

namespace {

// More requests than this at once are answered 503 at once: stalled or idle clients can hold
// this many threads (each until its read time-out) but never more.
constexpr int MAX_IN_FLIGHT = 64;
constexpr time_t IO_TIMEOUT_S = 30;

thread_local bool over_capacity = false;

// A request may wait minutes for a family answer while the HUD keeps polling, so every
// request gets a thread of its own instead of a slot in a small pool.
class RequestThreads : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        bool over;
        {
            std::lock_guard lock(state_->mutex);
            over = ++state_->in_flight > MAX_IN_FLIGHT;
        }
        auto serve = [state = state_, fn = std::move(fn)](bool busy) {
            over_capacity = busy;
            try {
                fn();
            } catch (...) {
                // The connection is closed by now; the listener goes on.
            }
            over_capacity = false;
            std::lock_guard lock(state->mutex);
            if (--state->in_flight == 0) state->idle.notify_all();
        };
        try {
            std::thread(serve, over).detach();
        } catch (const std::system_error&) {
            serve(true);  // no thread to be had: answered here at once, as busy
        }
    }

    // Waits for every request in flight, so nothing touches the server after it stops.
    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->idle.wait(lock, [&] { return state_->in_flight == 0; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int in_flight = 0;
    };
    // Shared with the request threads, which finish their count after the queue may be gone.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// cpp-httplib listens with a queue of five connections. The kernel resets connections beyond
// that when they arrive together (the page and its first requests through the tunnel), so the
// queue is widened once the port is bound.
class Listener : public httplib::Server {
  public:
    bool widen_queue() { return platform::widen_listen_queue(svr_sock_, LISTEN_QUEUE); }

  private:
    static constexpr int LISTEN_QUEUE = 128;
};

void answer_json(httplib::Response& res, int status, std::string_view error) {
    res.status = status;
    res.set_content(core::dump(core::Json{{"error", error}}), "application/json; charset=utf-8");
}

void open_hud() {
    std::string error;
    if (!platform::open_app_window(hud_address(), &error))
        std::fprintf(stderr, "[Tamvo] Could not open the HUD window: %s\n", error.c_str());
}

}  // namespace

struct HudServer::Impl {
    Listener http;
    int port = 0;
    std::thread thread;
    std::atomic<bool> ended{false};
};

HudServer::HudServer() : impl_(std::make_unique<Impl>()) {
    Listener& http = impl_->http;
    http.new_task_queue = [] { return new RequestThreads; };
    http.set_socket_options([](socket_t sock) { platform::listener_options(sock); });
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(IO_TIMEOUT_S, 0);
    http.set_write_timeout(IO_TIMEOUT_S, 0);
    // Bodies the routes leave to the library are never buffered beyond the largest recording.
    http.set_payload_max_length(static_cast<size_t>(MAX_AUDIO_BODY));
    http.set_default_headers({{"Server", "Tamvo/1.0"}, {"Cache-Control", "no-store"}});

    http.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!over_capacity) return httplib::Server::HandlerResponse::Unhandled;
        answer_json(res, 503, "Tamvo is busy. Try again in a moment.");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Hud h(req, res, nullptr, impl_->port);
        handle(h);
    });
    http.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
        Hud h(req, res, &reader, impl_->port);
        handle(h);
    });
    // What the library answers by itself (a malformed request, another method) is JSON too.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            answer_json(res, res.status, res.status == 404 ? "not found" : "bad request");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // The routes catch everything themselves; this only guards against a fault in that.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { answer_json(res, 500, "internal error"); });
}

HudServer::~HudServer() {
    stop();
}

bool HudServer::bind(int port) {
    Listener& http = impl_->http;
    const int bound = port == 0 ? http.bind_to_any_port("127.0.0.1")
                                : (http.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return false;
    impl_->port = bound;
    http.widen_queue();  // a failure leaves the library's queue, which still serves
    return true;
}

int HudServer::port() const {
    return impl_->port;
}

void HudServer::run() {
    impl_->http.listen_after_bind();
    impl_->ended = true;
}

void HudServer::start() {
    impl_->thread = std::thread([this] { run(); });
    // stop() only ends a listener that runs: wait until it does.
    while (!impl_->http.is_running() && !impl_->ended) core::sleep_for(0.001);
}

void HudServer::stop() {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string hud_address() {
    return "http://localhost:" + std::to_string(PORT);
}

void init() {
    if (auto p = platform::env("DOVREL_PORT"); p && !p->empty()) PORT = std::stoi(*p);
    brain::init_core();
    brain::init_tools();
    tools::bind_pc_tools();
    brain::init_conversation();
    tamvo_cloud::init_cloud();
    family::init_family();
    init_sessions();
    WEB = brain::BASE / "web";
}

int serve() {
    HudServer hud;
    if (!hud.bind(PORT)) {
        std::fprintf(stderr, "[Tamvo] Cannot listen on 127.0.0.1:%d: the port is taken.\n",
                     PORT.load());
        return 1;
    }
    std::printf("[Tamvo] v%s online at %s  (close this window to shut Tamvo down)\n",
                VERSION.c_str(), hud_address().c_str());
    std::fflush(stdout);
    tamvo_cloud::start();

    if (platform::env("DOVREL_NO_BROWSER").value_or("") != "1") {
        std::thread([] {
            core::sleep_for(1.0);
            open_hud();
        }).detach();
    }
    hud.run();
    return 0;
}

}  // namespace server
