// A stand-in for the tunnel tool in quick-tunnel mode, found on the search path in tests and
// the demo: it prints a few lines of chatter (some of them addresses that are not a quick
// tunnel's), then its quick-tunnel address on a fresh random name, and runs until told to die.
//   TAMVO_TUNNEL_DOMAIN  the quick-tunnel domain (trycloudflare.com when unset)
//   STANDIN_DIE          a file: when it appears, the stand-in removes it and exits
//   STANDIN_EXIT_AT_ONCE "1": print one line and exit with status 1 at once
//   STANDIN_LOG          a file that gets one line per start
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::string fresh_name() {
    static const char* const words[] = {"amber", "river", "quiet", "delta", "lotus",
                                        "mango", "cedar", "pixel", "sonic", "tiger"};
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> word(0, 9), number(1000, 9999);
    return std::string(words[word(pick)]) + "-" + words[word(pick)] + "-" +
           std::to_string(number(pick));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string domain = env("TAMVO_TUNNEL_DOMAIN", "trycloudflare.com");
    std::string target = "?";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--url") target = argv[i + 1];
    if (const std::string log = env("STANDIN_LOG", ""); !log.empty())
        if (FILE* f = std::fopen(log.c_str(), "a")) {
            std::fputs("start\n", f);
            std::fclose(f);
        }
    if (env("STANDIN_EXIT_AT_ONCE", "") == "1") {
        line("ERR failed to request quick Tunnel: the network is unreachable");
        return 1;
    }
    line("INF Requesting new quick Tunnel on " + domain + "...");
    line("INF Settings: map[url:" + target + "] see https://developers.example.com/docs");
    line("WRN lookalike https://" + fresh_name() + "." + domain + ".attacker.example");
    line("INF |  Your quick Tunnel has been created! Visit it at:  |");
    line("INF |  https://" + fresh_name() + "." + domain + "  |");
    const std::string die = env("STANDIN_DIE", "");
    for (;;) {
        std::error_code ec;
        if (!die.empty() && std::filesystem::remove(die, ec)) {
            line("INF Received terminate signal");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
