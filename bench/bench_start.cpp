// Start-up time and idle memory of the real program:
//   bench_start PATH_TO_TAMVO [runs]
// Starts the program `runs` times on a free port, measures from the start until the listener
// answers an HTTP request, prints the median, then lets the last copy idle for two seconds and
// prints its resident memory. The first start makes the data folder; the others find it, as a
// user's starts do.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

pid_t start(const char* exe, const fs::path& root, int port) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LOCALAPPDATA", root.c_str(), 1);
        unsetenv("TAMVO_DATA");
        setenv("DOVREL_PORT", std::to_string(port).c_str(), 1);
        setenv("DOVREL_NO_BROWSER", "1", 1);
        freopen("/dev/null", "w", stdout);
        execl(exe, exe, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Resident, proportional and private memory in kB. Resident memory counts every touched page
// of the shared libraries in full; the private part is what this process alone costs.
struct Memory {
    long rss = 0, pss = 0, priv = 0;
};

Memory memory_kb(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    std::string key;
    long value;
    std::string unit;
    std::string line;
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        if (key == "Rss:") m.rss = value;
        if (key == "Pss:") m.pss = value;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.priv += value;
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_TAMVO [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::stoi(argv[2]) : 20;
    const fs::path root =
        fs::temp_directory_path() / ("tamvo-bench-start-" + std::to_string(getpid()));
    std::vector<double> ms;
    Memory mem;
    fs::remove_all(root);
    for (int i = 0; i < runs; ++i) {
        const int port = free_port();
        const auto t0 = Clock::now();
        const pid_t pid = start(argv[1], root, port);
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(0, 50'000);
        while (!client.Get("/")) {
            if (Clock::now() - t0 > std::chrono::seconds(10)) {
                std::fprintf(stderr, "the program did not answer\n");
                kill(pid, SIGKILL);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (i == runs - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            mem = memory_kb(pid);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
    std::sort(ms.begin(), ms.end());
    std::printf("start to answering listener: median %.2f ms (min %.2f, max %.2f, %d runs)\n",
                ms[ms.size() / 2], ms.front(), ms.back(), runs);
    std::printf("idle memory: resident %.2f MB, proportional %.2f MB, private %.2f MB\n",
                mem.rss / 1024.0, mem.pss / 1024.0, mem.priv / 1024.0);
    return 0;
}
