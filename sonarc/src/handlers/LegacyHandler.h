#pragma once

#include "Services.h"

#include <Poco/JSON/Object.h>

/// Applies the flat settings messages (no "apiVersion") of older portals,
/// without an answer. Keeps what it last applied, to act on changes only.
/// init() runs on the main thread before the connection starts; afterwards
/// the messages are applied as jobs "legacy-settings" of the settings queue
/// (SettingsQueue), in order with the other settings: the scripts they
/// start must not hold the portal.
namespace LegacyHandler {

/// Keeps `services` (main's holders must outlive the handler's use) and
/// starts from the stored web-interface and USB-tracks switches; forgets
/// everything remembered before.
void init(const Services& services);
/// Queues apply() of `message`.
void handleMessage(Poco::JSON::Object::Ptr message);
/// handleV3 while the selected API version is above 2, else handleV2.
void apply(const Poco::JSON::Object::Ptr& message);
void handleV3(const Poco::JSON::Object::Ptr& message);
void handleV2(const Poco::JSON::Object::Ptr& message);

} // namespace LegacyHandler
