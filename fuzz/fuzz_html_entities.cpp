// Fuzzes the decoding of character references: any bytes in, and valid UTF-8 stays valid (no
// reference may decode to a broken sequence or a surrogate), text without an ampersand is left
// as it is, and the text grows by a fifth at most (the most any reference grows: "&nGt;" is six
// bytes decoded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "tools/html.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in) {
    std::fprintf(stderr, "fuzz_html_entities: %s: [%.*s]\n", what, static_cast<int>(in.size()),
                 in.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = tools::decode_entities(in);
    if (core::valid_utf8(in) && !core::valid_utf8(out)) fail("valid text decoded to invalid", in);
    if (in.find('&') == std::string_view::npos && out != in)
        fail("text without references changed", in);
    if (out.size() * 5 > in.size() * 6) fail("decoded text grew by more than a fifth", in);
    return 0;
}
