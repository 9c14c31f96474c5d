// Fuzzes the reading of the DevTools link's WebSocket frames: any bytes, delivered in chunks of
// the sizes the first byte picks. Every message read is valid UTF-8 and no longer than the
// input; every answer is a final, masked pong; reading ends with a BrowserError and never with
// anything else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/ws.h"
#include "core/errors.h"
#include "core/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_ws_frames: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t input = rest.size();
    browser::WS::Buffer buffer;
    const auto more = [&rest, chunk] {
        const std::string_view piece = rest.substr(0, chunk);
        rest.remove_prefix(piece.size());
        return std::string(piece);
    };
    const auto send = [](std::string_view pong) {
        if (pong.size() < 6 || static_cast<unsigned char>(pong[0]) != 0x8A)
            fail("an answer that is not a final pong");
        if (!(static_cast<unsigned char>(pong[1]) & 0x80)) fail("an unmasked pong");
    };
    size_t read = 0;
    try {
        for (;;) {
            const std::string message = browser::read_message(buffer, more, send);
            if (!core::valid_utf8(message)) fail("a message that is not UTF-8");
            read += message.size();
            if (read > input) fail("more message bytes than input bytes");
        }
    } catch (const core::BrowserError&) {
        return 0;
    }
}
