// Fuzzes the reading of the browser's DevTools pipe: any bytes, delivered in chunks of the sizes
// the first byte picks, cut into NUL-ended messages and read as JSON. Every message holds no NUL
// and the messages are never longer than the input; reading a message never throws.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/internal.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_devtools_messages: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t input = rest.size();
    std::string pending;
    size_t read = 0;
    while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, chunk);
        rest.remove_prefix(piece.size());
        for (const std::string& message : browser::take_messages(pending, piece)) {
            if (message.find('\0') != std::string::npos) fail("a NUL inside a message");
            read += message.size() + 1;
            if (read > input) fail("more message bytes than input bytes");
            const auto parsed = browser::parse_message(message);
            if (parsed && !parsed->is_object()) fail("a message read as something but an object");
        }
    }
    if (read + pending.size() != input) fail("bytes lost between the messages");
    return 0;
}
