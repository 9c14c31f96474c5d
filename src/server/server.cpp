#include "server/server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/tools.h"
#include "browser/browser.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "family/family.h"
#include "mind/mind.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "reports/reports.h"
#include "server/hud.h"
#include "server/wire.h"
#include "tamvo_cloud/integration.h"
#include "telegram/telegram.h"
#include "tools/pc_tools.h"
#include "update/update.h"

namespace server {

std::atomic<int> PORT{7777};
const std::string VERSION = TAMVO_VERSION;
std::filesystem::path WEB;

namespace {

using platform::Socket;

// Bytes asked of a socket at a time.
constexpr size_t READ_CHUNK = 16 * 1024;
// After answering, the rest of what the client sends is read and dropped for a while before
// closing: closing on unread bytes resets the connection and the client could lose the answer.
constexpr double DRAIN_SECONDS = 2;
constexpr size_t MAX_DRAIN = 16 * 1024 * 1024;
// An answer must be taken within this time.
constexpr double WRITE_SECONDS = 30;
// A body must keep coming: never silent for longer than this, and on the whole at least
// BODY_RATE bytes a second after the first BODY_GRACE seconds.
constexpr double BODY_SILENCE = 10;
constexpr double BODY_GRACE = 5;
constexpr double BODY_RATE = 16 * 1024;
constexpr int LISTEN_QUEUE = 512;

double mono() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds to wait for a deadline, rounded up so that the wait never ends just before it.
int millis_until(double deadline, double now, double most_seconds) {
    return static_cast<int>(std::clamp((deadline - now) * 1000 + 1, 0.0, most_seconds * 1000));
}

bool wait_for(Socket s, bool write, double deadline) {
    for (double now = mono(); now < deadline; now = mono()) {
        platform::Watch w{s, !write, write};
        if (platform::wait_sockets({&w, 1}, millis_until(deadline, now, 60)) == 1) return true;
    }
    return false;
}

bool send_all(Socket s, std::string_view data, double deadline) {
    while (!data.empty()) {
        const long n = platform::transmit(s, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n != platform::WOULD_BLOCK || !wait_for(s, true, deadline)) {
            return false;
        }
    }
    return true;
}

std::string error_answer(int status, std::string_view text) {
    Answer a;
    a.status = status;
    a.body = core::dump(core::Json{{"error", text}});
    return render(a);
}

// The body of a request, read off its connection: first what came with the head, then the
// socket, at the pace the limits above allow.
class SocketBody : public BodySource {
  public:
    SocketBody(Socket s, std::string early, const Head& head)
        : socket_(s),
          early_(std::move(early)),
          continue_(core::lower_ascii(head.header("Expect")) == "100-continue") {
        long long declared = 0;
        const std::string_view length = head.header("Content-Length");
        std::from_chars(length.data(), length.data() + length.size(), declared);
        deadline_ = mono() + BODY_GRACE + static_cast<double>(std::max(declared, 0LL)) / BODY_RATE;
    }

    size_t read(char* buffer, size_t size) override {
        if (early_at_ < early_.size()) {
            const size_t n = std::min(size, early_.size() - early_at_);
            std::memcpy(buffer, early_.data() + early_at_, n);
            early_at_ += n;
            return n;
        }
        if (continue_) {
            // The client waits for this before it sends the body.
            continue_ = false;
            if (!send_all(socket_, "HTTP/1.1 100 Continue\r\n\r\n", mono() + WRITE_SECONDS))
                return 0;
        }
        for (;;) {
            const long n = platform::receive(socket_, buffer, size);
            if (n > 0) return static_cast<size_t>(n);
            if (n != platform::WOULD_BLOCK) return 0;
            if (!wait_for(socket_, false, std::min(deadline_, mono() + BODY_SILENCE))) return 0;
        }
    }

  private:
    Socket socket_;
    std::string early_;
    size_t early_at_ = 0;
    bool continue_;
    double deadline_;
};

// Workers that start as they are needed, up to a limit, and then stay for the next request.
class WorkerPool {
  public:
    // A job learns whether it runs (true) or is dropped because the pool stops (false).
    using Job = std::function<void(bool run)>;

    void limit(int workers, size_t queue) {
        max_workers_ = static_cast<size_t>(std::max(workers, 1));
        max_queue_ = queue;
    }

    // False when max_queue jobs already wait for a worker, or the pool stops; the job is then
    // not kept.
    bool submit(Job job) {
        std::unique_lock lock(mutex_);
        // Jobs that idle or yet unstarted workers will take are not waiting in the queue.
        const size_t takers = idle_ + (max_workers_ - workers_.size());
        if (stopping_ || queue_.size() >= max_queue_ + takers) return false;
        queue_.push_back(std::move(job));
        // Idle workers that were woken may not have taken their jobs yet: a new worker is
        // needed whenever more jobs wait than idle workers will take.
        if (queue_.size() > idle_ && workers_.size() < max_workers_) {
            try {
                workers_.emplace_back([this](std::stop_token) { work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the workers there are take the job in turn.
                if (workers_.empty()) {
                    queue_.pop_back();
                    return false;
                }
            }
        }
        lock.unlock();
        wake_.notify_one();
        return true;
    }

    // Jobs still queued are dropped; the ones running finish. Joins every worker.
    void stop() {
        std::deque<Job> dropped;
        std::vector<std::jthread> workers;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
            workers.swap(workers_);
        }
        wake_.notify_all();
        for (Job& job : dropped) job(false);
        workers.clear();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job(true);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::jthread> workers_;
    size_t idle_ = 0;
    size_t max_workers_ = 1;
    size_t max_queue_ = 0;
    bool stopping_ = false;
};

void open_hud() {
    std::string error;
    if (!platform::open_app_window(hud_address(), &error))
        std::fprintf(stderr, "[Tamvo] Could not open the HUD window: %s\n", error.c_str());
}

}  // namespace

struct HudServer::Impl {
    // A connection whose head is still on its way.
    struct Arriving {
        Socket socket;
        std::string bytes;
        double deadline;
    };
    // An answered connection whose client may still be sending.
    struct Draining {
        Socket socket;
        double deadline;
        size_t dropped = 0;
    };

    Budgets budgets;
    Socket listener = platform::NO_SOCKET;
    int port = 0;
    std::thread thread;
    platform::Wakeup wakeup;
    std::atomic<bool> stopping{false};
    std::atomic<int> open{0};

    WorkerPool pc_quick, pc_waiting, phone_quick, phone_waiting;

    std::mutex busy_mutex;
    std::condition_variable idle;
    int busy = 0;  // requests with a worker

    // Sockets the workers hand back for draining.
    std::mutex returned_mutex;
    std::vector<Socket> returned;
    bool reactor_gone = false;

    std::vector<Arriving> arriving;
    std::vector<Draining> draining;

    void close(Socket s) {
        platform::close_socket(s);
        --open;
    }

    void answer_now(Socket s, int status, std::string_view text) {
        const std::string bytes = error_answer(status, text);
        // A small answer fits the socket's buffer: this never waits.
        platform::transmit(s, bytes.data(), bytes.size());
        platform::shutdown_sending(s);
        draining.push_back({s, mono() + DRAIN_SECONDS});
    }

    // Answered: the socket closes at once when nothing more is coming, else after draining.
    void finish(Socket s, bool body_left) {
        platform::shutdown_sending(s);
        char probe[512];
        if (!body_left) {
            const long n = platform::receive(s, probe, sizeof probe);
            if (n == 0 || n == platform::WOULD_BLOCK || n == platform::FAILED) return close(s);
        }
        {
            std::lock_guard lock(returned_mutex);
            if (!reactor_gone) {
                returned.push_back(s);
                wakeup.signal();
                return;
            }
        }
        close(s);
    }

    void serve(Socket s, Request& request, std::string early) {
        SocketBody body(s, std::move(early), request.head);
        if (request.head.method == "POST") request.body = &body;
        Answer answer;
        Hud h(request, answer);
        handle(h);
        std::string bytes = render(answer);
        if (request.head.method == "HEAD") bytes.resize(bytes.size() - answer.body.size());
        const bool sent = send_all(s, bytes, mono() + WRITE_SECONDS);
        if (!sent) return close(s);
        const long long declared = h.content_length().value_or(0);
        finish(s, declared > 0);
    }

    void dispatch(Arriving& a) {
        ParsedHead parsed = parse_head(a.bytes);
        if (parsed.result == ParsedHead::Result::too_large)
            return answer_now(a.socket, 431, "The request head is too large.");
        if (parsed.result != ParsedHead::Result::complete)
            return answer_now(a.socket, 400, "bad request");

        auto request = std::make_shared<Request>();
        request->head = std::move(parsed.head);
        request->port = port;
        const Head& head = request->head;
        const bool tunnel = head.has_header("Cf-Ray") || head.has_header("Cf-Connecting-Ip");
        request->peer_is_user = !tunnel && platform::peer_is_this_user(a.socket);
        const Route* route = find_route(head.method, head.path);
        const bool waits = route && route->waits;
        WorkerPool& pool = request->peer_is_user ? (waits ? pc_waiting : pc_quick)
                                                 : (waits ? phone_waiting : phone_quick);

        const Socket s = a.socket;
        std::string early = a.bytes.substr(parsed.size);
        auto job = [this, s, request, early = std::move(early)](bool run) mutable {
            if (!run) return close(s);
            {
                std::lock_guard lock(busy_mutex);
                ++busy;
            }
            try {
                serve(s, *request, std::move(early));
            } catch (...) {
                // Only a failure to allocate lands here; the connection is given up.
                close(s);
            }
            std::lock_guard lock(busy_mutex);
            if (--busy == 0) idle.notify_all();
        };
        if (!pool.submit(std::move(job)))
            answer_now(s, 503, "Tamvo is busy. Try again in a moment.");
    }

    // Reads what an arriving connection sent; false once it is dealt with (handed on or closed).
    bool read_head(Arriving& a) {
        char buffer[READ_CHUNK];
        for (;;) {
            const long n = platform::receive(a.socket, buffer, sizeof buffer);
            if (n == platform::WOULD_BLOCK) return true;
            if (n <= 0) {
                close(a.socket);
                return false;
            }
            const size_t seen = a.bytes.size();
            a.bytes.append(buffer, static_cast<size_t>(n));
            // Only the new bytes (and three before them) can complete the blank line.
            const std::string_view tail =
                std::string_view(a.bytes).substr(seen >= 3 ? seen - 3 : 0);
            if (tail.find("\r\n\r\n") != std::string_view::npos ||
                tail.find("\n\n") != std::string_view::npos) {
                dispatch(a);
                return false;
            }
            if (a.bytes.size() > MAX_HEAD) {
                answer_now(a.socket, 431, "The request head is too large.");
                return false;
            }
        }
    }

    bool drain(Draining& d) {
        char buffer[READ_CHUNK];
        for (;;) {
            const long n = platform::receive(d.socket, buffer, sizeof buffer);
            if (n == platform::WOULD_BLOCK && d.dropped <= MAX_DRAIN) return true;
            if (n <= 0 || (d.dropped += static_cast<size_t>(n)) > MAX_DRAIN) {
                close(d.socket);
                return false;
            }
        }
    }

    void accept_all(double now) {
        for (int i = 0; i < 256; ++i) {
            const Socket s = platform::accept_connection(listener);
            if (s == platform::NO_SOCKET) return;
            if (++open > budgets.max_connections) {
                // The oldest head still on its way makes room; with none, the newcomer waits
                // its turn in no queue at all.
                if (arriving.empty()) {
                    close(s);
                    continue;
                }
                close(arriving.front().socket);
                arriving.erase(arriving.begin());
            }
            arriving.push_back({s, {}, now + budgets.head_seconds});
        }
    }

    void take_returned(double now) {
        wakeup.drain();
        std::lock_guard lock(returned_mutex);
        for (Socket s : returned) draining.push_back({s, now + DRAIN_SECONDS});
        returned.clear();
    }

    void reactor() {
        std::vector<platform::Watch> watches;
        while (!stopping) {
            watches.clear();
            watches.push_back({listener, true});
            watches.push_back({wakeup.socket(), true});
            double next = mono() + 1;
            for (const Arriving& a : arriving) {
                watches.push_back({a.socket, true});
                next = std::min(next, a.deadline);
            }
            for (const Draining& d : draining) {
                watches.push_back({d.socket, true});
                next = std::min(next, d.deadline);
            }
            platform::wait_sockets(watches, millis_until(next, mono(), 1));
            if (stopping) break;
            const double now = mono();

            // Draining connections first, then arriving ones; answers written on the way
            // (400, 408, 503) join the draining ones for the next round.
            const size_t arriving_count = arriving.size();
            std::vector<Draining> still_draining;
            still_draining.reserve(draining.size());
            for (size_t i = 0; i < draining.size(); ++i) {
                Draining& d = draining[i];
                if (watches[2 + arriving_count + i].ready && !drain(d)) continue;
                if (now >= d.deadline)
                    close(d.socket);
                else
                    still_draining.push_back(d);
            }
            draining.swap(still_draining);

            std::vector<Arriving> still_arriving;
            still_arriving.reserve(arriving_count);
            for (size_t i = 0; i < arriving_count; ++i) {
                Arriving& a = arriving[i];
                if (watches[2 + i].ready && !read_head(a)) continue;
                if (now >= a.deadline)
                    answer_now(a.socket, 408, "The request head did not arrive in time.");
                else
                    still_arriving.push_back(std::move(a));
            }
            arriving.swap(still_arriving);

            if (watches[1].ready) take_returned(now);
            if (watches[0].ready) accept_all(now);
        }
        {
            std::lock_guard lock(returned_mutex);
            reactor_gone = true;
            for (Socket s : returned) close(s);
            returned.clear();
        }
        for (const Arriving& a : arriving) close(a.socket);
        for (const Draining& d : draining) close(d.socket);
        arriving.clear();
        draining.clear();
    }

    void stop_pools() {
        for (WorkerPool* p : {&pc_quick, &pc_waiting, &phone_quick, &phone_waiting}) p->stop();
    }
};

HudServer::HudServer(Budgets budgets) : impl_(std::make_unique<Impl>()) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    budgets.pc_quick = std::max(budgets.pc_quick, cores);
    impl_->budgets = budgets;
    impl_->pc_quick.limit(budgets.pc_quick, budgets.queue);
    impl_->pc_waiting.limit(budgets.pc_waiting, budgets.queue);
    impl_->phone_quick.limit(budgets.phone_quick, budgets.queue);
    impl_->phone_waiting.limit(budgets.phone_waiting, budgets.queue);
}

HudServer::~HudServer() {
    stop();
    platform::close_socket(impl_->listener);
}

bool HudServer::bind(int port) {
    platform::raise_open_file_limit();
    const auto listening = platform::listen_loopback(port, LISTEN_QUEUE);
    if (!listening) return false;
    impl_->listener = listening->socket;
    impl_->port = listening->port;
    return true;
}

int HudServer::port() const {
    return impl_->port;
}

void HudServer::run() {
    if (impl_->listener != platform::NO_SOCKET) impl_->reactor();
}

void HudServer::start() {
    impl_->thread = std::thread([this] { run(); });
}

void HudServer::shutdown() {
    impl_->stopping = true;
    impl_->wakeup.signal();
}

int HudServer::serving() const {
    std::lock_guard lock(impl_->busy_mutex);
    return impl_->busy;
}

bool HudServer::wait_idle(double seconds) {
    std::unique_lock lock(impl_->busy_mutex);
    return impl_->idle.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return impl_->busy == 0; });
}

void HudServer::stop() {
    shutdown();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->stop_pools();
}

std::string hud_address() {
    return "http://localhost:" + std::to_string(PORT);
}

void init() {
    if (auto p = platform::env("DOVREL_PORT"); p && !p->empty()) PORT = std::stoi(*p);
    brain::init_core();
    brain::init_tools();
    tools::bind_pc_tools();
    browser::init();
    mind::init_mind();
    mind::bind_mind_tools();
    agents::init_agents();
    brain::init_conversation();
    tamvo_cloud::init_cloud();
    family::init_family();
    reports::init_reports();
    init_sessions();
    tunnel::init_tunnel();
    telegram::init_telegram();
    update::init_update(VERSION);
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
    // The phone reaches the HUD through the tunnel only behind a PIN.
    if (brain::has_pin() && platform::env("DOVREL_NO_TUNNEL").value_or("") != "1")
        tunnel::start_tunnel(PORT);
    mind::start();
    tamvo_cloud::start();
    update::start();

    if (platform::env("DOVREL_NO_BROWSER").value_or("") != "1")
        core::background().job("HUD window", open_hud, 1.0);
    std::jthread stopper([&hud] {
        platform::wait_stop_signal();
        hud.shutdown();
    });
    hud.run();

    // A stop request: no new connection is taken, background work stops, and the requests in
    // flight get a moment to answer. Every part saved its state when it changed it, so the
    // process ends at once.
    core::background().stop(0.4);
    agents::stop_agents(0.4);
    hud.wait_idle(0.4);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace server
