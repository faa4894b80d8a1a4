#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

/// One entry of an asset manager's list; a plain value.
struct Asset {
    /// Also the name of its local file and of its ".md5" file.
    std::string id;
    /// The expected digest; a well-formed one is 32 hexadecimal digits.
    std::string md5;
    /// Expected size in bytes; 0 accepts any size.
    std::uint32_t size = 0;
    bool enabled = true;
    int volume = 100;

    /// Reads {"id", "md5", "size", "enabled", "volume"}: "id" and "md5" must be
    /// JSON strings, the others are converted and default when absent. Throws
    /// the JSON library's exceptions, Poco::NullPointerException for a null
    /// object and Poco::InvalidArgumentException for an id that cannot name a
    /// file of the manager (see checkAssetId), or that equals `reservedId`.
    static Asset fromJson(const Poco::JSON::Object::Ptr& object, const std::string& reservedId = "");
    Poco::JSON::Object::Ptr toJson() const;

    bool operator==(const Asset& other) const {
        return id == other.id && md5 == other.md5 && size == other.size && enabled == other.enabled &&
               volume == other.volume;
    }
    bool operator!=(const Asset& other) const { return !(*this == other); }
};

/// Throws Poco::InvalidArgumentException naming the id when it is empty, ".",
/// "..", "tmp" or `reservedId`, or holds '/', a control character or DEL: an id
/// is a file name in the manager's folders and a line of the fallback playlist.
void checkAssetId(const std::string& id, const std::string& reservedId = "");

/// Whether `md5` is 32 hexadecimal digits, in either case.
bool isWellFormedMd5(const std::string& md5);
/// Whether a stored digest matches a record's: without regard to case when
/// the record's is well formed, byte for byte otherwise.
bool md5Matches(const std::string& recordMd5, const std::string& digest);
