#pragma once

#include "common/InOrderJobs.h"

#include <string>

/// The one queue on which the stored settings change and their service
/// scripts run, one job at a time in the order they came: the portal's
/// SET_PARAMETER and RESET_CONFIG, the SET_PARAMETER actions of EXECUTE_ACTIONS
/// and of the schedule, and older portals' flat settings messages. A later
/// setting is then neither overtaken by an earlier one whose script still
/// runs, nor run beside it, nor undone by its put-back at a time-out.
class SettingsQueue {
public:
    /// The jobs run on the executor the source gives (main's "default").
    explicit SettingsQueue(InOrderJobs::ExecutorSource executor);

    /// Queues `job` as `name`. Throws vela::InvalidStateException once
    /// stopped, and what the executor source throws; the job is then dropped.
    void add(InOrderJobs::Job job, const std::string& name);

private:
    InOrderJobs jobs;
};
