// A TCP relay in front of a test server, whose network can be made to go away.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tamvo_test {

// Listens on 127.0.0.1 and passes every connection through to the target port, until
// drop_new_connections: from then on its waiting queue is kept full and never taken from, so
// the kernel drops every new connection attempt unanswered, as a network that has gone away
// does; a client waits for its connect time-out instead of being refused at once. Connections
// already passed through go on. Every thread is stopped and joined when the relay goes.
class Relay {
  public:
    explicit Relay(int target_port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }
    void drop_new_connections();

  private:
    void accept_loop();
    void pass(int client);

    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> passes_;
    std::vector<int> queued_;  // the connections that keep the queue full
};

}  // namespace tamvo_test
