#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Every test runs its delays at a thousandth of their length and puts the clock back after.
class Scheduler : public ::testing::Test {
  protected:
    void SetUp() override { core::set_time_scale(0.001); }
    void TearDown() override { core::set_time_scale(1); }

    // Polls (in real time) until the condition holds or five seconds pass.
    template <typename Pred>
    static bool eventually(Pred pred) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// A list that several threads append to.
template <typename T>
class Shared {
  public:
    void add(T v) {
        std::lock_guard lock(lock_);
        items_.push_back(std::move(v));
    }
    std::vector<T> items() const {
        std::lock_guard lock(lock_);
        return items_;
    }
    size_t size() const {
        std::lock_guard lock(lock_);
        return items_.size();
    }

  private:
    mutable std::mutex lock_;
    std::vector<T> items_;
};

// A gate that bodies wait at, ignoring every stop, until the test opens it.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void open() {
        std::lock_guard lock(lock_);
        open_ = true;
        changed_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(lock_);
        return waiting_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

TEST_F(Scheduler, LoopRunsAtItsScaledPeriod) {
    core::Scheduler s;
    Shared<Clock::time_point> turns;
    const auto started = Clock::now();
    // 30 s first, 10 s apart: 30 ms and 10 ms here.
    ASSERT_TRUE(s.every("ticker", 30, 10, [&] { turns.add(Clock::now()); }));
    ASSERT_TRUE(eventually([&] { return turns.size() >= 5; }));
    EXPECT_TRUE(s.stop());
    const auto at = turns.items();
    EXPECT_GE(Ms(at[0] - started).count(), 30);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(Ms(at[i] - at[i - 1]).count(), 10) << i;
    EXPECT_EQ(s.threads(), 0u);
}

TEST_F(Scheduler, StopEndsEveryWaitAtOnce) {
    core::set_time_scale(1);  // real hours: only a stop can end these waits
    core::Scheduler s;
    std::atomic<int> turns = 0;
    std::atomic<bool> napping = false;
    std::atomic<int> slept = -1;
    ASSERT_TRUE(s.every("hourly", 0, 3600, [&] { ++turns; }));
    ASSERT_TRUE(s.every("late", 3600, 3600, [&] { ++turns; }));
    ASSERT_TRUE(s.job("napper", [&] {
        napping = true;
        slept = core::sleep_for(3600) ? 1 : 0;
    }));
    ASSERT_TRUE(s.job(
        "later", [&] { ++turns; }, 3600));
    ASSERT_TRUE(s.at("reminder", 3600, [&] { ++turns; }));
    ASSERT_TRUE(eventually([&] { return turns == 1 && napping; }));
    EXPECT_EQ(s.threads(), 4u);  // two loops, a job thread, the timer

    const auto asked = Clock::now();
    EXPECT_TRUE(s.stop(30));
    // Far below any of the hour-long waits: the stop woke them.
    EXPECT_LT(Ms(Clock::now() - asked).count(), 10'000);
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(slept, 0);  // the pause reported that it ended early
    EXPECT_EQ(s.threads(), 0u);
}

// An HTTP server whose one route answers only when the test lets it; stopped and joined on
// every exit path.
class HangingServer {
  public:
    HangingServer() {
        server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            answer_.wait();
            res.set_content("late", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HangingServer() {
        answer_.open();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hang"; }
    int waiting() const { return answer_.waiting(); }

  private:
    Gate answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(Scheduler, StopGivesUpAnHttpCallInFlight) {
    core::set_time_scale(1);
    HangingServer server;
    std::string failure;
    core::Scheduler s;
    s.job("fetch", [&] {
        try {
            core::HttpRequest request;
            request.url = server.url();
            request.timeout = 3600;
            core::fetch(request);
        } catch (const core::TransportError& e) {
            failure = e.what();
        }
    });
    ASSERT_TRUE(eventually([&] { return server.waiting() == 1; }));
    EXPECT_TRUE(s.stop(10));  // libcurl looks at the stop about once a second
    EXPECT_TRUE(failure.ends_with("given up: Tamvo is stopping")) << failure;
}

TEST_F(Scheduler, FailuresAreReportedOnceEachAndTheLoopGoesOn) {
    core::Scheduler s;
    std::atomic<int> turns = 0;
    std::atomic<bool> entry_ran = false, job_ran = false;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.every("flaky\nloop", 0, 1, [&] {
        const int turn = ++turns;
        if (turn == 1) throw std::runtime_error("disk full\x1b[2J");
        if (turn == 2) throw 42;
    }));
    ASSERT_TRUE(s.job("broken job", [&] {
        job_ran = true;
        throw core::TransportError("no route", core::TransportError::Kind::connect);
    }));
    ASSERT_TRUE(s.at("broken entry", 1, [] { throw std::logic_error("bad entry"); }));
    ASSERT_TRUE(s.at("after it", 2, [&] { entry_ran = true; }));
    // Each report is made on the thread that ran the body, before that body's next step; the
    // stop joins the job thread after its report.
    ASSERT_TRUE(eventually([&] { return turns >= 5 && entry_ran && job_ran; }));
    EXPECT_TRUE(s.stop());
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> lines = core::split(err, "\n");
    std::erase(lines, "");
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[Tamvo] broken entry failed: bad entry",
                         "[Tamvo] broken job failed: no route",
                         "[Tamvo] flaky\\nloop failed: disk full\\x1B[2J",
                         "[Tamvo] flaky\\nloop failed: unknown error",
                     }));
}

TEST_F(Scheduler, TimedEntriesFireInOrderAtTheirTimesOnOneThread) {
    core::Scheduler s;
    struct Fired {
        int id;
        Clock::time_point at;
    };
    Shared<Fired> fired;
    constexpr int ENTRIES = 600;
    const auto seconds_of = [](int id) { return (id * 37) % 60; };
    // Bounds of the due time the scheduler sets for each entry.
    std::vector<Clock::time_point> earliest(ENTRIES), latest(ENTRIES);
    const auto start = Clock::now();
    for (int i = 0; i < ENTRIES; ++i) {
        // 0 to 59 s, out of order and many alike: 0 to 59 ms here.
        const auto delay = std::chrono::milliseconds(seconds_of(i));
        earliest[i] = Clock::now() + delay;
        ASSERT_TRUE(s.at("reminder", seconds_of(i), [&fired, i] { fired.add({i, Clock::now()}); }));
        latest[i] = Clock::now() + delay;
    }
    EXPECT_EQ(s.threads(), 1u);  // the timer alone, however many entries wait
    ASSERT_TRUE(eventually([&] { return fired.size() == ENTRIES; }));
    EXPECT_EQ(s.threads(), 1u);
    const auto all = fired.items();
    for (size_t k = 0; k < all.size(); ++k) {
        EXPECT_GE(all[k].at, earliest[all[k].id]) << all[k].id;  // never early
        if (k == 0) continue;
        const int a = all[k - 1].id, b = all[k].id;
        // In due order: b cannot have been due before a was...
        EXPECT_LE(earliest[a], latest[b]) << a << " then " << b;
        // ...and entries of the same delay in the order they were made.
        if (seconds_of(a) == seconds_of(b)) {
            EXPECT_LT(a, b);
        }
    }
    EXPECT_GE(Ms(all.back().at - start).count(), 59);
}

TEST_F(Scheduler, JobsShareABoundedSetOfThreads) {
    core::Scheduler s(2);
    Gate gate;
    std::atomic<int> running = 0, most = 0, finished = 0;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(s.job("question", [&] {
            const int now = ++running;
            for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
            }
            gate.wait();
            --running;
            ++finished;
        }));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
    EXPECT_EQ(s.threads(), 2u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return finished == 6; }));
    EXPECT_EQ(most, 2);
    EXPECT_EQ(s.threads(), 2u);

    // A delayed job spends its delay as an entry, not on a job thread of its own.
    std::atomic<bool> late = false;
    ASSERT_TRUE(s.job(
        "language sync", [&] { late = true; }, 8));
    EXPECT_EQ(s.threads(), 3u);  // the timer joined the two job threads
    ASSERT_TRUE(eventually([&] { return late.load(); }));
    EXPECT_EQ(s.threads(), 3u);
}

TEST_F(Scheduler, StopDropsWaitingWorkAndJoinsABodyThatEndsLate) {
    core::Scheduler s(1);
    Gate gate;
    auto held = std::make_shared<int>(0);
    std::atomic<int> ran = 0;
    ASSERT_TRUE(s.job("stuck", [&] {
        gate.wait();
        ++ran;
    }));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    ASSERT_TRUE(s.job("queued", [&ran, held] { ++ran; }));
    ASSERT_TRUE(s.at("pending", 3600, [&ran, held] { ++ran; }));
    EXPECT_EQ(held.use_count(), 3);

    EXPECT_FALSE(s.stop(0.5));       // the stuck body ignores the stop
    EXPECT_EQ(held.use_count(), 1);  // the dropped work let go of what it held
    EXPECT_EQ(s.threads(), 1u);
    EXPECT_FALSE(s.job("refused", [&] { ++ran; }));
    EXPECT_FALSE(s.at("refused", 0, [&] { ++ran; }));
    EXPECT_FALSE(s.every("refused", 0, 1, [&] { ++ran; }));

    gate.open();
    EXPECT_TRUE(s.stop());
    EXPECT_EQ(s.threads(), 0u);
    EXPECT_EQ(ran, 1);
}

TEST_F(Scheduler, StartsAgainAfterAStop) {
    core::Scheduler s(1);
    Gate gate;
    std::atomic<int> old_turns = 0, jobs = 0, turns = 0;
    ASSERT_TRUE(s.every("old", 0, 1, [&] { ++old_turns; }));
    ASSERT_TRUE(s.job("stuck", [&] { gate.wait(); }));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1 && old_turns > 0; }));
    EXPECT_FALSE(s.stop(0.5));
    const int stopped_at = old_turns;

    s.start();
    // The thread still ending its old job is not counted on: a new one takes the new job.
    ASSERT_TRUE(s.job("fresh", [&] { ++jobs; }));
    ASSERT_TRUE(s.every("new", 0, 1, [&] { ++turns; }));
    ASSERT_TRUE(s.at("reminder", 1, [&] { ++jobs; }));
    ASSERT_TRUE(eventually([&] { return jobs == 2 && turns >= 3; }));
    EXPECT_EQ(old_turns, stopped_at);  // the stopped loop never ran again
    EXPECT_EQ(s.threads(), 4u);        // the stuck one, a job thread, the loop, the timer
    gate.open();
    EXPECT_TRUE(s.stop());
    EXPECT_EQ(s.threads(), 0u);
}

TEST_F(Scheduler, TheProcessSchedulerStopsAndStartsAgain) {
    core::Scheduler& s = core::background();
    std::atomic<int> turns = 0;
    ASSERT_TRUE(s.every("job poll", 0, 4, [&] { ++turns; }));
    ASSERT_TRUE(eventually([&] { return turns >= 2; }));
    EXPECT_TRUE(s.stop());
    s.start();
    std::atomic<bool> ran = false;
    ASSERT_TRUE(s.job("gateway sync", [&] { ran = true; }));
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_TRUE(s.stop());
    s.start();
}

TEST_F(Scheduler, WaitForEndsOnStopAndReportsIt) {
    core::set_time_scale(1);
    std::stop_source source;
    std::atomic<int> result = -1;
    std::thread waiter([&, token = source.get_token()] { result = core::wait_for(token, 3600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(core::wait_for(source.get_token(), 1));  // already stopped: no wait at all

    core::set_time_scale(0.001);
    EXPECT_TRUE(core::wait_for(std::stop_source().get_token(), 5));
    EXPECT_TRUE(core::sleep_for(5));  // outside the scheduler: a plain, full wait
}

}  // namespace
