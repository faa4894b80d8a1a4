/*
 * Runs a Python HTTP receiver as a child process and, once it is started, deals with it only
 * through files in a shared folder. Flag files switch how it answers, and uploads.jsonl lists what
 * it received, one JSON record per line. uploads() reads that list afresh on each call, so a test
 * can poll it.
 */
#include "UploadReceiver.h"

#include "JsonUtil.h"
#include "SonarcPaths.h"

#include <Poco/File.h>

#include <sstream>

namespace sonarc::test {

UploadReceiver::UploadReceiver(const std::string& folder) : folder(folder) {
    peer = vela::test::PeerProcess::start(
        folder + "/upload-receiver.log", 1, [&](const std::vector<std::uint16_t>& ports) {
            return std::vector<std::string>{"/usr/bin/python3", testSourceDir() + "/support/upload_receiver.py",
                                            std::to_string(ports[0]), folder};
        });
}

namespace {

// The file's existence is the whole signal. Setting a flag twice or clearing one that is not set
// does nothing; the exists() test is needed because remove() throws on a missing file.
void setFlag(const std::string& path, bool on) {
    Poco::File flag(path);
    if (on) {
        flag.createFile();
    } else if (flag.exists()) {
        flag.remove();
    }
}

} // namespace

void UploadReceiver::answer500(bool on) const {
    setFlag(folder + "/answer-500", on);
}

void UploadReceiver::holdAnswers(bool on) const {
    setFlag(folder + "/hold", on);
}

std::vector<UploadReceiver::Upload> UploadReceiver::uploads() const {
    std::vector<Upload> found;
    std::istringstream lines(vela::test::readTextFile(folder + "/uploads.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        const Poco::JSON::Object::Ptr record = vela::jsonParse(line);
        if (record.isNull()) {
            continue; // a line still being written
        }
        Upload upload;
        upload.method = record->getValue<std::string>("method");
        upload.path = record->getValue<std::string>("path");
        for (const auto& [name, value] : *record->getObject("headers")) {
            upload.headers[name] = value.convert<std::string>();
        }
        // The record's "body" is the path of a file that holds the body, not the body itself.
        upload.body = vela::test::readTextFile(record->getValue<std::string>("body"));
        // The record has seconds as a fraction, so 1.5 becomes 1500000 microseconds; anything
        // finer is cut off.
        const auto micros = static_cast<std::int64_t>(record->getValue<double>("time") * 1e6);
        upload.time = std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
        found.push_back(std::move(upload));
    }
    return found;
}

std::string portalFrontDirectives(std::uint16_t receiverPort, std::uint16_t portalPort) {
    const std::string receiver = std::to_string(receiverPort);
    const std::string portal = std::to_string(portalPort);
    // nginx picks the longest matching prefix, so the log path wins over "/" whatever the order.
    // The websocket needs HTTP/1.1 and both upgrade headers passed on, and the long read timeout
    // keeps a quiet connection open. The body limit is raised because nginx's default of 1 MB
    // would refuse larger uploads.
    return "    client_max_body_size 64m;\n"
           "    location /api/v2/device/log { proxy_pass http://127.0.0.1:" +
           receiver +
           "; }\n"
           "    location / { proxy_pass http://127.0.0.1:" +
           portal +
           "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
           " proxy_set_header Connection upgrade; proxy_read_timeout 1h; }\n";
}

} // namespace sonarc::test
