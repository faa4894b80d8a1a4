#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/// Bounds the stop from its signal: should the process still run `bound`
/// after the first stop signal (see StopSignal.h, whose handlers must be
/// installed first), `expire` gets what the executors' workers still run
/// (see vela::Executors::runningTasks) on a thread of its own; main's logs
/// them and ends the process. Armed by the signal whatever every other
/// thread is doing, main's included; kept to the end of the process, it
/// bounds what runs after main too. Destroying it disarms it.
class StopBackstop {
public:
    using Expiry = std::function<void(const std::vector<std::string>& running)>;

    StopBackstop(std::chrono::milliseconds bound, Expiry expire);
    ~StopBackstop();
    StopBackstop(const StopBackstop&) = delete;
    StopBackstop& operator=(const StopBackstop&) = delete;

private:
    /// Written once, by the destructor.
    int disarmFds[2] = {-1, -1};
    std::thread watcher;
};
