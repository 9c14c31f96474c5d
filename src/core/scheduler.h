// Background work has one owner: every periodic loop, one-shot job and timed entry (a reminder,
// the quit) runs under a scheduler, so one stop ends all of it and tests run it fast (every
// delay goes through the clock's time scale) and stop it. A failing body is reported on the
// console as "[Tamvo] <name> failed: <what>" and never ends its loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace core {

using Task = std::function<void()>;

class Scheduler {
  public:
    // Jobs that may run at once; more wait in the queue.
    static constexpr size_t JOB_THREADS = 8;

    explicit Scheduler(size_t job_threads = JOB_THREADS);
    // Stops, then joins every thread however long its body still takes.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // A loop on a thread of its own: the first turn after `first` seconds, then a pause of
    // `period` seconds after each turn, until stopped. False when the scheduler is stopped.
    bool every(std::string name, double first, double period, Task turn);
    // A one-shot job on the job threads (started on demand, at most job_threads), after `delay`
    // seconds spent as a timed entry rather than on a thread. False when stopped.
    bool job(std::string name, Task body, double delay = 0);
    // A timed entry: a short body that the one timer thread runs at its time; entries due at the
    // same time run in the order they were made. Long work belongs in a job. False when stopped.
    bool at(std::string name, double delay, Task body);

    // Asks every thread to stop (waits end at once), drops queued jobs and pending entries, and
    // joins the threads that end within `within` real seconds. Until start() it takes no new
    // work. False when a body is still running; its thread stays owned and the next stop or the
    // destructor joins it.
    bool stop(double within = 1.0);
    // Takes work again after a stop.
    void start();

    // Threads owned now: loops, job threads, the timer and any still ending after a stop.
    size_t threads() const;

  private:
    using Clock = std::chrono::steady_clock;
    enum class Role { loop, job, timer };
    struct Thread {
        Role role = Role::loop;
        std::jthread thread;
        bool idle = false;      // a job thread waiting for work
        bool stopping = false;  // asked to stop: no longer counts as the timer or a job thread
        bool done = false;      // its function has returned
    };
    struct Entry {
        std::string name;
        Task body;
        bool job = false;  // handed to the job threads when due, not run by the timer
    };

    bool schedule(Entry entry, double delay);
    // Adds a thread running fn(stop_token, Thread&); under lock_.
    template <typename Fn>
    void spawn(Role role, Fn&& fn);
    // Queues a job and makes sure a job thread will take it; under lock_.
    void enqueue(Entry&& entry);
    void serve_jobs(std::stop_token stop, Thread& self);
    void serve_timer(std::stop_token stop, Thread& self);
    void finish(Thread& self);
    bool running(Role role) const;

    const size_t job_threads_;
    std::mutex stopping_;  // one stop at a time
    mutable std::mutex lock_;
    std::condition_variable ended_;
    std::condition_variable_any jobs_ready_;
    std::condition_variable_any timer_changed_;
    bool open_ = true;
    std::vector<std::unique_ptr<Thread>> threads_;
    std::deque<Entry> jobs_;
    std::multimap<Clock::time_point, Entry> timed_;
};

// The process's scheduler. Its stop is the orderly end of all background work.
Scheduler& background();

// The stop token of the scheduler thread running this code; an empty token elsewhere.
std::stop_token this_thread_stop();

// Longer waits and delays are cut to this (about 30 years): the steady clock counts little more.
constexpr double LONGEST_WAIT_S = 1e9;

}  // namespace core
