// gzip streams (zlib) fed piece by piece: each piece's output goes to a sink as it is made, so
// large content is never held compressed and plain at once.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace core {

struct GzipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using ByteSink = std::function<void(std::string_view)>;

// Compresses into the gzip format at the given level (9: the highest).
class GzipWriter {
  public:
    explicit GzipWriter(ByteSink sink, int level = 9);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    void write(std::string_view plain);
    // Ends the stream (trailer included).
    void finish();

  private:
    struct Stream;
    std::unique_ptr<Stream> z_;
};

// Opens one gzip stream. Throws GzipError for bytes that are not gzip, a damaged stream, data
// after its end, or (at finish) a stream cut short.
class GzipReader {
  public:
    explicit GzipReader(ByteSink sink);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;
    void write(std::string_view packed);
    void finish();

  private:
    struct Stream;
    std::unique_ptr<Stream> z_;
};

}  // namespace core
