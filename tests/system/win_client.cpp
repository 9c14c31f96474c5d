// A one-request HTTP client that runs inside wine, so Tamvo under wine sees a peer of the same
// Windows user (a Linux client has no Windows owner and is refused the PC's own routes).
//   win_client METHOD URL [JSON_BODY]
// Prints the answer's body; exits 0 only for a 2xx answer.
#include <cstdio>
#include <exception>

#include "core/http.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: win_client METHOD URL [JSON_BODY]\n");
        return 2;
    }
    core::HttpRequest request;
    request.method = argv[1];
    request.url = argv[2];
    request.timeout = 120;
    if (argc == 4) {
        request.body = argv[3];
        request.headers.emplace_back("Content-Type", "application/json");
    }
    try {
        const core::HttpResponse answer = core::fetch(request);
        std::fwrite(answer.body.data(), 1, answer.body.size(), stdout);
        if (answer.status >= 200 && answer.status < 300) return 0;
        std::fprintf(stderr, "win_client: %s %s answered %d\n", argv[1], argv[2], answer.status);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "win_client: %s %s failed: %s\n", argv[1], argv[2], e.what());
    }
    return 1;
}
