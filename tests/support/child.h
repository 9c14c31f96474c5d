// A program started by a test, with its output captured; killed and reaped on every exit path.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tamvo_test {

class Child {
  public:
    // env holds variables to set (an empty value unsets the variable).
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until standard output holds text; false after timeout_s.
    bool wait_for_output(const std::string& text, double timeout_s);
    // Sends a signal (SIGTERM: a stop request).
    void signal(int number);
    // Waits for the exit status; -1 after timeout_s (the child is then still running).
    int wait_exit(double timeout_s);
    // All output read so far (standard output and standard error together).
    const std::string& output() const { return output_; }

  private:
    void drain(int timeout_ms);
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string output_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace tamvo_test
