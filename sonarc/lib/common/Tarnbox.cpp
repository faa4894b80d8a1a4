/*
 * Keeps a set of media folders, plus one failover folder, filled from remote URLs, and stores
 * their settings in two JSON files. Received or stored JSON goes through parseInstance(), is saved
 * when it is new, and gets its folder from prepare(). A periodic process() then purges removed
 * instances, deletes folders nobody owns and refreshes what is due. One mutex guards the lists and
 * the instances' state, but it is released during downloads. Removal only marks an instance and
 * leaves the erasing to process(), so lookups must skip marked entries.
 */
#include "common/Tarnbox.h"

#include "common/JsonLogText.h"
#include "common/MediaDownloader.h"
#include "common/RenameWriter.h"
#include "common/ScalarText.h"
#include "timings/Timings.h"

#include "Exception.h"
#include "LogRedaction.h"
#include "QuotedText.h"
#include "UrlText.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr int kFileVersion = 1;
constexpr std::int64_t kMicrosPerSecond = 1000000;
const char* const kPlaylistName = "__playlist.m3u";

/// The id pattern "^[a-zA-z0-9-_]+$": the range A-z admits "[\]^_`" too.
bool isValidId(const std::string& id) {
    if (id.empty()) {
        return false;
    }
    // The id becomes a folder name under the data directory, and neither '.' nor '/' passes, so it
    // cannot name a parent or a nested path.
    for (const char c : id) {
        const bool letter = c >= 'A' && c <= 'z';
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

std::string fileText(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream text;
    if (object) {
        object->stringify(text, 4);
    } else {
        text << "null";
    }
    return text.str();
}

/// Reads a file as a JSON object; null when it is none. The files hold the
/// instances' passwords: one that an earlier version left readable by all
/// becomes its owner's only.
Poco::JSON::Object::Ptr readObject(const std::string& path) {
    restrictToOwner(path);
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        // Broken JSON and a top level that is no object, such as an array, both throw here and end
        // as null.
        return Poco::JSON::Parser().parse(text.str()).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

// Members are read with the JSON library's conversions, as the other
// commands read theirs ("60" is 60, "true" is true); an object or an array
// is no value of a member.
Poco::Dynamic::Var scalarMember(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    // A missing key gives an empty value, and the caller's convert() then throws, so a member read
    // this way is mandatory unless has() was asked first.
    const Poco::Dynamic::Var value = object->get(key);
    if (value.type() == typeid(Poco::JSON::Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr)) {
        throw Poco::BadCastException();
    }
    return value;
}

// Only the unmistakable forms: the library would take any other text ("no",
// "off") or number as true.
bool boolMember(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    // 1, 0, true, "1" and "TRUE" are accepted; 2, "yes" and a missing member fall through to the
    // exception at the end.
    const Poco::Dynamic::Var value = object->get(key);
    if (value.isBoolean()) {
        return value.extract<bool>();
    }
    if (value.isNumeric()) {
        const double number = value.convert<double>();
        if (number == 1 || number == 0) {
            return number == 1;
        }
    } else if (value.isString()) {
        const std::string text = value.extract<std::string>();
        if (text == "1" || Poco::icompare(text, "true") == 0) {
            return true;
        }
        if (text == "0" || Poco::icompare(text, "false") == 0) {
            return false;
        }
    }
    throw Poco::BadCastException();
}

std::string textMember(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    return scalarText(object->get(key));
}

std::int64_t nowMicros() {
    return Poco::Timestamp().epochMicroseconds();
}

} // namespace

Tarnbox::Tarnbox(const std::string& configDir, const std::string& dataDir, std::shared_ptr<Storage> storage)
    : logger(Poco::Logger::get("tarnbox")),
      configPath(configDir + "/tarnbox.json"),
      failoverConfigPath(configDir + "/tarnbox_failover.json"),
      dataDir(dataDir),
      storage(std::move(storage)) {
    poco_information_f2(logger, "loading:\nconfig file: %s\ndata dir   : %s", configPath, dataDir);
    std::error_code error;
    // A plain file in the place of the data directory would make the creation below fail.
    if (fs::exists(dataDir, error) && !fs::is_directory(dataDir, error)) {
        poco_notice_f1(logger, "'%s' exists and is not a directory --> erase it", dataDir);
        fs::remove_all(dataDir, error);
    }
    // Called without an error code, so a data directory that cannot be made throws out of the
    // constructor.
    fs::create_directories(dataDir);
    // The failover goes first, because reloadInstances() refuses an entry whose id the failover
    // already holds.
    reloadFailoverInstance();
    reloadInstances();
}

Tarnbox::~Tarnbox() = default;

// parseInstance() hands the agent to the http and https downloaders it builds; a downloader built
// earlier is not touched.
void Tarnbox::setUserAgent(const std::string& agent) {
    userAgent = agent;
}

// Builds a complete instance from JSON without entering it in a list or creating its folder, so
// the caller can still reject it. Whatever standard exception a step throws, the caller sees
// vela::InvalidArgumentsException.
Tarnbox::InstancePtr Tarnbox::parseInstance(const Poco::JSON::Object::Ptr& object) {
    try {
        auto instance = std::make_shared<TarnboxInstance>();
        // Placeholders until prepare() resets both to 0 for an accepted instance.
        instance->lastCheck = instance->nextCheck = nowMicros();
        if (!object) {
            throw vela::InvalidArgumentsException("instance object missing");
        }
        instance->id = textMember(object, "id");
        if (!isValidId(instance->id)) {
            throw vela::InvalidArgumentsException("id has invalid format");
        }
        // Read as unsigned 64 bits, the same conversion the setters use when they compare
        // versions.
        instance->version = scalarMember(object, "version").convert<Poco::UInt64>();
        const Poco::JSON::Object::Ptr parameters = object->getObject("parameters");
        if (!parameters) {
            throw vela::InvalidArgumentsException("\"parameters\" must be an object");
        }
        const std::string urlText = textMember(parameters, "url");
        // Checked as written: the parsed path is decoded, and stored re-encoded.
        if (vela::hasControlCharacter(urlText)) {
            throw vela::InvalidArgumentsException("control character in url");
        }
        Poco::URI url(urlText);
        const std::string scheme = Poco::toLower(url.getScheme());
        if (scheme != "http" && scheme != "https" && scheme != "ftp") {
            throw vela::InvalidArgumentsException("unsupported scheme");
        }
        if (!url.getUserInfo().empty()) {
            throw vela::InvalidArgumentsException("userinfo not allowed in url");
        }
        instance->url = url.toString();
        if (parameters->has("username")) {
            instance->username = textMember(parameters, "username");
        }
        if (parameters->has("password")) {
            instance->password = textMember(parameters, "password");
        }
        const auto interval = scalarMember(parameters, "refreshInterval").convert<Poco::Int64>();
        // The value is read as 64 bits, so 2147483648, one more than an int holds, is refused here
        // instead of wrapping in the cast below. The unit is minutes, as refreshOne() uses it.
        if (interval < 1 || interval > INT_MAX) {
            throw vela::InvalidArgumentsException("refresh interval must be >=1");
        }
        instance->refreshInterval = static_cast<int>(interval);
        if (parameters->has("shuffle")) {
            instance->shuffle = boolMember(parameters, "shuffle");
        }
        // The id has passed its format check by now, which this path relies on.
        instance->dir = dataDir + "/" + instance->id;
        instance->playlistPath = instance->dir + "/" + kPlaylistName;
        // Beside the URL, not in its user information: that is decoded and
        // split at the first ':', so "%41" or a ':' would not arrive as given.
        instance->downloader =
            std::make_shared<MediaDownloader>(url, instance->dir, kPlaylistName, storage,
                                              MediaDownloader::Credentials{instance->username, instance->password});
        // FTP has no user agent header to carry the text.
        if (!userAgent.empty() && scheme != "ftp") {
            instance->downloader->setUserAgent(userAgent);
        }
        return instance;
    } catch (const std::exception& e) {
        // The log is readable by all, and the text goes on into the answer.
        const std::string text = vela::redactPasswords(e.what());
        poco_error_f2(logger, "failed to load instance. what='%s' object was:\n%s", vela::quotedText(text),
                      jsonLogText(object, 4));
        throw vela::InvalidArgumentsException(text);
    }
}

// Makes an accepted instance ready for its first refresh. The setters call it only after the file
// is saved and the replaced instance's downloader is discarded, because old and new may share one
// folder.
void Tarnbox::prepare(const InstancePtr& instance) {
    std::error_code error;
    if (fs::exists(instance->dir, error) && !fs::is_directory(instance->dir, error)) {
        poco_notice_f1(logger, "'%s' exists and is not a directory --> erase it", vela::quotedText(instance->dir));
        fs::remove_all(instance->dir, error);
    }
    // File system errors are not thrown from here: a setter has already saved the new settings by
    // this point.
    fs::create_directories(instance->dir, error);
    // A playlist left by an earlier instance with the same id stays, so it can still be opened
    // until a refresh replaces it.
    if (!fs::exists(instance->playlistPath, error)) {
        // A player may open the playlist before the first download.
        std::ofstream(instance->playlistPath).flush();
    }
    instance->removed = false;
    instance->lastCheck = 0;
    instance->nextCheck = 0;
    // The steady clock's zero point lies in the past, so the next pass finds the instance due at
    // once.
    instance->due = {};
}

// Writes the form that parseInstance() reads, since the saved files come back through it on a
// reload. A member added on one side needs its counterpart on the other. The getters hand out the
// same form as the configuration.
Poco::JSON::Object::Ptr Tarnbox::toJson(const TarnboxInstance& instance) {
    Poco::JSON::Object::Ptr parameters = new Poco::JSON::Object;
    parameters->set("url", instance.url);
    if (!instance.username.empty()) {
        parameters->set("username", instance.username);
        if (!instance.password.empty()) {
            parameters->set("password", instance.password);
        }
    }
    parameters->set("refreshInterval", instance.refreshInterval);
    parameters->set("shuffle", instance.shuffle);
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("id", instance.id);
    object->set("version", instance.version);
    object->set("parameters", parameters);
    return object;
}

// Lists the folder as it is on disk at the time of the call, so files of a refresh in progress can
// show up.
Poco::JSON::Object::Ptr Tarnbox::statusOf(const TarnboxInstance& instance) {
    Poco::JSON::Array::Ptr files = new Poco::JSON::Array;
    std::uint64_t total = 0;
    std::error_code error;
    // An error ends the walk without an exception; a folder that cannot be opened gives an empty
    // list and a total of 0.
    for (fs::directory_iterator it(instance.dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The extension is dropped: "clip.mp4" is reported as "clip", and "__playlist.m3u" becomes
        // "__playlist" and is skipped.
        const std::string base = Poco::Path(name).getBaseName();
        if (base == "__playlist") {
            continue;
        }
        std::error_code sizeError;
        // An entry that is no regular file, such as a subfolder, is listed with size 0.
        const std::uintmax_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        Poco::JSON::Object::Ptr file = new Poco::JSON::Object;
        file->set("name", base);
        // On failure file_size() returns the largest possible value, so the error must be checked
        // here and in the sum below, or the total would be useless.
        file->set("size", static_cast<Poco::UInt64>(sizeError ? 0 : size));
        files->add(file);
        total += sizeError ? 0 : size;
    }
    Poco::JSON::Object::Ptr status = new Poco::JSON::Object;
    // Kept in microseconds and reported in whole seconds: 1500000 becomes 1. Both times are 0
    // until the first refresh has finished.
    status->set("lastCheck", instance.lastCheck / kMicrosPerSecond);
    status->set("nextCheck", instance.nextCheck / kMicrosPerSecond);
    status->set("lastError", instance.downloader ? instance.downloader->getLastErrorText() : std::string());
    status->set("files", files);
    status->set("totalSize", static_cast<Poco::UInt64>(total));
    return status;
}

// Takes the wanted list as an argument instead of reading the member, so that callers can save
// first and change the memory only when the write has succeeded.
void Tarnbox::saveInstances(const std::vector<InstancePtr>& list) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const InstancePtr& instance : list) {
        // Marked entries stay in memory until the next process() and must not return to the file.
        if (!instance->removed) {
            array->add(toJson(*instance));
        }
    }
    Poco::JSON::Object::Ptr root = new Poco::JSON::Object;
    root->set("version", kFileVersion);
    root->set("instances", array);
    writeFileByRename(configPath, fileText(root), Durability::DISK, kOwnerOnlyMode);
    poco_debug(logger, "instance list saved to persistency");
}

void Tarnbox::saveFailoverInstance(const InstancePtr& instance) {
    Poco::JSON::Object::Ptr root = new Poco::JSON::Object;
    root->set("version", kFileVersion);
    // No failover is stored as an empty object, which reloadFailoverInstance() recognises by its
    // size of 0.
    root->set("instance",
              instance && !instance->removed ? toJson(*instance) : Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    writeFileByRename(failoverConfigPath, fileText(root), Durability::DISK, kOwnerOnlyMode);
    poco_debug(logger, "failover instance saved to persistency");
}

// The caller must hold the mutex. After a replacement the list can contain a marked entry and its
// successor under one id, and the mark decides which of them is found.
Tarnbox::InstancePtr Tarnbox::findInstance(const std::string& id) const {
    for (const InstancePtr& instance : instances) {
        if (!instance->removed && instance->id == id) {
            return instance;
        }
    }
    return nullptr;
}

bool Tarnbox::failoverHas(const std::string& id) const {
    return failover && !failover->removed && failover->id == id;
}

// Replaces the whole list from the file. A missing file, invalid JSON or another file version
// leaves the current list in use.
void Tarnbox::reloadInstances() {
    std::lock_guard<std::mutex> lock(mutex);
    std::error_code error;
    if (!fs::exists(configPath, error)) {
        poco_notice_f1(logger, "cfg file '%s' does not exist. skip reload.", configPath);
        return;
    }
    try {
        poco_information(logger, "reloading from persistency..");
        const Poco::JSON::Object::Ptr root = readObject(configPath);
        if (!root) {
            poco_warning(logger, "unable to load from persistency: invalid JSON");
            return;
        }
        const int version = root->optValue<int>("version", 0);
        if (version != kFileVersion) {
            poco_error_f2(logger, "cannot load config. version=%d expected=%d", version, kFileVersion);
            return;
        }
        std::vector<InstancePtr> loaded;
        const Poco::JSON::Array::Ptr array = root->getArray("instances");
        const std::size_t count = array ? array->size() : 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The inner try confines a bad entry to itself: it is logged, and the others still
            // load.
            try {
                // An element that is no object arrives as null, which parseInstance() refuses.
                InstancePtr instance = parseInstance(array->getObject(static_cast<unsigned>(i)));
                // Of two entries with the same id the first in the file wins, and the failover
                // wins over both.
                bool taken = failoverHas(instance->id);
                for (const InstancePtr& other : loaded) {
                    taken = taken || other->id == instance->id;
                }
                if (taken) {
                    throw vela::InvalidArgumentsException("id is in use by another tarnbox instance");
                }
                prepare(instance);
                loaded.push_back(instance);
                poco_information_f2(logger, "load %02z/%02z: --> OK", i + 1, count);
            } catch (const std::exception&) {
                poco_error_f2(logger, "load %02z/%02z: --> ERROR", i + 1, count);
            }
        }
        // The old downloaders are given up only after the new list is complete, so an exception
        // before this point leaves the old instances working.
        for (const InstancePtr& old : instances) {
            old->downloader->discard();
        }
        instances = std::move(loaded);
    } catch (const std::exception& e) {
        poco_error_f1(logger, "exception reloading instances: what='%s'", vela::quotedText(e.what()));
    }
}

void Tarnbox::reloadFailoverInstance() {
    std::lock_guard<std::mutex> lock(mutex);
    std::error_code error;
    if (!fs::exists(failoverConfigPath, error)) {
        poco_notice_f1(logger, "cfg file '%s' does not exist. skip reload.", failoverConfigPath);
        return;
    }
    try {
        poco_information(logger, "reloading failover from persistency..");
        const Poco::JSON::Object::Ptr root = readObject(failoverConfigPath);
        if (!root) {
            poco_warning(logger, "unable to load TBX failover from persistency: invalid JSON");
            return;
        }
        const int version = root->optValue<int>("version", 0);
        if (version != kFileVersion) {
            poco_error_f2(logger, "cannot load tarnbox failover config. version=%d expected=%d", version, kFileVersion);
            return;
        }
        const Poco::JSON::Object::Ptr object = root->getObject("instance");
        // An empty object means that no failover is stored, which is no error.
        if (!object || object->size() == 0) {
            return;
        }
        try {
            InstancePtr instance = parseInstance(object);
            prepare(instance);
            // Reached only when the new failover has been parsed, so a bad entry does not cost the
            // current one.
            if (failover) {
                failover->downloader->discard();
            }
            failover = instance;
            poco_information_f1(logger, "load failover %s --> OK", vela::quotedText(instance->id));
        } catch (const std::exception&) {
            poco_error(logger, "load failover --> ERROR");
        }
    } catch (const std::exception& e) {
        poco_error_f1(logger, "exception reloading failover instance: what='%s'", vela::quotedText(e.what()));
    }
}

// Adds an instance or replaces the one with the same id, and returns false when nothing changed.
// The order is parse, save, retire the old one, prepare the new one; a failure in the first two
// steps leaves the list in memory as it was.
bool Tarnbox::setInstance(const Poco::JSON::Object::Ptr& object) {
    std::lock_guard<std::mutex> lock(mutex);
    // Both are read outside the try blocks below, so a missing id or version leaves as the JSON
    // library's own exception.
    const std::string id = textMember(object, "id");
    const auto version = scalarMember(object, "version").convert<Poco::UInt64>();
    // Only equality counts: version 3 replaces version 5, while changed parameters under an
    // unchanged version are ignored.
    if (const InstancePtr same = findInstance(id); same && same->version == version) {
        poco_information_f2(logger, "instance '%s' is the same (%?u) --> no change", vela::quotedText(id), version);
        return false;
    }
    // Instances and the failover use folders under the same data directory named by id, so a
    // shared id would mean a shared folder.
    if (failoverHas(id)) {
        poco_error(logger, "load instance --> ERROR");
        throw vela::InvalidArgumentsException("id is in use by another tarnbox instance");
    }
    InstancePtr instance;
    try {
        instance = parseInstance(object);
    } catch (const std::exception&) {
        poco_error(logger, "load instance --> ERROR");
        throw;
    }
    // The list as it will be stored: with A and B present, a new A gives B, A.
    std::vector<InstancePtr> next;
    for (const InstancePtr& other : instances) {
        if (other->id != instance->id) {
            next.push_back(other);
        }
    }
    next.push_back(instance);
    try {
        saveInstances(next);
    } catch (const std::exception&) {
        // The new instance was never entered in the list, so its downloader is given up here.
        instance->downloader->discard();
        throw;
    }
    for (const InstancePtr& other : instances) {
        if (other->id == instance->id) {
            // The mark keeps refreshOne() from starting the old instance again from a list copied
            // earlier. The entry itself is erased by process().
            other->removed = true;
            other->downloader->discard();
        }
    }
    prepare(instance);
    instances.push_back(instance);
    poco_information_f2(logger, "new instance is set: id='%s' version=%?u", vela::quotedText(instance->id),
                        instance->version);
    return true;
}

bool Tarnbox::setFailoverInstance(const Poco::JSON::Object::Ptr& object) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string id = textMember(object, "id");
    const auto version = scalarMember(object, "version").convert<Poco::UInt64>();
    if (failover && !failover->removed && failover->version == version) {
        poco_information_f2(logger, "failover instance '%s' is the same (%?u) --> no change", vela::quotedText(id),
                            version);
        return false;
    }
    // The counterpart of the check in setInstance(), so the two sides cannot claim one id.
    if (findInstance(id)) {
        poco_error(logger, "load failover --> ERROR");
        throw vela::InvalidArgumentsException("id is in use by another tarnbox instance");
    }
    const InstancePtr instance = parseInstance(object);
    try {
        // Saved before the current failover is touched; if this throws, that one stays in service.
        saveFailoverInstance(instance);
    } catch (const std::exception&) {
        instance->downloader->discard();
        throw;
    }
    if (failover) {
        // Replaced: a refresh in progress must not write on into a folder
        // that goes or that the new instance takes over.
        failover->removed = true;
        failover->downloader->discard();
    }
    prepare(instance);
    failover = instance;
    poco_information_f2(logger, "new failover instance is set: id='%s' version=%?u", vela::quotedText(instance->id),
                        instance->version);
    return true;
}

// Returns false for an unknown id. The folder is not deleted here: once nobody owns it, the next
// process() pass clears it away.
bool Tarnbox::removeInstance(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!findInstance(id)) {
        return false;
    }
    std::vector<InstancePtr> next;
    for (const InstancePtr& instance : instances) {
        if (instance->id != id) {
            next.push_back(instance);
        }
    }
    // The shortened list must reach the file first. If this throws, the instance remains active,
    // in agreement with the file that was left in place.
    saveInstances(next);
    for (const InstancePtr& instance : instances) {
        if (instance->id == id) {
            instance->removed = true;
            instance->downloader->discard();
        }
    }
    poco_information_f1(logger, "removed instance: id='%s'", vela::quotedText(id));
    return true;
}

void Tarnbox::removeAllInstances() {
    std::lock_guard<std::mutex> lock(mutex);
    // If this throws, no instance is marked and the list stays in use.
    saveInstances({});
    for (const InstancePtr& instance : instances) {
        instance->removed = true;
    }
    poco_information(logger, "removed all instances");
}

bool Tarnbox::removeFailoverInstance() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failover || failover->removed) {
        return false;
    }
    std::error_code error;
    if (fs::exists(failoverConfigPath, error)) {
        poco_error_f1(logger, "Removing %s", failoverConfigPath);
        // std::remove() would also delete an empty directory, so a directory is refused
        // explicitly.
        if (fs::is_directory(failoverConfigPath, error) || std::remove(failoverConfigPath.c_str()) != 0) {
            throw vela::InputOutputException("cannot delete '" + failoverConfigPath + "'");
        }
    }
    // The pointer is kept until process() resets it, which is why the id can still be logged
    // below.
    failover->removed = true;
    failover->downloader->discard();
    poco_information_f1(logger, "failover removed instance: id='%s'", vela::quotedText(failover->id));
    return true;
}

// Either output may be null when the caller does not want that part, and both are left untouched
// when the id is unknown.
vela::ReturnCode Tarnbox::getInstance(const std::string& id, Poco::JSON::Object::Ptr* config,
                                      Poco::JSON::Object::Ptr* status) {
    std::lock_guard<std::mutex> lock(mutex);
    const InstancePtr instance = findInstance(id);
    if (!instance) {
        return vela::ReturnCode::E_NOTFOUND;
    }
    if (config) {
        *config = toJson(*instance);
    }
    if (status) {
        *status = statusOf(*instance);
    }
    return vela::ReturnCode::OK;
}

vela::ReturnCode Tarnbox::getFailoverInstance(const std::string& id, Poco::JSON::Object::Ptr* config,
                                              Poco::JSON::Object::Ptr* status) {
    std::lock_guard<std::mutex> lock(mutex);
    // The failover answers only to its own id, so an ordinary instance's id gives E_NOTFOUND here.
    if (!failoverHas(id)) {
        return vela::ReturnCode::E_NOTFOUND;
    }
    if (config) {
        *config = toJson(*failover);
    }
    if (status) {
        *status = statusOf(*failover);
    }
    return vela::ReturnCode::OK;
}

std::vector<Tarnbox::InstanceVersion> Tarnbox::getInstanceList() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<InstanceVersion> list;
    for (const InstancePtr& instance : instances) {
        if (!instance->removed) {
            list.push_back({instance->id, instance->version});
        }
    }
    return list;
}

// Gives the path of the playlist file inside the instance's folder, not the folder itself, and an
// empty text for an unknown or removed id.
std::string Tarnbox::getInstanceDir(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const InstancePtr instance = findInstance(id);
    return instance ? instance->playlistPath : std::string();
}

std::string Tarnbox::getFailoverInstanceDir() {
    std::lock_guard<std::mutex> lock(mutex);
    // As in getInstanceDir(), the result is the playlist's path; it is empty when there is no
    // failover or it is marked as removed.
    return failover && !failover->removed ? failover->playlistPath : std::string();
}

bool Tarnbox::isShuffle(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const InstancePtr instance = findInstance(id);
    // An unknown id reads as false, the same as an instance without shuffle.
    return instance && instance->shuffle;
}

bool Tarnbox::isFailoverShuffle() {
    std::lock_guard<std::mutex> lock(mutex);
    return failover && !failover->removed && failover->shuffle;
}

// One maintenance pass in two phases: cleaning up under the mutex, then refreshing from copies
// without it, so that a long download does not block the other methods.
void Tarnbox::process() {
    InstancePtr due;
    std::vector<InstancePtr> list;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failover && failover->removed) {
            failover.reset();
        }
        for (auto it = instances.begin(); it != instances.end();) {
            if ((*it)->removed) {
                poco_information_f1(logger, "purging instance %s", vela::quotedText((*it)->id));
                it = instances.erase(it);
            } else {
                ++it;
            }
        }
        std::error_code error;
        // Deletes whatever in the data directory is not named like a current instance or the
        // failover, so nothing else can be kept there. The mutex stays held throughout; otherwise
        // a setter could create a folder between the check and the removal.
        for (fs::directory_iterator it(dataDir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            poco_debug_f1(logger, "checking if in use: '%s'", vela::quotedText(name));
            if ((failover && failover->id == name) || findInstance(name)) {
                continue;
            }
            poco_information_f1(logger, "removing unused directory: %s", it->path().string());
            // A separate error code, because the loop stops as soon as its own one is set, and one
            // folder that cannot be removed should not end the walk.
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
        // The copied pointers keep the instances alive even if a reload or a setter drops them
        // from the members during the downloads.
        due = failover;
        list = instances;
    }
    // One pair of readings serves the whole pass. The wall clock time is only reported, while the
    // steady time decides what is due, so setting the clock does not shift the schedule.
    const std::int64_t passTime = nowMicros();
    const auto passSteady = std::chrono::steady_clock::now();
    if (due) {
        refreshOne(due, passTime, passSteady);
    }
    for (const InstancePtr& instance : list) {
        refreshOne(instance, passTime, passSteady);
    }
}

void Tarnbox::refreshOne(const InstancePtr& instance, std::int64_t passTime,
                         std::chrono::steady_clock::time_point passSteady) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked again under the mutex, since the instance may have been removed after process()
        // copied the list, while an earlier one was downloading.
        if (instance->removed || passSteady < instance->due) {
            return;
        }
    }
    // The mutex is free here, so the getters still answer and a setter can discard this downloader
    // while it works.
    const vela::ReturnCode result = instance->downloader->refresh();
    std::lock_guard<std::mutex> lock(mutex);
    instance->lastCheck = passTime;
    // An interval of 60 gives 3600000000 microseconds, so the reported next check lies 3600
    // seconds after the last one. After a failure the configured retry delay takes its place.
    const std::chrono::microseconds delay =
        result.ok ? std::chrono::microseconds(std::chrono::minutes(instance->refreshInterval))
                  : std::chrono::microseconds(timings::get(Timing::tarnboxRetry));
    instance->nextCheck = passTime + delay.count();
    // Counted from the start of the pass, not from the end of the download, so a slow transfer
    // does not stretch the interval.
    instance->due = passSteady + delay;
}

// Can get the mutex even while a download runs, because refreshOne() does not hold it then. The
// instances stay in their lists and in the files.
void Tarnbox::stop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (failover) {
        failover->downloader->discard();
    }
    for (const InstancePtr& instance : instances) {
        instance->downloader->discard();
    }
}
