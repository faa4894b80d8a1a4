#pragma once

#include <string>
#include <vector>

// The vocabulary of the portal envelope: messages carry the tag, code
// compares the value. Built before main() starts; do not read from another
// static initialiser.

struct ApiWord {
    int value;
    std::string tag;
};

struct ApiOutcome {
    int value;
    std::string tag;
    bool isError;
};

/// The envelope's "messageType".
struct ApiMessageType {
    static const ApiWord REQUEST;
    static const ApiWord RESPONSE;
    /// Every value, in value order.
    static const std::vector<ApiWord>& all();
};

/// A response's "result".
struct ApiResult {
    static const ApiOutcome OK;
    static const ApiOutcome ERROR;
    static const std::vector<ApiOutcome>& all();
};

/// A response's "code"; NONE has the empty tag and is no error.
struct ApiResultCode {
    static const ApiOutcome NONE;
    static const ApiOutcome OK;
    static const ApiOutcome NOT_READY;
    static const ApiOutcome NOT_FOUND;
    static const ApiOutcome INVALID_VALUE;
    static const ApiOutcome UNSUPPORTED;
    static const std::vector<ApiOutcome>& all();
};

/// The entry of `table` carrying `tag` (exact match); null for a tag outside it.
template <typename Entry> const Entry* findByTag(const std::vector<Entry>& table, const std::string& tag) {
    for (const Entry& entry : table) {
        if (entry.tag == tag) {
            return &entry;
        }
    }
    return nullptr;
}

namespace vela {
struct ReturnCode;
}

/// The value of a received tag. Throws vela::UnsupportedException (after an
/// ERROR log through "api") for any other tag, the empty one included.
ApiWord parseMessageType(const std::string& tag);
ApiOutcome parseResult(const std::string& tag);
ApiOutcome parseResultCode(const std::string& tag);

/// The response code for an operation's return code: OK, INVALID_VALUE,
/// NOT_FOUND and UNSUPPORTED have their own; every other code maps to NONE.
ApiOutcome toApiResultCode(const vela::ReturnCode& code);
