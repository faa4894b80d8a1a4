#pragma once

#include "ApiHandlerLinks.h"
#include "api/ApiMessage.h"

#include <memory>

class PortalApi;

using ApiRequest = std::shared_ptr<const ApiMessageReader>;
using ApiAnswer = std::shared_ptr<ApiResponseBuilder>;

// Each handler runs on the websocket thread and answers every request it
// returns from; an exception outside its catch clauses leaves it, and the
// request then gets no answer.

/// Answers at once and launches `reboot` 10 s later on the executor.
ApiAnswer handleReboot(const ApiHandlerLinks& links, const ApiRequest& request);
/// Launches the restore-defaults script; ERROR when it cannot be started.
ApiAnswer handleResetConfig(const ApiHandlerLinks& links, const ApiRequest& request);
/// Sets logger levels from data.config and answers with every logger's name.
ApiAnswer handleLoggerControl(const ApiHandlerLinks& links, const ApiRequest& request);
/// Makes the channel in data the current one.
ApiAnswer handleSetChannel(const ApiHandlerLinks& links, const ApiRequest& request);
/// Replaces the channel list and its file, unless its version is the one held.
ApiAnswer handleSetChannelList(const ApiHandlerLinks& links, const ApiRequest& request);
/// Asks the player for a metadata report on its next tick.
ApiAnswer handleMetadataRequest(const ApiHandlerLinks& links, const ApiRequest& request);

/// Binds the handlers above to their operations in `api`'s table.
void registerApiHandlers(PortalApi& api, const ApiHandlerLinks& links);
