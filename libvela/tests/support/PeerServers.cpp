/*
 * Starts real servers and scripted Python peers for tests, each as a child process owned by the
 * returned PeerProcess. Each starter hands PeerProcess::start a callback that turns the chosen
 * ports into an argv; for nginx, tinyproxy and lighttpd it also writes the config file, since the
 * ports are known only then. The callback runs again with new ports when a start is retried, so it
 * builds its result afresh from the captured inputs. The test directory is the shared state:
 * configs and logs go there, and the functions that read the logs back find them under the same
 * file names.
 */
#include "PeerServers.h"

#include "TestCertificates.h"
#include "TestDirectory.h"
#include "TestPaths.h"

#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <sys/stat.h>

#include <sstream>

namespace vela::test {

namespace {

// Replaces in place from left to right. `from` must not be empty: an empty string is found at
// every position and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Resuming behind the inserted text keeps a `to` that contains `from` from being expanded
    // again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

} // namespace

std::unique_ptr<PeerProcess> startNginx(const TestDirectory& dir, const TestCertificates& certs,
                                        const std::string& serverDirectives) {
    const std::string& d = dir.path();
    dir.makeDirectory("www");
    // Workers run as nobody: uploads and request bodies must be writable by it.
    dir.makeDirectory("tmp", 0777);
    const std::string conf = d + "/nginx.conf";
    return PeerProcess::start(d + "/nginx.log", 2, [&](const std::vector<std::uint16_t>& ports) {
        // Working on a copy keeps the placeholders in serverDirectives, so a second attempt can
        // fill in its own ports.
        std::string directives = serverDirectives;
        replaceAll(directives, "@HTTP_PORT@", std::to_string(ports[0]));
        replaceAll(directives, "@HTTPS_PORT@", std::to_string(ports[1]));
        replaceAll(directives, "@DIR@", d);
        // "daemon off" keeps nginx in the foreground, so the pid that PeerProcess started stays
        // the master it waits for and signals. %?u takes any integer type, which the 16-bit ports
        // need because plain %u expects an unsigned int. The directives go in as an argument, so a
        // percent sign in them is copied as it is. The first eight arguments are the directory,
        // for the pid file, two logs and five temp paths.
        const std::string text = Poco::format(
            "worker_processes 1; daemon off; pid %s/nginx.pid; error_log %s/nginx-error.log;\n"
            "events { worker_connections 64; }\n"
            "http { access_log %s/nginx-access.log;\n"
            "  client_body_temp_path %s/tmp/body; proxy_temp_path %s/tmp/proxy; fastcgi_temp_path %s/tmp/fcgi;\n"
            "  uwsgi_temp_path %s/tmp/uwsgi; scgi_temp_path %s/tmp/scgi;\n"
            "  types { application/json json; text/plain txt; }\n"
            "  default_type application/octet-stream;\n"
            "  server { listen 127.0.0.1:%?u; root %s/www;\n%s\n  }\n"
            "  server { listen 127.0.0.1:%?u ssl; ssl_certificate %s; ssl_certificate_key %s; root %s/www;\n%s\n  }\n"
            "}\n",
            d, d, d, d, d, d, d, d, ports[0], d, directives, ports[1], certs.serverCertificate, certs.serverKey, d,
            directives);
        writeTextFile(conf, text);
        // With -p, relative paths in the directives resolve below the test directory instead of
        // nginx's built-in prefix.
        return std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", conf};
    });
}

std::unique_ptr<PeerProcess> startTinyproxy(const TestDirectory& dir, const std::string& user,
                                            const std::string& password) {
    const std::string& d = dir.path();
    const std::string conf = d + "/tinyproxy.conf";
    // tinyproxy opens its log after dropping to nobody.
    writeTextFile(tinyproxyLogPath(d), "");
    ::chmod(tinyproxyLogPath(d).c_str(), 0666);
    // tinyproxy.out takes what the process prints; the request log is the separate LogFile
    // prepared above, which has to exist before the start.
    return PeerProcess::start(d + "/tinyproxy.out", 1, [&](const std::vector<std::uint16_t>& ports) {
        std::string text = Poco::format("User nobody\nGroup nogroup\nPort %?u\nListen 127.0.0.1\nTimeout 60\n"
                                        "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"%s\"\n",
                                        ports[0], tinyproxyLogPath(d));
        // Without a user no BasicAuth line is written, so the proxy is open and `password` is
        // ignored.
        if (!user.empty()) {
            text += "BasicAuth " + user + " " + password + "\n";
        }
        writeTextFile(conf, text);
        // -d keeps tinyproxy in the foreground, under the pid that PeerProcess watches.
        return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
    });
}

std::unique_ptr<PeerProcess> startLighttpd(const TestDirectory& dir, const std::string& directives) {
    const std::string& d = dir.path();
    dir.makeDirectory("www");
    const std::string conf = d + "/lighttpd.conf";
    return PeerProcess::start(d + "/lighttpd.log", 1, [&](const std::vector<std::uint16_t>& ports) {
        // `directives` come last and are passed as an argument, so percent signs in them are not
        // taken as format specifiers.
        const std::string text =
            Poco::format("server.document-root = \"%s/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = %?u\n"
                         "server.errorlog = \"%s/lighttpd-error.log\"\n%s\n",
                         d, ports[0], d, directives);
        writeTextFile(conf, text);
        // -D stops lighttpd from going into the background, where its pid would no longer be the
        // child's.
        return std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf};
    });
}

std::unique_ptr<PeerProcess> startRoutesServer(const TestDirectory& dir, const std::string& host) {
    // A missing and an empty file both read as "", and either gets an empty JSON object so the
    // peer has something to parse. Routes that a test wrote before the start are kept.
    if (readTextFile(dir.file("routes.json")).empty()) {
        writeTextFile(dir.file("routes.json"), "{}");
    }
    return PeerProcess::start(dir.file("routes-server.log"), 1, [&](const std::vector<std::uint16_t>& ports) {
        return std::vector<std::string>{"/usr/bin/python3",       testSourceDir() + "/support/probe_http_server.py",
                                        std::to_string(ports[0]), dir.file("routes.json"),
                                        dir.file("requests.log"), host};
    });
}

// Gives an empty list when there is no log yet. A line that is not a JSON object with a "raw"
// entry makes Poco throw.
std::vector<std::string> routesRawRequests(const TestDirectory& dir) {
    std::vector<std::string> heads;
    std::istringstream lines(readTextFile(dir.file("requests.log")));
    std::string line;
    // JSON escapes the CR LF inside "raw", so a newline in the log separates requests and does not
    // cut one in two.
    while (std::getline(lines, line)) {
        heads.push_back(
            Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("raw"));
    }
    return heads;
}

std::unique_ptr<PeerProcess> startFaultyHttpServer(const TestDirectory& dir, const std::string& mode) {
    return PeerProcess::start(dir.file("faulty-http.log"), 1, [&](const std::vector<std::uint16_t>& ports) {
        return std::vector<std::string>{"/usr/bin/python3", testSourceDir() + "/support/faulty_http.py",
                                        std::to_string(ports[0]), mode};
    });
}

std::unique_ptr<PeerProcess> startPausingHttpServer(const TestDirectory& dir, const std::string& file,
                                                    std::size_t firstBytes, double pauseSeconds) {
    return PeerProcess::start(dir.file("pausing-http.log"), 1, [&](const std::vector<std::uint16_t>& ports) {
        // std::to_string writes the pause with six decimals, so 0.5 is passed as 0.500000 and
        // anything finer than a microsecond is lost.
        return std::vector<std::string>{"/usr/bin/python3",         testSourceDir() + "/support/pausing_http.py",
                                        std::to_string(ports[0]),   file,
                                        std::to_string(firstBytes), std::to_string(pauseSeconds)};
    });
}

std::unique_ptr<PeerProcess> startWebSocketServer(const TestDirectory& dir, const std::vector<std::string>& arguments) {
    return PeerProcess::start(dir.file("ws.log"), 1, [&](const std::vector<std::uint16_t>& ports) {
        std::vector<std::string> argv = {"/usr/bin/python3", testSourceDir() + "/support/ws_server.py",
                                         std::to_string(ports[0])};
        // The port stays the script's first argument; the caller's arguments follow it in their
        // order.
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    });
}

// Counts log lines that begin with "connect ". A log of "connect /a", "disconnect /a" and "connect
// /b" gives 2: the match inside "disconnect" has an 's' before it, not a newline. A missing log
// gives 0.
int webSocketConnections(const TestDirectory& dir) {
    const std::string log = readTextFile(dir.file("ws.log"));
    int count = 0;
    for (std::string::size_type at = log.find("connect "); at != std::string::npos; at = log.find("connect ", at + 1)) {
        // The test for 0 must come first, as there is no character before the start of the log.
        if (at == 0 || log[at - 1] == '\n') {
            ++count;
        }
    }
    return count;
}

} // namespace vela::test
