#include "server/server.h"

#include <algorithm>
#include <atomic>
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
#include "brain/profile.h"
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
// The pace a body read by a worker must keep after its grace (Budgets).
constexpr double BODY_RATE = 16 * 1024;
// The routes open to anyone take a PIN or nothing: a body above this is refused unread, one
// below it is read whole by the reactor before a worker is taken.
constexpr long long OPEN_BODY_MAX = 4096;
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

// The tunnel's edge marks every request it forwards; bytes is the head as far as it came.
bool tunnel_marked(std::string_view bytes) {
    const std::string lower = core::lower_ascii(bytes);
    return lower.find("\ncf-ray:") != std::string::npos ||
           lower.find("\ncf-connecting-ip:") != std::string::npos;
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
    SocketBody(Socket s, std::string early, const Head& head, const Budgets& budgets)
        : socket_(s),
          early_(std::move(early)),
          // An HTTP/1.0 client knows no interim answer and sends its body unasked.
          continue_(!head.http10 && core::lower_ascii(head.header("Expect")) == "100-continue"),
          declared_(head.content_length().value_or(0)),
          silence_(budgets.body_silence) {
        deadline_ = mono() + budgets.body_grace + static_cast<double>(declared_) / BODY_RATE;
    }

    size_t read(char* buffer, size_t size) override {
        // Never past the declared end: what follows is no part of this body.
        size = static_cast<size_t>(std::min<long long>(static_cast<long long>(size), unread()));
        if (size == 0) return 0;
        const size_t n = next(buffer, size);
        taken_ += static_cast<long long>(n);
        return n;
    }

    int stopped_status() const override { return stalled_ ? 408 : 400; }

    // Declared bytes the route left unread.
    long long unread() const { return declared_ - taken_; }

  private:
    size_t next(char* buffer, size_t size) {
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
            if (!wait_for(socket_, false, std::min(deadline_, mono() + silence_))) {
                stalled_ = true;
                return 0;
            }
        }
    }

    Socket socket_;
    std::string early_;
    size_t early_at_ = 0;
    bool continue_;
    long long declared_;
    long long taken_ = 0;
    double silence_;
    double deadline_;
    bool stalled_ = false;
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
    // A connection whose head (or the small body of an open route) is still on its way.
    struct Arriving {
        Socket socket;
        bool mine;  // the peer socket is this OS user's
        std::string bytes;
        double deadline;
        size_t need = 0;  // with the body: the bytes of head and body together
        // The tunnel's marks came with the fields: the phone's, though its socket is ours.
        bool marked = false;

        bool kept() const { return mine && !marked; }
    };
    // An answered connection whose client may still be sending.
    struct Draining {
        Socket socket;
        bool kept;  // this PC user's own: never evicted
        double deadline;
        size_t dropped = 0;
    };
    struct Returned {
        Socket socket;
        bool kept;
    };

    Budgets budgets;
    std::vector<Socket> listeners;  // 127.0.0.1, then [::1]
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
    std::vector<Returned> returned;
    bool reactor_gone = false;

    std::vector<Arriving> arriving;
    std::vector<Draining> draining;

    void close(Socket s) {
        platform::close_socket(s);
        --open;
    }

    void answer_now(Socket s, bool kept, int status, std::string_view text) {
        const std::string bytes = error_answer(status, text);
        // A small answer fits the socket's buffer: this never waits.
        platform::transmit(s, bytes.data(), bytes.size());
        platform::shutdown_sending(s);
        draining.push_back({s, kept, mono() + DRAIN_SECONDS});
    }

    // Answered: the socket closes at once when nothing more is coming, else after draining
    // (closing on unread bytes resets the connection, and the answer may be lost with it).
    void finish(Socket s, bool kept, bool body_left) {
        platform::shutdown_sending(s);
        char probe[512];
        if (!body_left) {
            const long n = platform::receive(s, probe, sizeof probe);
            if (n == 0 || n == platform::WOULD_BLOCK || n == platform::FAILED) return close(s);
        }
        {
            std::lock_guard lock(returned_mutex);
            if (!reactor_gone) {
                returned.push_back({s, kept});
                wakeup.signal();
                return;
            }
        }
        close(s);
    }

    void serve(Socket s, Request& request, std::string early) {
        SocketBody body(s, std::move(early), request.head, budgets);
        if (request.head.method == "POST") request.body = &body;
        Answer answer;
        Hud h(request, answer);
        handle(h);
        std::string bytes = render(answer);
        if (request.head.method == "HEAD") bytes.resize(bytes.size() - answer.body.size());
        const bool sent = send_all(s, bytes, mono() + WRITE_SECONDS);
        if (!sent) return close(s);
        // A chunked body has no declared length, and may still be on its way.
        finish(s, request.peer_is_user,
               body.unread() > 0 || request.head.has_header("Transfer-Encoding"));
    }

    void dispatch(Arriving& a) {
        ParsedHead parsed = parse_head(a.bytes);
        if (parsed.result == ParsedHead::Result::too_large)
            return answer_now(a.socket, a.kept(), 431, "The request head is too large.");
        if (parsed.result != ParsedHead::Result::complete)
            return answer_now(a.socket, a.kept(), 400, parsed.error);

        const Head& parsed_head = parsed.head;
        const Route* route = find_route(parsed_head.method, parsed_head.path);
        // A route open to anyone would let anyone hold a worker with a body that never comes:
        // its small body is read here first, under the head's deadline.
        if (route && route->gate.level == Level::open && parsed_head.method == "POST" &&
            !parsed_head.has_header("Transfer-Encoding")) {
            const long long length = parsed_head.content_length().value_or(0);
            if (length > OPEN_BODY_MAX)
                return answer_now(a.socket, a.kept(), 413, "The request body is too large.");
            const size_t need = parsed.size + static_cast<size_t>(length);
            if (a.bytes.size() < need) {
                a.need = need;
                return;
            }
        }
        a.need = 0;

        auto request = std::make_shared<Request>();
        request->head = std::move(parsed.head);
        request->port = port;
        const Head& head = request->head;
        const bool tunnel = head.has_header("Cf-Ray") || head.has_header("Cf-Connecting-Ip");
        request->peer_is_user = !tunnel && a.mine;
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
            answer_now(s, request->peer_is_user, 503, "Tamvo is busy. Try again in a moment.");
    }

    // Reads what an arriving connection sent; false once it is dealt with (handed on, answered
    // or closed).
    bool read_head(Arriving& a) {
        char buffer[READ_CHUNK];
        for (;;) {
            const long n = platform::receive(a.socket, buffer, sizeof buffer);
            if (n == platform::WOULD_BLOCK) return true;
            if (n <= 0) {
                // The client may have closed its sending side only and still read.
                if (a.need > 0 && n == 0) {
                    answer_now(a.socket, a.kept(), 400,
                               "The request body ended before its Content-Length.");
                } else {
                    close(a.socket);
                }
                return false;
            }
            const size_t seen = a.bytes.size();
            a.bytes.append(buffer, static_cast<size_t>(n));
            if (a.mine && !a.marked)
                a.marked =
                    tunnel_marked(std::string_view(a.bytes).substr(seen >= 20 ? seen - 20 : 0));
            if (a.need > 0) {
                if (a.bytes.size() < a.need) continue;
                dispatch(a);
                if (a.need == 0) return false;
                continue;
            }
            // Only the new bytes (and two before them) can complete the blank line.
            if (ends_head(std::string_view(a.bytes).substr(seen >= 2 ? seen - 2 : 0))) {
                dispatch(a);
                if (a.need == 0) return false;
                continue;
            }
            if (a.bytes.size() > MAX_HEAD) {
                answer_now(a.socket, a.kept(), 431, "The request head is too large.");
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

    // Makes room for one more connection: the oldest one of another user still sending its
    // head, else the oldest of theirs being drained, else the oldest head on its way through
    // the tunnel. False when every connection in the way is this PC user's own or in service.
    bool make_room() {
        const auto evict = [this](auto& list, auto which) {
            const auto it = std::find_if(list.begin(), list.end(), which);
            if (it == list.end()) return false;
            close(it->socket);
            list.erase(it);
            return true;
        };
        return evict(arriving, [](const Arriving& a) { return !a.mine; }) ||
               evict(draining, [](const Draining& d) { return !d.kept; }) ||
               evict(arriving, [](const Arriving& a) { return !a.kept(); });
    }

    void accept_all(Socket listener, double now) {
        for (int i = 0; i < 256; ++i) {
            const Socket s = platform::accept_connection(listener);
            if (s == platform::NO_SOCKET) return;
            // Whose it is decides what may be evicted for it, and later its budget.
            const bool mine = platform::peer_is_this_user(s);
            // With no room to be made, another user's newcomer waits its turn in no queue at
            // all; this user's own is taken beyond the limit, which only others can fill.
            if (++open > budgets.max_connections && !make_room() && !mine) {
                close(s);
                continue;
            }
            arriving.push_back({s, mine, {}, now + budgets.head_seconds});
        }
    }

    void take_returned(double now) {
        wakeup.drain();
        std::lock_guard lock(returned_mutex);
        for (const Returned& r : returned)
            draining.push_back({r.socket, r.kept, now + DRAIN_SECONDS});
        returned.clear();
    }

    void reactor() {
        std::vector<platform::Watch> watches;
        while (!stopping) {
            watches.clear();
            for (const Socket l : listeners) watches.push_back({l, true});
            watches.push_back({wakeup.socket(), true});
            const size_t first_arriving = watches.size();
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
                if (watches[first_arriving + arriving_count + i].ready && !drain(d)) continue;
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
                if (watches[first_arriving + i].ready && !read_head(a)) continue;
                if (now >= a.deadline)
                    answer_now(a.socket, a.kept(), 408,
                               a.need > 0 ? "The request body did not arrive in time."
                                          : "The request head did not arrive in time.");
                else
                    still_arriving.push_back(std::move(a));
            }
            arriving.swap(still_arriving);

            if (watches[listeners.size()].ready) take_returned(now);
            for (size_t i = 0; i < listeners.size(); ++i)
                if (watches[i].ready) accept_all(listeners[i], now);
        }
        {
            std::lock_guard lock(returned_mutex);
            reactor_gone = true;
            for (const Returned& r : returned) close(r.socket);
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
    for (const Socket l : impl_->listeners) platform::close_socket(l);
}

bool HudServer::bind(int port) {
    platform::raise_open_file_limit();
    const auto listening = platform::listen_loopback(port, LISTEN_QUEUE);
    if (!listening) return false;
    impl_->listeners = listening->sockets;
    impl_->port = listening->port;
    return true;
}

int HudServer::port() const {
    return impl_->port;
}

void HudServer::run() {
    if (!impl_->listeners.empty()) impl_->reactor();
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
    return "http://127.0.0.1:" + std::to_string(PORT);
}

std::string port_of_other_user(int port) {
    return "[Tamvo] Port " + std::to_string(port) +
           " is held by a program of another user of this PC. Tamvo will not open it; set "
           "DOVREL_PORT to another port.\n";
}

void init() {
    if (auto p = platform::env("DOVREL_PORT"); p && !p->empty()) PORT = std::stoi(*p);
    brain::init_core();
    brain::init_tools();
    tools::bind_pc_tools();
    browser::init();
    // His web logins (WhatsApp's too) are the signed-in account's: the browser follows the
    // profile, closed and started again on the new one. A profile folder given from outside is
    // every account's.
    brain::on_profile_change([](const std::filesystem::path& folder) {
        if (platform::env("DOVREL_CHROME_PROFILE").value_or("").empty())
            browser::use_profile(folder / "chrome");
    });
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
        // Taken on [::1] alone is taken all the same: a browser may go there for the HUD.
        if (platform::port_holder(PORT) == platform::PortHolder::other_user)
            std::fputs(port_of_other_user(PORT).c_str(), stderr);
        else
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
