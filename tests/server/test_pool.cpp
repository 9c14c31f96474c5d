// Who gets a worker when: slow clients, long answers and the phone path against the PC's own
// HUD, over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brain/config.h"
#include "core/json.h"
#include "hud_fixture.h"
#ifndef _WIN32
#include <unistd.h>

#include "child.h"
#endif

namespace {

using tamvo_test::Connection;
using tamvo_test::Reply;

int threads_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

class Pool : public tamvo_test::HudTest {
  protected:
    explicit Pool(server::Budgets budgets) : HudTest(budgets) {}

    std::string host() const { return "Host: localhost:" + std::to_string(hud_.port()) + "\r\n"; }

    // A request whose body never comes: it holds a worker of its route's kind until the
    // connection closes.
    Connection stalled_post(const std::string& path, const std::string& extra = "") {
        Connection c(hud_.port());
        c.write("POST " + path + " HTTP/1.1\r\n" + host() + extra +
                "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
        return c;
    }

    void wait_serving(int n) {
        for (int i = 0; i < 500 && hud_.serving() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(hud_.serving(), n);
    }

    static std::string phone_marks() {
        return "Cf-Ray: 8e1f2a3b4c5d6e7f-BOM\r\nCf-Connecting-Ip: 203.0.113.7\r\n";
    }
};

class LongAnswers : public Pool {
  protected:
    LongAnswers() : Pool(server::Budgets{.pc_waiting = 2, .queue = 1}) {}
};

TEST_F(LongAnswers, NeverDelayAPollAndTheirCapHolds) {
    std::deque<Connection> held;
    held.push_back(stalled_post("/api/stt"));
    held.push_back(stalled_post("/api/stt"));
    wait_serving(2);
    // The third waits its turn in the queue, the fourth finds the queue full.
    held.push_back(stalled_post("/api/stt"));
    Connection refused = stalled_post("/api/stt");
    const std::string busy = refused.read_all(5);
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
    EXPECT_NE(busy.find("Tamvo is busy"), std::string::npos);

    // Meanwhile the HUD's polls are answered as always.
    for (int i = 0; i < 20; ++i) {
        const Reply r = get("/api/live?since=0");
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // A held request that ends frees its worker for the one queued.
    held.pop_front();
    wait_serving(2);
    EXPECT_EQ(held.back().read_all(0.05), "");  // still served, not refused
}

class PhoneFlood : public Pool {
  protected:
    PhoneFlood() : Pool(server::Budgets{.phone_quick = 1, .phone_waiting = 1, .queue = 2}) {}
};

TEST_F(PhoneFlood, CannotTakeThePcsWorkers) {
    const httplib::Headers session = phone_with_session();
    const std::string cookie = "Cookie: " + session.find("Cookie")->second + "\r\n";
    // Every question through the tunnel stalls inside its body; the phone's budget runs out.
    std::vector<Connection> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(stalled_post("/api/ask", phone_marks() + cookie));
    int refused = 0;
    for (Connection& c : flood)
        if (c.read_all(1).starts_with("HTTP/1.1 503")) ++refused;
    EXPECT_GE(refused, 16);

    // The PC's quick and waiting routes are untouched.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(get("/api/state").status, 200);
        EXPECT_EQ(post("/api/rt/roman", core::Json{{"text", "ok"}}).status, 200);
    }
}

class SlowHeads : public Pool {
  protected:
    SlowHeads() : Pool(server::Budgets{.max_connections = 100, .head_seconds = 0.5}) {}
};

// Slow heads on the phone path (the tunnel's marks came first).
TEST_F(SlowHeads, NeverReachAWorkerAndAreEndedOnTime) {
    if (tamvo_test::under_wine()) GTEST_SKIP() << "wine cannot name the owners of 300 connections";
    const int threads_before = threads_now();
    std::vector<Connection> slow;
    for (int i = 0; i < 300; ++i) {
        slow.emplace_back(hud_.port());
        slow.back().write("GET /api/state HTTP/1.1\r\n" + phone_marks() + host().substr(0, 7));
    }
    // The PC's HUD is answered all along, never "busy".
    for (int i = 0; i < 20; ++i) {
        const Reply r = get("/api/state");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    EXPECT_LE(threads_now() - threads_before, 10);

    // The oldest ones made room for the newer; the newest are told they took too long.
    EXPECT_EQ(slow.front().read_all(2), "");
    const std::string late = slow.back().read_all(5);
    EXPECT_TRUE(late.starts_with("HTTP/1.1 408")) << late;
}

TEST_F(SlowHeads, ATricklingHeadIsEndedByItsDeadlineNotByItsSilence) {
    Connection c(hud_.port());
    const std::string head = "GET /api/state HTTP/1.1\r\n" + host() + "X-Slow: ";
    std::string answer;
    // A byte every 50 ms is never silent, yet the whole head is late.
    for (size_t i = 0; i < 200 && answer.empty(); ++i) {
        c.write(i < head.size() ? head.substr(i, 1) : "a");
        answer = c.read_all(0.05);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
}

#ifndef _WIN32
// Another user of the PC runs bench/hostile_clients.py against the HUD port.
tamvo_test::Child as_nobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"runuser", "-u",      "nobody",
                                     "--",      "python3", TAMVO_HOSTILE_CLIENTS};
    argv.insert(argv.end(), args.begin(), args.end());
    return tamvo_test::Child(argv, {});
}

class SlowBodies : public Pool {
  protected:
    SlowBodies() : Pool(server::Budgets{.head_seconds = 1}) {}
};

// Logins whose bodies never come, 300 at once: they hold no worker of the phone's, and none of
// them is taken for a guess.
TEST_F(SlowBodies, HoldNoWorkerAndGuessNoPin) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    const httplib::Headers phone = phone_with_session();
    const double misses = brain::CFG.num("pin_misses", 0);
    tamvo_test::Child attack = as_nobody({"slow-bodies", std::to_string(hud_.port()), "300", "3"});
    ASSERT_TRUE(attack.wait_for_output("ready", 20)) << attack.output();
    for (int i = 0; i < 10; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const Reply r = post("/api/ask", core::Json{{"text", "namaste"}}, phone);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_LT(took.count(), 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(attack.wait_exit(30), 0) << attack.output();
    EXPECT_EQ(brain::CFG.num("pin_misses", 0), misses);
    // Refused at once for their size, or late; never a wrong PIN, never busy.
    const std::string out = attack.output();
    EXPECT_NE(out.find("413:"), std::string::npos) << out;
    EXPECT_NE(out.find("408:"), std::string::npos) << out;
    for (const char* never : {"403:", "503:", "200:", "429:"})
        EXPECT_EQ(out.find(never), std::string::npos) << out;
}

class IdleFlood : public Pool {
  protected:
    IdleFlood() : Pool(server::Budgets{.max_connections = 100, .head_seconds = 2}) {}
};

// More idle connections from another user than the server keeps: they make room among
// themselves, and this user's own head, on its way in two parts, is never the one evicted.
TEST_F(IdleFlood, NeverEvictsThisUsersSlowHead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    tamvo_test::Child flood = as_nobody({"idle-flood", std::to_string(hud_.port()), "110", "30"});
    ASSERT_TRUE(flood.wait_for_output("ready", 20)) << flood.output();
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        Connection c(hud_.port());
        c.write("GET /api/state HTTP/1.1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.write(host() + "\r\n");
        if (c.read_all(5).starts_with("HTTP/1.1 200")) ++answered;
    }
    EXPECT_EQ(answered, 10);
    EXPECT_EQ(get("/api/state").status, 200);
}
#endif

}  // namespace
