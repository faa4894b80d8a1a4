// A response as a server sends it: status line, header fields and body
// framing (length, chunks with their trailer, or the end of the stream),
// read by the parsers the HTTP client uses on a connection. The first byte
// picks the body limit; the rest is the response.
#include "HttpBodyReader.h"
#include "HttpInput.h"
#include "HttpResponseHead.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace {

// The bytes of the input as a connection that never makes a reader wait.
class MemoryInput : public vela::HttpInput {
public:
    MemoryInput(const char* data, std::size_t size) : data(data), size(size) {}

    int get(Clock::time_point) override { return position < size ? static_cast<unsigned char>(data[position++]) : -1; }
    int read(char* buffer, std::size_t length, Clock::time_point) override {
        const std::size_t n = std::min(length, size - position);
        std::memcpy(buffer, data + position, n);
        position += n;
        return static_cast<int>(n);
    }
    bool pending() override { return position < size; }

private:
    const char* data;
    std::size_t size;
    std::size_t position = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const std::uint64_t kLimits[] = {0, 100, 65536, UINT64_MAX};
    const std::uint64_t limit = kLimits[data[0] % 4];
    MemoryInput input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const vela::HttpResponseHead head = vela::HttpResponseHead::read(input, vela::HttpInput::Clock::now());
        Poco::Net::HTTPResponse response;
        head.fill(response);
        // What a caller looks at: the status must be a value of the enum.
        if (response.getStatus() < 100 || response.getStatus() > 511) {
            __builtin_trap();
        }
        std::ostringstream body;
        vela::HttpBodyReader(input, response, std::chrono::seconds(1)).copyTo(body, limit);
        if (body.str().size() > limit) {
            __builtin_trap();
        }
    } catch (const Poco::Exception&) {
        // A refused head or a malformed length: what the parsers are for.
    }
    return 0;
}
