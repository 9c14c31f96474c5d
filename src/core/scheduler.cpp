#include "core/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "core/clock.h"
#include "core/text.h"

namespace core {
namespace {

// The running thread's stop token, for waits deep inside its work. A pointer to the thread's own
// token rather than a copy: a thread_local sharing the stop state crashes at thread exit with
// MinGW's threads (the copy is destroyed after the thread already counts as joined).
thread_local const std::stop_token* THIS_STOP = nullptr;

void report(const std::string& name, std::string_view what) noexcept {
    try {
        const std::string line =
            "[Tamvo] " + printable(name) + " failed: " + printable(what) + "\n";
        std::fputs(line.c_str(), stderr);
    } catch (...) {
        // Reporting never fails toward the loop it reports on.
    }
}

void run_reported(const std::string& name, const Task& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        report(name, e.what());
    } catch (...) {
        report(name, "unknown error");
    }
}

}  // namespace

Scheduler::Scheduler(size_t job_threads) : job_threads_(std::max<size_t>(job_threads, 1)) {
    // A thread that leaves a stop callback while the stopping thread runs it waits on the
    // library's waiter pool, made on first use. Made then, during exit, it would register its
    // destructor while the Windows C runtime holds its exit lock and this destructor joins that
    // thread: a deadlock. Made here, before any thread of ours runs, it is always there.
    std::atomic<int>().notify_all();
}

Scheduler::~Scheduler() {
    stop();
    std::vector<std::unique_ptr<Thread>> rest;
    {
        std::lock_guard lock(lock_);
        rest.swap(threads_);
    }
    rest.clear();  // joins what the stop could not
}

template <typename Fn>
void Scheduler::spawn(Role role, Fn&& fn) {
    auto owned = std::make_unique<Thread>();
    Thread& self = *owned;
    self.role = role;
    threads_.push_back(std::move(owned));
    try {
        // The thread reads self only under lock_, which the caller holds until it is set up.
        self.thread = std::jthread([this, &self, fn = std::forward<Fn>(fn)](std::stop_token stop) {
            THIS_STOP = &stop;
            fn(stop, self);
            THIS_STOP = nullptr;
            finish(self);
        });
    } catch (...) {
        threads_.pop_back();
        throw;
    }
}

void Scheduler::finish(Thread& self) {
    std::lock_guard lock(lock_);
    self.done = true;
    ended_.notify_all();
}

bool Scheduler::running(Role role) const {
    return std::ranges::any_of(threads_,
                               [role](const auto& t) { return t->role == role && !t->stopping; });
}

bool Scheduler::every(std::string name, double first, double period, Task turn) {
    std::lock_guard lock(lock_);
    if (!open_) return false;
    spawn(Role::loop, [name = std::move(name), first, period, turn = std::move(turn)](
                          const std::stop_token& stop, Thread&) {
        if (!wait_for(stop, first)) return;
        do run_reported(name, turn);
        while (wait_for(stop, period));
    });
    return true;
}

bool Scheduler::job(std::string name, Task body, double delay) {
    return schedule(Entry{std::move(name), std::move(body), true}, delay);
}

bool Scheduler::at(std::string name, double delay, Task body) {
    return schedule(Entry{std::move(name), std::move(body), false}, delay);
}

bool Scheduler::schedule(Entry entry, double delay) {
    double wait = std::min(scaled(delay), LONGEST_WAIT_S);
    if (!(wait > 0)) wait = 0;
    std::lock_guard lock(lock_);
    if (!open_) return false;
    if (entry.job && wait == 0) {
        enqueue(std::move(entry));
        return true;
    }
    if (!running(Role::timer))
        spawn(Role::timer,
              [this](const std::stop_token& stop, Thread& self) { serve_timer(stop, self); });
    const auto due =
        Clock::now() + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(wait));
    const bool sooner = timed_.empty() || due < timed_.begin()->first;
    timed_.emplace(due, std::move(entry));
    if (sooner) timer_changed_.notify_all();
    return true;
}

void Scheduler::enqueue(Entry&& entry) {
    size_t workers = 0, idle = 0;
    for (const auto& t : threads_)
        if (t->role == Role::job && !t->stopping) {
            ++workers;
            idle += t->idle ? 1 : 0;
        }
    // Every queued job (this one too) needs an idle thread, or a new one while the bound allows.
    if (idle <= jobs_.size() && workers < job_threads_) {
        try {
            spawn(Role::job,
                  [this](const std::stop_token& stop, Thread& self) { serve_jobs(stop, self); });
        } catch (...) {
            if (workers == 0) throw;  // nobody would ever take it
        }
    }
    jobs_.push_back(std::move(entry));
    jobs_ready_.notify_one();
}

void Scheduler::serve_jobs(std::stop_token stop, Thread& self) {
    std::unique_lock lock(lock_);
    while (true) {
        self.idle = true;
        stoppable_wait(jobs_ready_, lock, stop, [this] { return !jobs_.empty(); });
        self.idle = false;
        // A thread still ending a job after a stop must not take the next start's work.
        if (stop.stop_requested()) return;
        {
            Entry entry = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            run_reported(entry.name, entry.body);
        }  // the body's captures go before the lock is taken again
        lock.lock();
    }
}

void Scheduler::serve_timer(std::stop_token stop, Thread&) {
    std::unique_lock lock(lock_);
    while (!stop.stop_requested()) {
        if (timed_.empty()) {
            stoppable_wait(timer_changed_, lock, stop, [this] { return !timed_.empty(); });
            continue;
        }
        const Clock::time_point due = timed_.begin()->first;
        if (Clock::now() < due) {
            // Wakes for a sooner entry or a stop; otherwise at the time.
            stoppable_wait_until(timer_changed_, lock, stop, due, [this, due] {
                return timed_.empty() || timed_.begin()->first < due;
            });
            continue;
        }
        auto node = timed_.extract(timed_.begin());
        Entry& entry = node.mapped();
        if (entry.job) {
            try {
                enqueue(std::move(entry));
            } catch (const std::exception& e) {
                report(entry.name, e.what());
            }
            continue;
        }
        lock.unlock();
        run_reported(entry.name, entry.body);
        node = {};
        lock.lock();
    }
}

bool Scheduler::stop(double within) {
    std::lock_guard one_stop(stopping_);
    std::deque<Entry> jobs;
    std::multimap<Clock::time_point, Entry> timed;
    std::vector<Thread*> stopping;
    {
        std::lock_guard lock(lock_);
        open_ = false;
        jobs.swap(jobs_);
        timed.swap(timed_);
        for (const auto& t : threads_) {
            t->stopping = true;
            stopping.push_back(t.get());
        }
    }
    // Only a stop removes threads, and this is the only stop running: the pointers hold.
    for (Thread* t : stopping) t->thread.request_stop();
    // Dropped work goes outside the lock: its captures may take locks of their own.
    jobs.clear();
    timed.clear();

    std::vector<std::unique_ptr<Thread>> ended;
    bool all = false;
    {
        std::unique_lock lock(lock_);
        all = ended_.wait_for(lock, std::chrono::duration<double>(std::max(within, 0.0)), [this] {
            return std::ranges::all_of(threads_,
                                       [](const auto& t) { return !t->stopping || t->done; });
        });
        for (auto it = threads_.begin(); it != threads_.end();) {
            if ((*it)->stopping && (*it)->done) {
                ended.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    ended.clear();  // their functions have returned: the joins are immediate
    return all;
}

void Scheduler::start() {
    std::lock_guard lock(lock_);
    open_ = true;
}

size_t Scheduler::threads() const {
    std::lock_guard lock(lock_);
    return threads_.size();
}

Scheduler& background() {
    // Made on first use, so it ends (and joins its threads) before the module state that its
    // bodies use.
    static Scheduler scheduler;
    return scheduler;
}

std::stop_token this_thread_stop() {
    return THIS_STOP ? *THIS_STOP : std::stop_token{};
}

}  // namespace core
