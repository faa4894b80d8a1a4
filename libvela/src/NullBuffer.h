#pragma once

#include <streambuf>

namespace vela {

/// A stream buffer that accepts and drops `limit` characters and then fails,
/// which stops a stream copy into it.
class NullBuffer : public std::streambuf {
public:
    explicit NullBuffer(unsigned limit) : limit(limit) {}
    ~NullBuffer() override;

protected:
    int overflow(int c) override;

private:
    unsigned limit;
    unsigned count = 0;
};

} // namespace vela
