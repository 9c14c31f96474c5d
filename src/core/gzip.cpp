/*
 * Compresses and decompresses gzip data through zlib, handing output to the caller's sink in
 * pieces of at most 64 KiB. Each write points zlib at the caller's own bytes and loops to work
 * them off before it returns. The sink runs inside these calls, so what it throws reaches the
 * caller. The writer's finish still produces output and must come after the last write; the
 * reader's finish only checks that the end of the stream was seen.
 */
#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace core {
namespace {

constexpr size_t CHUNK = 64 * 1024;
// gzip wrapper instead of zlib's own: window bits 15 plus 16.
constexpr int GZIP_WINDOW = 15 + 16;

// zlib counts in uInt: pieces beyond its range go in slices.
constexpr size_t SLICE = size_t{1} << 30;

}  // namespace

struct GzipWriter::Stream {
    // Zeroed, so zlib finds null allocator hooks and uses its default ones.
    z_stream z{};
    ByteSink sink;
    bool open = false;

    // Runs deflate until it leaves room in the buffer, the sign that the input is used up and no
    // output is waiting. With Z_FINISH it goes on until zlib reports the end of the stream.
    void pump(int flush) {
        std::array<unsigned char, CHUNK> out;
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            // Z_BUF_ERROR is let through: after an exactly full buffer the next round may have
            // nothing to give, which is no failure.
            if (rc == Z_STREAM_ERROR) throw GzipError("compression failed");
            const size_t made = out.size() - z.avail_out;
            if (made) sink(std::string_view(reinterpret_cast<const char*>(out.data()), made));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
};

GzipWriter::GzipWriter(ByteSink sink, int level) : z_(std::make_unique<Stream>()) {
    z_->sink = std::move(sink);
    if (deflateInit2(&z_->z, level, Z_DEFLATED, GZIP_WINDOW, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw GzipError("compression could not start");
    z_->open = true;
}

GzipWriter::~GzipWriter() {
    if (z_->open) deflateEnd(&z_->z);
}

void GzipWriter::write(std::string_view plain) {
    while (!plain.empty()) {
        // A piece of 3 GiB goes in as three slices, each within the range of a 32-bit uInt.
        const size_t n = std::min(plain.size(), SLICE);
        z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        z_->z.avail_in = static_cast<uInt>(n);
        z_->pump(Z_NO_FLUSH);
        plain.remove_prefix(n);
    }
}

void GzipWriter::finish() {
    z_->z.next_in = nullptr;
    z_->z.avail_in = 0;
    z_->pump(Z_FINISH);
}

struct GzipReader::Stream {
    z_stream z{};
    ByteSink sink;
    bool open = false, ended = false;
};

GzipReader::GzipReader(ByteSink sink) : z_(std::make_unique<Stream>()) {
    z_->sink = std::move(sink);
    if (inflateInit2(&z_->z, GZIP_WINDOW) != Z_OK) throw GzipError("decompression could not start");
    z_->open = true;
}

GzipReader::~GzipReader() {
    if (z_->open) inflateEnd(&z_->z);
}

void GzipReader::write(std::string_view packed) {
    std::array<unsigned char, CHUNK> out;
    while (!packed.empty()) {
        // Tested inside the loop, so an empty piece after the end is accepted. A second gzip
        // member appended to the first is refused.
        if (z_->ended) throw GzipError("data after the end of the gzip stream");
        const size_t n = std::min(packed.size(), SLICE);
        z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        z_->z.avail_in = static_cast<uInt>(n);
        do {
            z_->z.next_out = out.data();
            z_->z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z_->z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible; the next piece carries on from
            // there.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw GzipError("damaged gzip data");
            const size_t made = out.size() - z_->z.avail_out;
            // Output leaves before the checksum in the trailer has been compared, so the caller
            // should treat it as provisional until finish returns.
            if (made) z_->sink(std::string_view(reinterpret_cast<const char*>(out.data()), made));
            if (rc == Z_STREAM_END) {
                z_->ended = true;
                if (z_->z.avail_in) throw GzipError("data after the end of the gzip stream");
                break;
            }
            if (rc == Z_BUF_ERROR && made == 0) break;
        } while (z_->z.avail_in > 0 || z_->z.avail_out == 0);
        packed.remove_prefix(n);
    }
}

void GzipReader::finish() {
    // Also throws when nothing was ever written, since empty input holds no gzip stream.
    if (!z_->ended) throw GzipError("the gzip stream was cut short");
}

}  // namespace core
