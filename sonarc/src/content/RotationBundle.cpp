/*
 * Serves the ids of a bundle round robin, asking the asset manager on each call which are enabled.
 * The constructor fixes the list; the position and the cached parameters object change under the
 * bundle's mutex.
 */
#include "content/RotationBundle.h"

#include "content/AbstractAssetManager.h"

#include "Exception.h"

#include <Poco/JSON/Array.h>

namespace {

std::vector<std::string> assetIdsOf(const Poco::JSON::Object::Ptr& parameters) {
    if (parameters.isNull()) {
        throw Poco::NullPointerException("bundle parameters missing");
    }
    const Poco::JSON::Array::Ptr array = parameters->getArray("assets");
    if (array.isNull()) {
        throw Poco::NullPointerException("bundle parameters hold no \"assets\" array");
    }
    std::vector<std::string> ids;
    ids.reserve(array->size());
    for (const Poco::Dynamic::Var& element : *array) {
        // extract converts nothing: a number among the ids throws, and no bundle is built.
        ids.push_back(element.extract<std::string>());
    }
    return ids;
}

} // namespace

RotationBundle::RotationBundle(const std::string& id, const std::string& type, std::uint32_t version,
                               const Poco::JSON::Object::Ptr& parameters, const AbstractAssetManager& assetManager)
    : AssetBundle(id, type, version),
      assetManager(assetManager),
      assets(type == "ROTATION" ? assetIdsOf(parameters)
                                : throw vela::InvalidArgumentsException("type is incorrect:" + type)) {}

std::string RotationBundle::nextAsset() {
    std::lock_guard<std::mutex> lock(mutex);
    // One full round from the position: at 2 of three assets it tries 2, 0, 1, and if 0 is enabled
    // the next call starts at 1. An empty list skips the loop, so there is no modulo by zero.
    for (std::size_t step = 0; step < assets.size(); ++step) {
        const std::size_t index = (position + step) % assets.size();
        if (assetManager.isEnabled(assets[index])) {
            position = (index + 1) % assets.size();
            return assets[index];
        }
    }
    // With no asset enabled the position stays where it was.
    return "";
}

Poco::JSON::Object::Ptr RotationBundle::getParameters() {
    std::lock_guard<std::mutex> lock(mutex);
    if (parameters.isNull()) {
        Poco::JSON::Array::Ptr ids = new Poco::JSON::Array;
        for (const std::string& id : assets) {
            ids->add(id);
        }
        parameters = new Poco::JSON::Object;
        parameters->set("assets", ids);
    }
    return parameters;
}
