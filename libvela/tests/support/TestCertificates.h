#pragma once

#include <string>

namespace vela::test {

/// A private CA, a server certificate for 127.0.0.1 and localhost and a
/// client certificate, made with openssl in `directory` (PEM files, keys
/// unencrypted). Throws std::runtime_error when openssl fails.
struct TestCertificates {
    explicit TestCertificates(const std::string& directory);

    std::string caCertificate;
    std::string serverCertificate;
    std::string serverKey;
    std::string clientCertificate;
    std::string clientKey;
};

} // namespace vela::test
