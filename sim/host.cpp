#include "sim/host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <stdexcept>

#include "core/clock.h"
#include "core/text.h"
#include "platform/platform.h"

namespace sim {
namespace {

// A scripted delay holds its request for as long as a test wants, so every request gets a
// thread of its own; unlike the HUD's, these are joined when the server stops, because they
// reach into the host.
class JoinedThreads : public httplib::TaskQueue {
  public:
    // enqueue and shutdown both run on the listening thread.
    void enqueue(std::function<void()> fn) override {
        workers_.remove_if([](Worker& w) {
            if (!w.done) return false;
            w.thread.join();
            return true;
        });
        Worker& worker = workers_.emplace_back();
        worker.thread = std::thread([fn = std::move(fn), &done = worker.done] {
            fn();
            done = true;
        });
    }
    void shutdown() override {
        for (Worker& w : workers_) w.thread.join();
        workers_.clear();
    }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done = false;
    };
    std::list<Worker> workers_;  // a list, so each done flag keeps its address
};

// httplib reads a multipart body into parts before any route runs, answers a malformed one
// with a bare 400, and keeps no raw bytes. Under this name the type goes unnoticed until the
// route puts it back, so the body is recorded as sent and the service refuses it its own way.
const std::string HIDDEN_TYPE = "X-Sim-Hidden-Content-Type";

// Headers httplib adds on the server side; no client sent them.
const std::set<std::string, std::less<>> SERVER_SIDE = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                        "LOCAL_PORT"};

// The hooks get a const view of the request httplib owns as a plain, non-const object.
httplib::Request& mutable_request(const httplib::Request& req) {
    return const_cast<httplib::Request&>(req);
}

void rename_header(httplib::Request& req, const std::string& from, const std::string& to) {
    const auto it = req.headers.find(from);
    if (it == req.headers.end()) return;
    std::string value = std::move(it->second);
    req.headers.erase(it);
    req.headers.emplace(to, std::move(value));
}

httplib::Server& on(httplib::Server& server, std::string_view method, const std::string& path,
                    httplib::Server::Handler handler) {
    if (method == "GET") return server.Get(path, std::move(handler));
    if (method == "POST") return server.Post(path, std::move(handler));
    if (method == "PUT") return server.Put(path, std::move(handler));
    if (method == "DELETE") return server.Delete(path, std::move(handler));
    if (method == "OPTIONS") return server.Options(path, std::move(handler));
    throw std::invalid_argument("no routes for method " + std::string(method));
}

Scripted json_answer(int status, const core::Json& body) {
    return {status, core::dump(body)};
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
    const std::string wanted = core::lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (core::lower_ascii(key) == wanted) return value;
    return {};
}

Host::Host(int port) {
    server_.new_task_queue = [] { return new JoinedThreads; };
    server_.set_socket_options([](socket_t sock) { platform::listener_options(sock); });
    server_.set_keep_alive_max_count(1);
    server_.set_read_timeout(10, 0);
    server_.set_write_timeout(10, 0);
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.is_multipart_form_data())
            rename_header(mutable_request(req), "Content-Type", HIDDEN_TYPE);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(core::dump({{"error", "simulator failure"}}), "application/json");
        });
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                      : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
}

Host::~Host() {
    if (!listener_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_.stop();
    listener_.join();
}

void Host::route(std::string_view method, const std::string& path, Endpoint endpoint) {
    {
        std::lock_guard lock(mutex_);
        keys_.insert(endpoint.key);
    }
    on(server_, method, path,
       [this, endpoint = std::move(endpoint)](const httplib::Request& req, httplib::Response& res) {
           serve(endpoint, req, res);
       });
}

void Host::start() {
    route("GET", "/health", {"health", {}, [](const httplib::Request&) {
                                 return json_answer(200, {{"ok", true}});
                             }});
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        route(method, ".*", {"unknown", {}, [](const httplib::Request&) {
                                 return json_answer(404, {{"error", "not found"}});
                             }});

    listener_ = std::thread([this] {
        server_.listen_after_bind();
        listen_returned_ = true;
    });
    // stop() is ignored until the server runs, and the destructor relies on it.
    while (!server_.is_running() && !listen_returned_) core::sleep_for(0.001);
    if (listen_returned_) {
        listener_.join();
        throw std::runtime_error("the simulator stopped as it started");
    }
}

void Host::serve(const Endpoint& endpoint, const httplib::Request& req, httplib::Response& res) {
    rename_header(mutable_request(req), HIDDEN_TYPE, "Content-Type");
    record(endpoint.key, req);
    Scripted answer;
    try {
        std::optional<Scripted> refusal;
        // A browser's CORS preflight carries no credential: it only asks what it may send.
        if (gateway_check_ && req.method != "OPTIONS" && req.path.starts_with("/api/oai/v1/"))
            refusal = gateway_check_(req);
        if (!refusal && endpoint.check) refusal = endpoint.check(req);
        if (refusal) {
            answer = std::move(*refusal);
        } else if (auto queued = take(endpoint.key)) {
            answer = std::move(*queued);
        } else {
            answer = endpoint.answer(req);
        }
    } catch (const std::exception& e) {
        answer = json_answer(500, {{"error", e.what()}});
    }
    if (answer.delay_s > 0) pause(answer.delay_s);
    res.status = answer.status;
    for (const auto& [name, value] : endpoint.headers) res.set_header(name, value);
    if (answer.spread_s > 0 && !answer.body.empty()) {
        // Twenty parts with a pause before each but the first: a client sees the bytes trickle.
        auto body = std::make_shared<const std::string>(std::move(answer.body));
        const size_t part = (body->size() + 19) / 20;
        const double pause_s = answer.spread_s / 20;
        res.set_content_provider(
            body->size(), answer.content_type,
            [this, body, part, pause_s](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset > 0) pause(pause_s);
                return sink.write(body->data() + offset,
                                  std::min({length, part, body->size() - offset}));
            });
        return;
    }
    res.set_content(answer.body, answer.content_type);
}

std::optional<Scripted> Host::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = queued_.find(key);
    if (it == queued_.end() || it->second.empty()) return std::nullopt;
    Scripted answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
}

void Host::record(const std::string& key, const httplib::Request& req) {
    Recorded r{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers)
        if (!SERVER_SIDE.contains(name)) r.headers.emplace_back(name, value);
    std::lock_guard lock(mutex_);
    recorded_.emplace_back(key, std::move(r));
}

void Host::pause(double seconds) {
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

void Host::queue(std::string_view key, Scripted answer) {
    std::lock_guard lock(mutex_);
    if (!keys_.contains(key))
        throw std::invalid_argument("the simulator has no endpoint " + std::string(key));
    queued_[std::string(key)].push_back(std::move(answer));
}

std::vector<Recorded> Host::requests(std::string_view key) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& [k, r] : recorded_)
        if (key.empty() || k == key) out.push_back(r);
    return out;
}

void Host::clear() {
    std::lock_guard lock(mutex_);
    queued_.clear();
    recorded_.clear();
}

Simulator::Simulator(int port)
    : accounts_(std::make_unique<Accounts>()),
      whatsapp_(std::make_unique<WhatsApp>()),
      vaults_(std::make_unique<Vaults>()),
      telegram_(std::make_unique<TelegramBots>()),
      updates_(std::make_unique<Updates>()),
      host_(std::make_unique<Host>(port)) {
    add_ai_service(*host_);
    add_web_services(*host_);
    add_site_pages(*host_);
    add_account_service(*host_, *accounts_);
    add_whatsapp(*host_, *whatsapp_);
    add_vault_service(*host_, *accounts_, *vaults_);
    add_telegram_service(*host_, *telegram_);
    add_tunnel_release(*host_);
    add_update_service(*host_, *updates_);
    host_->start();
}

// Open long polls end first: the host waits for every request it serves.
Simulator::~Simulator() {
    telegram_->stop();
}

int Simulator::port() const {
    return host_->port();
}

std::string Simulator::url() const {
    return "http://127.0.0.1:" + std::to_string(host_->port());
}

void Simulator::queue(std::string_view endpoint, Scripted answer) {
    host_->queue(endpoint, std::move(answer));
}

std::vector<Recorded> Simulator::requests(std::string_view endpoint) const {
    return host_->requests(endpoint);
}

void Simulator::clear() {
    host_->clear();
}

}  // namespace sim
