/*
 * Holds the text of words that modules share: who caused a change, which operation passes between
 * portal and device, and what type an action has. Each value repeats its constant's name.
 */
#include "Keywords.h"

const std::string ChangeOrigin::BOOT = "BOOT";
const std::string ChangeOrigin::ACTION = "ACTION";
const std::string ChangeOrigin::LOCAL_API = "LOCAL_API";

const std::string PortalOperation::SET_ASSETS = "SET_ASSETS";
const std::string PortalOperation::SET_TRIGGERS = "SET_TRIGGERS";
const std::string PortalOperation::SET_FALLBACK_TRACKS = "SET_FALLBACK_TRACKS";

const std::string PortalOperationOut::ANNOUNCE = "ANNOUNCE";
const std::string PortalOperationOut::CHANNEL_CHANGED = "CHANNEL_CHANGED";

const std::string ActionType::FLUSH_EVENTS = "FLUSH_EVENTS";
const std::string ActionType::SET_PARAMETER = "SET_PARAMETER";
