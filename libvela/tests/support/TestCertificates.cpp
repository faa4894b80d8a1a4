/*
 * Makes a throwaway PKI by running openssl through runProgram. The constructor first creates a
 * self-signed CA, then passes its certificate and key to signedCertificate once for the server and
 * once for the client, so the CA must exist before either call. Each step writes its files into
 * the given directory and names the same openssl.log. A step that exits non-zero throws and ends
 * the sequence.
 */
#include "TestCertificates.h"

#include "PeerProcess.h"

#include <stdexcept>
#include <vector>

namespace vela::test {

namespace {

const std::string OPENSSL = "/usr/bin/openssl";

void run(const std::vector<std::string>& argv, const std::string& logPath) {
    // The log's text goes into the exception, so the reason can be read even after the directory
    // is removed.
    if (runProgram(argv, logPath) != 0) {
        throw std::runtime_error("openssl failed:\n" + readTextFile(logPath));
    }
}

// EC keys: as good as RSA for the tests and much faster to make.
std::vector<std::string> newKeyArgs(const std::string& keyPath) {
    // Without -nodes openssl would ask for a passphrase, which an unattended test cannot answer.
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPath};
}

// Makes name.key and name.csr, then has the CA sign the request into name.pem. The extensions go
// through a file because x509 -req takes them from -extfile and not from the request.
void signedCertificate(const std::string& dir, const std::string& name, const std::string& subject,
                       const std::string& extensions, const std::string& caCert, const std::string& caKey) {
    const std::string log = dir + "/openssl.log";
    std::vector<std::string> request = {OPENSSL, "req"};
    for (const std::string& arg : newKeyArgs(dir + "/" + name + ".key")) {
        request.push_back(arg);
    }
    request.insert(request.end(), {"-out", dir + "/" + name + ".csr", "-subj", subject});
    run(request, log);
    writeTextFile(dir + "/" + name + ".ext", extensions);
    run({OPENSSL, "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", caCert, "-CAkey", caKey, "-CAcreateserial",
         "-days", "2", "-extfile", dir + "/" + name + ".ext", "-out", dir + "/" + name + ".pem"},
        log);
}

} // namespace

TestCertificates::TestCertificates(const std::string& directory)
    : caCertificate(directory + "/ca.pem"),
      serverCertificate(directory + "/server.pem"),
      serverKey(directory + "/server.key"),
      clientCertificate(directory + "/client.pem"),
      clientKey(directory + "/client.key") {
    const std::string caKey = directory + "/ca.key";
    std::vector<std::string> ca = {OPENSSL, "req", "-x509"};
    for (const std::string& arg : newKeyArgs(caKey)) {
        ca.push_back(arg);
    }
    ca.insert(ca.end(), {"-out", caCertificate, "-days", "2", "-subj", "/CN=Vela Test CA"});
    run(ca, directory + "/openssl.log");
    signedCertificate(directory, "server", "/CN=localhost",
                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                      "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
                      caCertificate, caKey);
    signedCertificate(directory, "client", "/CN=vela-test-client",
                      "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", caCertificate, caKey);
}

} // namespace vela::test
