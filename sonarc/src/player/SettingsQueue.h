#pragma once

#include "common/InOrderJobs.h"
#include "platform/HelperCut.h"

#include <chrono>
#include <memory>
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
    /// For the stop: drops the jobs not started (their answers could not be
    /// sent) and refuses later ones; a service script the running job waits
    /// for is ended at `deadline` as at its time-out. Returns how many were
    /// dropped.
    std::size_t stop(std::chrono::steady_clock::time_point deadline);

private:
    InOrderJobs jobs;
    // Shared with the jobs, which may outlive the queue.
    const std::shared_ptr<HelperCut> cut = std::make_shared<HelperCut>();
};
