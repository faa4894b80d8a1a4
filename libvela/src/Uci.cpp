/*
 * Turns path strings into changes of UCI packages. A write parses its path, then edit opens a
 * session for the package, lets a planner apply changes to the package in memory while recording
 * them, and hands the record to the session to save and perhaps commit. A lookup opens the session
 * for reading and takes the value straight from the package. Errors travel back in a UciFailure,
 * which the public methods pass to logFailure.
 */
#include "Uci.h"

#include "UciStore.h"
#include "UciText.h"

#include <Poco/Logger.h>

#include <functional>

namespace vela {

using namespace uci;

namespace {

// Fills `changes` (already applied to the package) or fails.
using Planner = std::function<bool(UciPackage&, std::vector<UciChange>&)>;

// Resolves the change's section as it stands now, applies it to the
// package and records it. An anonymous section is recorded by position.
bool plan(UciPackage& package, UciChange change, std::vector<UciChange>& changes) {
    // The section must be resolved before the change is applied, since a removal or a new type
    // would make the same reference find another section or none. With three unnamed sections of
    // type "rule", "@rule[-1]" is recorded as "@rule[2]". A section that isn't found keeps its
    // reference, and applyChange decides whether it may be created.
    const int at = package.find(change.path.section);
    if (at >= 0)
        change.path.section = package.refTo(at);
    if (!applyChange(package, change))
        return false;
    changes.push_back(std::move(change));
    return true;
}

// The one route by which this code writes. The planner works on the session's package in memory,
// so when it refuses halfway, nothing has been saved yet.
bool edit(const std::string& path, const std::string& packageName, bool commit, const Planner& planner,
          UciFailure& failure) {
    PackageSession session;
    if (!session.open(packageName, PackageSession::Mode::WRITE, failure))
        return false;
    std::vector<UciChange> changes;
    if (!planner(session.package(), changes)) {
        failure = {"cannot apply '" + path + "': no such section or option, or a bad value", false};
        return false;
    }
    // The order matters: commit runs only after the changes were saved, and its failure makes the
    // whole call fail.
    return session.save(changes, failure) && (!commit || session.commit(failure));
}

// Failures composed in this code, such as a bad path or value, are not serious and stay silent;
// only a session can report one that gets logged.
void logFailure(const UciFailure& failure) {
    if (failure.serious)
        Poco::Logger::get("uci").error(failure.text);
}

UciFailure badPath(const std::string& path) {
    return {"invalid path '" + path + "'", false};
}

// The value goes into the path itself, where applyChange and formatChange look for it.
UciChange assignment(const UciPath& parsed, const std::string& value) {
    UciChange change;
    change.path = parsed;
    change.path.hasValue = true;
    change.path.value = value;
    return change;
}

// A value already parsed into the path is kept, as it may select a list entry.
UciChange removal(const UciPath& parsed) {
    UciChange change;
    change.remove = true;
    change.path = parsed;
    return change;
}

// Sets the section type or option value at `parsed` to `value`.
bool assign(const std::string& path, const UciPath& parsed, const std::string& value, bool commit,
            UciFailure& failure) {
    return edit(
        path, parsed.package, commit,
        [&](UciPackage& package, std::vector<UciChange>& changes) {
            return plan(package, assignment(parsed, value), changes);
        },
        failure);
}

bool setSectionType(const std::string& path, const std::string& type, bool commit, UciFailure& failure) {
    UciPath parsed;
    // The type comes as a separate argument, so a path with its own value is refused, as is one
    // that names an option. A bad type is reported as a bad path too.
    if (!parsePath(path, parsed) || parsed.hasValue || !parsed.option.empty() || !isTypeName(type)) {
        failure = badPath(path);
        return false;
    }
    return assign(path, parsed, type, commit, failure);
}

} // namespace

bool Uci::lookup(const std::string& path, std::string& value) {
    UciPath parsed;
    // An unusable path returns without logging.
    if (!parsePath(path, parsed) || parsed.hasValue || parsed.option.empty())
        return false;
    PackageSession session;
    UciFailure failure;
    if (!session.open(parsed.package, PackageSession::Mode::READ, failure)) {
        logFailure(failure);
        return false;
    }
    const UciPackage& package = session.package();
    const int at = package.find(parsed.section);
    if (at < 0)
        return false;
    const UciOption* option = package.sections[at].findOption(parsed.option);
    if (!option || option->isList)
        return false;
    // front() needs at least one value; a plain option has exactly one, because both parse and
    // applyChange assign it that way.
    value = option->values.front();
    return true;
}

bool Uci::set(const std::string& path, const std::string& value, bool commit) {
    UciFailure failure;
    UciPath parsed;
    bool ok = false;
    if (!parsePath(path, parsed) || parsed.hasValue) {
        failure = badPath(path);
    } else if (!isValue(value)) {
        failure = {"invalid value for '" + path + "': line break or NUL", false};
    } else if (parsed.option.empty()) {
        // A two-part path addresses the section, so the value is its type and must also pass the
        // stricter isTypeName test.
        ok = setSectionType(path, value, commit, failure);
    } else {
        ok = assign(path, parsed, value, commit, failure);
    }
    if (!ok)
        logFailure(failure);
    return ok;
}

bool Uci::setSection(const std::string& path, const std::string& type, bool commit) {
    UciFailure failure;
    const bool ok = setSectionType(path, type, commit, failure);
    if (!ok)
        logFailure(failure);
    return ok;
}

bool Uci::deleteSection(const std::string& path, bool commit) {
    UciPath parsed;
    int index = 0;
    // The index is only checked here; applyChange reads it again from the value. "2abc" counts as
    // 2, while "abc" is refused before a session is opened.
    if (!parsePath(path, parsed) || (parsed.hasValue && !leadingIndex(parsed.value, index)))
        return false;
    UciFailure failure;
    const bool ok = edit(
        path, parsed.package, commit,
        [&](UciPackage& package, std::vector<UciChange>& changes) { return plan(package, removal(parsed), changes); },
        failure);
    if (!ok)
        logFailure(failure);
    return ok;
}

bool Uci::clearSection(const std::string& path, bool commit) {
    UciPath parsed;
    if (!parsePath(path, parsed) || parsed.hasValue || !parsed.option.empty())
        return false;
    UciFailure failure;
    const bool ok = edit(
        path, parsed.package, commit,
        [&](UciPackage& package, std::vector<UciChange>& changes) {
            const UciChange retype = assignment(parsed, "section");
            // Which way to empty the section depends on whether it has a name, so it has to be
            // looked up inside the session.
            const int at = package.find(parsed.section);
            if (at >= 0 && package.sections[at].name.empty()) {
                // An anonymous section cannot be created again by
                // name: empty it in place, then re-type it.
                std::vector<std::string> names;
                // The names are copied first because each removal erases from the vector that
                // would otherwise be iterated.
                for (const auto& option : package.sections[at].options)
                    names.push_back(option.name);
                for (const auto& name : names) {
                    UciChange remove = removal(parsed);
                    remove.path.option = name;
                    if (!plan(package, remove, changes))
                        return false;
                }
                // The new type comes last: a reference such as "@rule[0]" finds the section by its
                // old type, so changing that earlier would send the removals elsewhere.
                return plan(package, retype, changes);
            }
            // A section addressed by name is deleted whole and then created again, which puts it
            // at the end of the package. When it is missing, the deletion is skipped and the next
            // step creates it.
            if (at >= 0 && !plan(package, removal(parsed), changes))
                return false;
            return plan(package, retype, changes);
        },
        failure);
    if (!ok)
        logFailure(failure);
    return ok;
}

void Uci::setConfigDirectory(const std::string& dir) {
    uci::setConfigDirectory(dir);
}

std::string Uci::getConfigDirectory() {
    return uci::configDirectory();
}

void Uci::setSaveDirectory(const std::string& dir) {
    uci::setSaveDirectory(dir);
}

std::string Uci::getSaveDirectory() {
    return uci::saveDirectory();
}

} // namespace vela
