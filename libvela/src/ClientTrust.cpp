#include "ClientTrust.h"

#include <Poco/File.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <mutex>

namespace vela {

namespace {

std::mutex trustMutex;
std::optional<std::string> trustedFile;

bool exists(const std::string& path) {
    try {
        return Poco::File(path).exists();
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace

void installClientTrust(const std::string& caFile) {
    // The network library refuses to make a context on a missing file; the
    // media library reads it at each connection and trusts nothing without it.
    const std::string contextFile = exists(caFile) ? caFile : "";
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", contextFile, Poco::Net::Context::VERIFY_RELAXED);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
    std::lock_guard<std::mutex> lock(trustMutex);
    trustedFile = caFile;
}

std::optional<std::string> clientTrustFile() {
    std::lock_guard<std::mutex> lock(trustMutex);
    return trustedFile;
}

} // namespace vela
