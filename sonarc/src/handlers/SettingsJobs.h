#pragma once

#include "Services.h"

#include <functional>
#include <string>

/// The one queue on which the portal's settings are applied: SET_PARAMETER
/// requests and older portals' flat messages, one at a time and in the order
/// they came, on the executor "default". A later setting then never overtakes
/// one whose service script still runs, and never runs a script beside it;
/// the websocket thread answers the other operations meanwhile.
namespace SettingsJobs {

/// Queues the jobs added from now on on the executor of `services` (main's
/// holders must outlive the queue's use); jobs queued before still run.
void init(const Services& services);
/// Queues `job` as `name`. Throws vela::InvalidStateException before init()
/// and once the executor has stopped; the job is then dropped.
void add(std::function<void()> job, const std::string& name);

} // namespace SettingsJobs
