#pragma once
// The content store of a running sonarc, fed by the portal simulator: the
// device, its root and the records the tests send.
#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "PortalSimulator.h"
#include "SonarcRun.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/JSON/Array.h>
#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sonarc::test {

using namespace std::chrono_literals;

inline std::string md5Of(const std::string& bytes) {
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

/// An asset record: its id and the content it stands for.
struct Record {
    std::string id;
    std::string bytes;
};

inline std::string recordsJson(const std::vector<Record>& records) {
    std::string json;
    for (const Record& record : records) {
        json += std::string(json.empty() ? "" : ",") + R"({"id":")" + record.id + R"(","md5":")" + md5Of(record.bytes) +
                R"(","size":)" + std::to_string(record.bytes.size()) + "}";
    }
    return "[" + json + "]";
}

/// "id md5" per record of a stored assets.json, in order; nullopt when it
/// does not parse.
inline std::optional<std::vector<std::string>> storedList(const std::string& text) {
    const Poco::JSON::Object::Ptr root = vela::jsonParse(text);
    if (!root || !root->getArray("assets")) {
        return std::nullopt;
    }
    const Poco::JSON::Array::Ptr assets = root->getArray("assets");
    std::vector<std::string> list;
    for (std::size_t i = 0; i < assets->size(); ++i) {
        const Poco::JSON::Object::Ptr asset = assets->getObject(static_cast<unsigned>(i));
        list.push_back(asset->getValue<std::string>("id") + " " + asset->getValue<std::string>("md5"));
    }
    return list;
}

inline std::vector<std::string> listOf(const std::vector<Record>& records) {
    std::vector<std::string> list;
    for (const Record& record : records) {
        list.push_back(record.id + " " + md5Of(record.bytes));
    }
    return list;
}

/// How the portal is reached: ws, or wss and https with the test server
/// certificate (no client certificate asked for) while the device's system
/// CA file holds the test CA or another one.
enum class PortalTls { NONE, TRUSTED_CA, OTHER_CA };

/// sonarc connected to the simulator, which serves assets from `served`;
/// `timings` is its SONARC_TIMINGS when not empty.
class AssetStoreRig : public ::testing::Test {
protected:
    explicit AssetStoreRig(PortalTls tls = PortalTls::NONE, const std::string& timings = "")
        : environment(timings.empty() ? std::vector<std::string>{"SONARC_NET_IF=lo"}
                                      : std::vector<std::string>{"SONARC_NET_IF=lo", "SONARC_TIMINGS=" + timings}),
          certificates(tls == PortalTls::NONE ? nullptr : std::make_unique<vela::test::TestCertificates>(dir.path())),
          portal(dir.path(), portalArguments()) {
        if (certificates) {
            const std::string ca = tls == PortalTls::TRUSTED_CA
                                       ? certificates->caCertificate
                                       : vela::test::TestCertificates(dir.makeDirectory("other-ca")).caCertificate;
            root.writeFile("/etc/ssl/certs/ca-certificates.crt", vela::test::readTextFile(ca));
            // A wss device does not start without its certificate and key (one file).
            root.writeFile("/mnt/shadow/client-certificate.pem",
                           vela::test::readTextFile(certificates->clientCertificate) +
                               vela::test::readTextFile(certificates->clientKey));
        }
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption playback_url 'http://127.0.0.1:9/A'\n"
                                            "\toption backend_url '" +
                                                portal.url(certificates ? "wss" : "ws") + "'\n");
        startDevice();
    }
    ~AssetStoreRig() override {
        if (run) {
            stopDevice();
        }
    }

    void startDevice() {
        run = SonarcRun::withFixture(root, "kx2", environment);
        if (!vela::test::eventually(
                [&] {
                    return portal.deviceConnected() && portal.request("METADATA_REQUEST", "null", 500).status == 200;
                },
                15s * kSanitizerSlowdown)) {
            ADD_FAILURE() << run->describe() << portal.log();
        }
        // Downloads wait for the key the announcement brings.
        if (!run->waitForLog("successful ANNOUNCE", 15s * kSanitizerSlowdown)) {
            ADD_FAILURE() << run->describe();
        }
    }
    void killDevice() {
        run->process().sendSignal(SIGKILL);
        run->waitForExit(10s);
        run.reset();
    }
    void restartDevice() {
        root.remove("/var/log/sonarc.log");
        startDevice();
    }
    void stopDevice() {
        run->process().sendSignal(SIGTERM);
        const vela::test::ExitStatus status = run->waitForExit(30s);
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }

    /// Serves `bytes` as `id` and returns its record's JSON.
    std::string serve(const std::string& folder, const std::string& id, const std::string& bytes,
                      bool withSize = true) {
        std::filesystem::create_directories(served.path() + "/" + folder);
        std::ofstream(served.path() + "/" + folder + "/" + id, std::ios::binary) << bytes;
        return R"({"id":")" + id + R"(","md5":")" + md5Of(bytes) + "\"" +
               (withSize ? R"(,"size":)" + std::to_string(bytes.size()) : std::string()) + "}";
    }
    std::string file(const std::string& devicePath) const { return root.readFile(devicePath); }

    std::vector<std::string> portalArguments() const {
        std::vector<std::string> arguments{"--assets-dir", served.path()};
        if (certificates) {
            arguments.insert(arguments.end(), {"--tls", certificates->serverCertificate, certificates->serverKey});
        }
        return arguments;
    }

    const std::vector<std::string> environment;
    vela::test::TestDirectory dir;
    vela::test::TestDirectory served;
    std::unique_ptr<vela::test::TestCertificates> certificates;
    PortalSimulator portal;
    DeviceRoot root;
    std::unique_ptr<SonarcRun> run;
};

/// Every file at a final name of the asset folder is a record's content.
inline void expectOnlyVerifiedFiles(const DeviceRoot& root, const std::vector<Record>& records) {
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(root.file("/mnt/data/assets/data"))) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string id = entry.path().filename().string();
        const auto record =
            std::find_if(records.begin(), records.end(), [&](const Record& each) { return each.id == id; });
        ASSERT_NE(record, records.end()) << "unlisted file " << id;
        EXPECT_EQ(md5Of(root.readFile("/mnt/data/assets/data/" + id)), md5Of(record->bytes)) << id;
    }
}

} // namespace sonarc::test
