#pragma once

#include "Services.h"
#include "api/ApiMessage.h"

#include "ReturnCode.h"

#include <memory>

class PortalApi;

using ApiRequest = std::shared_ptr<const ApiMessageReader>;
using ApiAnswer = std::shared_ptr<ApiResponseBuilder>;

// Each handler runs on the websocket thread and answers every request it
// returns from; an exception outside its catch clauses leaves it, and the
// request then gets no answer.

/// Answers at once and launches `reboot` 10 s later on the executor.
ApiAnswer handleReboot(const Services& services, const ApiRequest& request);
/// Launches the restore-defaults script; ERROR when it cannot be started.
/// Registered so that it runs and is answered as a job "reset-config" of the
/// settings queue, after the settings that came before it.
ApiAnswer handleResetConfig(const Services& services, const ApiRequest& request);
/// Sets logger levels from data.config and answers with every logger's name.
ApiAnswer handleLoggerControl(const Services& services, const ApiRequest& request);
/// Makes the channel in data the current one.
ApiAnswer handleSetChannel(const Services& services, const ApiRequest& request);
/// Replaces the channel list and its file, unless its version is the one held.
ApiAnswer handleSetChannelList(const Services& services, const ApiRequest& request);
/// Asks the player for a metadata report on its next tick.
ApiAnswer handleMetadataRequest(const Services& services, const ApiRequest& request);

/// Queues the updater's setUrl(url) and checkForUpdate on the executor; of
/// tasks queued meanwhile only the latest reaches the updater. Throws when
/// the updater does not exist.
void queueFirmwareCheck(const Services& services, const std::string& url);
/// Takes the firmware object of SET_FIRMWARE's data: OK when it names a
/// version and an image URL, E_UNSUPPORTED when it lacks one. A new
/// announcement is logged; one whose version is not the system's queues the
/// updater's setUrl and checkForUpdate. Throws for values that are no text
/// and when the updater does not exist.
vela::ReturnCode setFirmware(const Services& services, const Poco::JSON::Object::Ptr& data);
/// Answers OK when setFirmware accepted the data, else ERROR.
ApiAnswer handleSetFirmware(const Services& services, const ApiRequest& request);

/// Where diagnostics go: http for a "ws" portal, https for any other scheme,
/// the portal's host and port, the path "/api/v2/device/log". Throws the
/// network library's exception for a URL that does not parse.
std::string diagnosticsUploadUrl(const std::string& portalUrl);
/// Runs the diagnostics script, waits 5 s and uploads the archive to the
/// portal's host with PUT, each step of the upload bounded; logs the outcome,
/// never throws.
void uploadDiagnostics(Device& device);
/// For shutdown: an upload in progress is cut at once and none starts any more.
void stopDiagnosticsUploads();
/// Queues uploadDiagnostics and answers OK at once; while an upload is queued
/// or running it queues nothing.
ApiAnswer handleGetLogs(const Services& services, const ApiRequest& request);

/// Replaces the asset store's list with data.assets; ERROR naming the index
/// of an element that is no asset, nothing changed.
ApiAnswer handleSetAssets(const Services& services, const ApiRequest& request);
/// The same for the fallback tracks, with data.tracks.
ApiAnswer handleSetFallbackTracks(const Services& services, const ApiRequest& request);

/// Builds every action of data.actions, then queues one task that runs them
/// in the message's order: on the settings queue when one of them sets a
/// parameter, else on the executor; answers at once. An element that is no
/// object answers ERROR, and the actions before it still run.
ApiAnswer handleExecuteActions(const Services& services, const ApiRequest& request);

/// The asset bundles' ids, types and versions.
ApiAnswer handleListAssetBundles(const Services& services, const ApiRequest& request);
/// Stores or replaces the bundle in data.
ApiAnswer handleSetAssetBundle(const Services& services, const ApiRequest& request);
/// Deletes the bundles with data.id, or all of them for "*".
ApiAnswer handleDeleteAssetBundle(const Services& services, const ApiRequest& request);

/// Replaces the triggers of data.scope with data.triggers, unless
/// data.version is the one held; a message naming two scopes, or a trigger
/// that cannot be made, changes nothing.
ApiAnswer handleSetTriggers(const Services& services, const ApiRequest& request);

/// Applies each key of data through ParameterApi::setParameter, in key
/// order, every key even after a failure. OK when all succeeded; with one
/// key its result's text and code; with several a bare ERROR. Registered so
/// that every request is applied and answered as a job "set-parameter" of
/// the settings queue (SettingsQueue).
ApiAnswer handleSetParameter(const Services& services, const ApiRequest& request);

/// The tarnbox commands: set, list, get and delete instances and the failover
/// instance. A change that cannot be stored answers ERROR and changes nothing.
ApiAnswer handleSetTarnbox(const Services& services, const ApiRequest& request);
ApiAnswer handleSetTarnboxFailover(const Services& services, const ApiRequest& request);
ApiAnswer handleListTarnbox(const Services& services, const ApiRequest& request);
ApiAnswer handleGetTarnbox(const Services& services, const ApiRequest& request);
ApiAnswer handleGetTarnboxFailover(const Services& services, const ApiRequest& request);
ApiAnswer handleDeleteTarnbox(const Services& services, const ApiRequest& request);
ApiAnswer handleDeleteTarnboxFailover(const Services& services, const ApiRequest& request);

/// Binds the handlers above to their operations in `api`'s table; those that
/// change the stored settings queue their work on the settings queue of
/// `services`.
void registerApiHandlers(PortalApi& api, const Services& services);
