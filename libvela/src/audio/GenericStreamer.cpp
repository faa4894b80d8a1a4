/*
 * Captures stereo 16-bit audio from an ALSA device and distributes it to endpoints, either as it
 * is or as one mono channel each. `GenericStreamer` forwards to `Impl`, whose single worker thread
 * moves through STOPPED, OPENING, STREAMING and DRAINING. Control calls do not change that state:
 * they wire the graph under `mutex` and set `runRequest`, which the worker follows. Frames run
 * from the capture source through the optional level meter to the main replicator, and from there
 * to endpoints or the channel splitter. A device I/O error leads to reopening with a back-off,
 * other errors end the run until the next start.
 */
#include "audio/GenericStreamer.h"

#include "ErrorRepeatCounter.h"
#include "FrameFormat.h"
#include "RetryBackoff.h"
#include "audio/AlsaFrameSource.h"
#include "audio/ChannelsSplit.h"
#include "audio/FrameReplicator.h"
#include "audio/Rational.h"
#include "audio/StreamerEndpoint.h"
#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace vela {

namespace {

using State = GenericStreamer::State;

// `start` does not wake the worker, so this is also the longest an idle streamer takes to notice
// it.
constexpr auto kIdlePoll = std::chrono::milliseconds(200);
// For a device that does not open at the start of a run; reopening after a capture error uses
// `reopenBackoff`.
constexpr auto kOpenRetry = std::chrono::seconds(2);
/// How long one wait for captured audio lasts before the flags are read again.
constexpr unsigned int kCaptureWaitMs = 200;
// The longest the destructor waits for the device to close.
constexpr auto kCloseWait = std::chrono::milliseconds(500);
/// The level trigger's report of silence: not a failure of the endpoint.
const char* const kBelowTrigger = "Audio level below trigger, stop streaming...";

} // namespace

/// `mutex` guards the endpoint list, the graph's wiring and the state
/// callback; the worker holds it around each capture read, so nothing is
/// rewired under a read, but waits for the audio outside it: a stalled
/// device holds no control call. Lock order: `mutex`, then an endpoint's.
class GenericStreamer::Impl {
public:
    /// `mutex` for a control call. The worker takes it again right after
    /// each read, which a plain mutex lets it win for seconds: it waits
    /// instead while a control call is waiting.
    class ControlLock {
    public:
        // Counted before locking, so the worker sees a caller that is still blocked on the mutex
        // and lets it go first.
        explicit ControlLock(const Impl& impl) : impl(impl) {
            ++impl.controlWaiting;
            impl.mutex.lock();
        }
        // The count drops while the mutex is held, so the worker cannot test it, miss the change
        // and then sleep through the notification. With two callers it goes from 2 to 1, which
        // keeps the worker waiting, and then to 0.
        ~ControlLock() {
            --impl.controlWaiting;
            impl.mutex.unlock();
            impl.controlDone.notify_all();
        }
        ControlLock(const ControlLock&) = delete;
        ControlLock& operator=(const ControlLock&) = delete;

    private:
        const Impl& impl;
    };

    Impl(Poco::Logger& log, const std::string& device, int sampleRate, unsigned int bufferSize, unsigned int periodSize,
         bool multiThread);
    ~Impl();

    void start();
    void stop(bool close);
    ReturnCode addEndpoint(const std::shared_ptr<StreamerEndpoint>& endpoint, ChannelId channel);
    void stopByEndpointFailure(bool enable);
    void enableLevelMeter(int windowMs);
    MeterLevels getMeterLevels(ChannelId channel) const;

    // `changeState` looks names up with `at`, which throws for a missing key, so a new state needs
    // an entry here.
    static const std::map<State, std::string>& initStates() {
        static const std::map<State, std::string> names{{State::STOPPED, "STOPPED"},
                                                        {State::OPENING, "OPENING"},
                                                        {State::STREAMING, "STREAMING"},
                                                        {State::DRAINING, "DRAINING"}};
        return names;
    }

    Poco::Logger& log;
    const std::string device;
    const FrameFormat captureFormat;
    // Set by the destructor alone; ends `run` and any `rest`.
    std::atomic<bool> exitRequest{false};
    // Changed only by the worker, through `changeState`; other threads just read it.
    std::atomic<State> state{State::STOPPED};
    // What the callers want, as opposed to `state`, which is how far the worker has got.
    std::atomic<bool> runRequest{false};
    std::shared_ptr<AlsaFrameSource> captureSource;
    std::shared_ptr<FrameReplicator> mainReplicator;
    std::shared_ptr<ChannelsSplit> channelSplitter;
    // One replicator per channel in use, fed with mono by the splitter and created with the
    // channel's first endpoint.
    std::map<ChannelId, std::shared_ptr<FrameReplicator>> channelReplicators;
    std::shared_ptr<LevelMeter> levelMeter;
    // Used to enable, disable and list the endpoints; the audio reaches them through the
    // replicators.
    std::vector<std::shared_ptr<StreamerEndpoint>> endpoints;
    /// Endpoints carrying our failure callback, to be cleared when we go.
    std::vector<std::shared_ptr<StreamerEndpoint>> watchedEndpoints;
    std::function<void(State)> stateCallback;
    const std::map<State, std::string>* stateNames;
    mutable std::mutex mutex;
    mutable std::atomic<int> controlWaiting{0};
    mutable std::condition_variable controlDone;
    std::thread worker;

private:
    void run();
    void pass();
    void stream();
    void drainEndpoints();
    void open();
    void changeState(State next);
    void failed(const std::string& text);
    /// A capture device that failed is closed and opened again after a
    /// back-off, while the run request holds.
    void captureFailed(const std::string& text);
    void disableAll(bool close);
    /// Waits up to `duration` unless the exit request comes first.
    void rest(std::chrono::milliseconds duration);

    // Serves the sleep in `rest` only, so it plays no part in the lock order of the graph.
    std::mutex sleepMutex;
    std::condition_variable wake;
    /// Worker only: the device is being reopened after a capture error.
    bool reopening = false;
    // Starts at 100 ms and is limited to 5 s.
    RetryBackoff reopenBackoff{std::chrono::milliseconds(100), std::chrono::seconds(5)};
    ErrorRepeatCounter captureErrors;
};

GenericStreamer::Impl::Impl(Poco::Logger& log, const std::string& device, int sampleRate, unsigned int bufferSize,
                            unsigned int periodSize, bool multiThread)
    : log(log),
      device(device),
      captureFormat(ChannelLayout::STEREO, SampleFormat::S16I, sampleRate),
      stateNames(&initStates()) {
    poco_information_f2(log, "Creating generic streamer for device='%s', multiThread='%s'", device,
                        std::string(multiThread ? "YES" : "NO"));
    captureSource = std::make_shared<AlsaFrameSource>(device, captureFormat, bufferSize, periodSize);
    mainReplicator = std::make_shared<FrameReplicator>(multiThread);
    captureSource->setFrameSink(mainReplicator);
    // Started in the body because `run` uses members declared after `worker`, such as `sleepMutex`
    // and `reopenBackoff`, which must be constructed first.
    worker = std::thread([this] { run(); });
}

// The order matters: set the flags, wake the worker from either of its waits, join it, and only
// then take the graph apart. After the join the worker can no longer touch the members, so they
// are released without `mutex`.
GenericStreamer::Impl::~Impl() {
    poco_information(log, "stopping all streamers");
    disableAll(true);
    exitRequest = true;
    runRequest = false;
    {
        // Locking between setting the flag and notifying closes the gap in which `rest` has tested
        // the flag but is not yet waiting.
        std::lock_guard<std::mutex> lock(sleepMutex);
        wake.notify_all();
    }
    captureSource->wakeUp();
    worker.join();
    // The endpoints are the caller's too: our callback must not outlive us.
    for (const auto& endpoint : watchedEndpoints) {
        endpoint->setStatusCallback({});
    }
    stateCallback = nullptr;
    endpoints.clear();
    watchedEndpoints.clear();
    levelMeter.reset();
    channelReplicators.clear();
    channelSplitter.reset();
    mainReplicator.reset();
    // Closing a device whose sound server hangs takes the server's timeout
    // (30 s with PulseAudio): after half a second the device is left to a thread
    // of its own, with nothing of the graph behind it.
    captureSource->detachFrameSink();
    // Shared, because a detached closer can outlive this destructor and still has to fulfil the
    // promise.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    // The source moves into the thread, so the slow release happens there. The lambda is mutable
    // because it resets its own copy.
    std::thread closer([source = std::move(captureSource), closed]() mutable {
        source.reset();
        closed->set_value();
    });
    // A close that takes 30 ms is joined; one that takes 30 s is left behind after 500 ms. One of
    // the two calls is required, as destroying a joinable thread terminates the program.
    if (done.wait_for(kCloseWait) == std::future_status::ready) {
        closer.join();
    } else {
        closer.detach();
    }
}

// Called by control threads and, when draining, by the worker itself, which must not hold `mutex`
// at that point.
void GenericStreamer::Impl::disableAll(bool close) {
    ControlLock lock(*this);
    for (const auto& endpoint : endpoints) {
        endpoint->disable(close);
    }
}

// Endpoints are enabled before the run request is set, so they are ready when the first frame
// arrives. The results are dropped: one endpoint that cannot start does not keep the others from
// starting.
void GenericStreamer::Impl::start() {
    poco_information(log, "starting all streamers");
    {
        ControlLock lock(*this);
        for (const auto& endpoint : endpoints) {
            static_cast<void>(endpoint->enable());
        }
    }
    runRequest = true;
}

// Returns without waiting for STOPPED. The wake-up ends the capture wait, after which `stream`
// finds the request gone and goes to DRAINING.
void GenericStreamer::Impl::stop(bool close) {
    poco_information(log, "stopping all streamers");
    disableAll(close);
    runRequest = false;
    captureSource->wakeUp();
}

// The endpoint must not be null. It is told its format first, and a refusal returns before
// anything is wired or listed. At 48000 Hz, ALL gives it stereo at 48000 and a single channel
// gives mono at 48000. It is not enabled here; `start` does that.
ReturnCode GenericStreamer::Impl::addEndpoint(const std::shared_ptr<StreamerEndpoint>& endpoint, ChannelId channel) {
    const std::string channelName = getChannelName(channel);
    poco_information_f3(log, "Add endpoint '%s' to audio source '%s', channel id %s", endpoint->getObjectName(), device,
                        channelName);
    ControlLock lock(*this);
    if (channel == ChannelId::ALL) {
        const ReturnCode set = endpoint->setInFrameFormat(captureFormat);
        if (set != ReturnCode::OK) {
            return set;
        }
        mainReplicator->addFrameSink(endpoint);
    } else {
        const ReturnCode set = endpoint->setInFrameFormat(
            FrameFormat(ChannelLayout::MONO, captureFormat.sampleFormat(), captureFormat.sampleRate()));
        if (set != ReturnCode::OK) {
            return set;
        }
        poco_information_f1(log, "creating splitter for channel [%s]", channelName);
        // Created for the first single-channel endpoint and shared by all channels from then on.
        if (!channelSplitter) {
            channelSplitter = std::make_shared<ChannelsSplit>(captureFormat, Rational(1, captureFormat.sampleRate()));
            mainReplicator->addFrameSink(channelSplitter);
        }
        // The lookup inserts a null entry for a new channel, and the reference lets the next lines
        // fill it. A second endpoint on the same channel just joins the existing replicator.
        std::shared_ptr<FrameReplicator>& replicator = channelReplicators[channel];
        if (!replicator) {
            // Only the main replicator delivers on threads of its own.
            replicator = std::make_shared<FrameReplicator>(false);
            channelSplitter->setFrameSink(replicator, channel);
        }
        replicator->addFrameSink(endpoint);
    }
    endpoints.push_back(endpoint);
    return ReturnCode::OK;
}

// Covers the endpoints present at the time of the call, so it has to come after `addEndpoint`.
void GenericStreamer::Impl::stopByEndpointFailure(bool enable) {
    if (!enable) {
        return;
    }
    ControlLock lock(*this);
    // Runs under the endpoint's lock on the writing thread: only the run
    // request changes, the worker does the rest.
    auto onStatus = [this](bool streaming, const std::string& message) {
        // Compares the text itself, so the constant must match the endpoint's message word for
        // word, or silence would end the run.
        if (streaming || message == kBelowTrigger) {
            return;
        }
        poco_information_f1(log, "A streamer endpoint has stopped: %s", message);
        // Taking `mutex` here would reverse the lock order, since the endpoint's lock is already
        // held. The flag is atomic and needs none.
        runRequest = false;
    };
    for (const auto& endpoint : endpoints) {
        endpoint->setStatusCallback(onStatus);
        watchedEndpoints.push_back(endpoint);
    }
}

// Puts the meter between the capture source and the main replicator. The first call fixes the
// window; later ones change nothing.
void GenericStreamer::Impl::enableLevelMeter(int windowMs) {
    ControlLock lock(*this);
    if (levelMeter) {
        return;
    }
    auto meter = std::make_shared<LevelMeter>(captureFormat, windowMs);
    // For a moment the meter has no sink behind it. The lock keeps the worker from reading a frame
    // until the next line has joined the path again.
    captureSource->setFrameSink(meter);
    meter->setFrameSink(mainReplicator);
    levelMeter = std::move(meter);
}

// Only the pointer is fetched under the lock; the shared ownership keeps the meter valid for the
// query after it. Throws when no meter was enabled.
MeterLevels GenericStreamer::Impl::getMeterLevels(ChannelId channel) const {
    std::shared_ptr<LevelMeter> meter;
    {
        ControlLock lock(*this);
        meter = levelMeter;
    }
    if (!meter) {
        throw Poco::NotFoundException("level meter not enabled");
    }
    return meter->getLevels(channel);
}

// Start and stop do not cut this short, and a duration that is already over returns at once.
void GenericStreamer::Impl::rest(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    wake.wait_for(lock, duration, [this] { return exitRequest.load(); });
}

// Runs on the worker. The new state is stored before the callback, which therefore sees it through
// `getState`. The callback is copied and then called without `mutex`, so it may make control
// calls, but it must not destroy the streamer, whose destructor joins this very thread.
void GenericStreamer::Impl::changeState(State next) {
    if (next == state) {
        return;
    }
    poco_information_f2(log, "Changing state from %s to %s", stateNames->at(state), stateNames->at(next));
    state = next;
    std::function<void(State)> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = stateCallback;
    }
    if (callback) {
        callback(next);
    }
}

// Ends the run for good: DRAINING clears the run request, so streaming resumes only after another
// start. `captureFailed` is the counterpart that tries again.
void GenericStreamer::Impl::failed(const std::string& text) {
    poco_error_f1(log, "error occurred while streaming: '%s'", quotedText(text));
    captureSource->close();
    changeState(State::DRAINING);
}

void GenericStreamer::Impl::run() {
    poco_information(log, "worker thread started");
    while (!exitRequest) {
        // The thread's boundary: whatever a pass throws ends streaming as a
        // capture error does.
        try {
            pass();
        } catch (const std::exception& e) {
            failed(e.what());
        } catch (...) {
            failed("unknown exception");
        }
    }
    poco_information(log, "worker thread bailing out.");
}

// Does one short step for the current state, so that `run` gets to test the exit request between
// steps.
void GenericStreamer::Impl::pass() {
    switch (state.load()) {
    case State::STOPPED:
        if (runRequest) {
            changeState(State::OPENING);
        } else {
            rest(kIdlePoll);
        }
        break;
    case State::OPENING:
        open();
        break;
    case State::STREAMING:
        stream();
        break;
    case State::DRAINING:
        drainEndpoints();
        break;
    default:
        poco_warning_f1(log, "invalid streamer state %d", static_cast<int>(state.load()));
        break;
    }
}

void GenericStreamer::Impl::open() {
    if (reopening && !reopenBackoff.due()) {
        // Rounded up, so that 0.4 ms left becomes a rest of 1 ms rather than a string of
        // zero-length ones until the time is due.
        rest(std::chrono::ceil<std::chrono::milliseconds>(reopenBackoff.next() - RetryBackoff::Clock::now()));
        return;
    }
    // The device can still be open from the last run, as a normal stop does not close it;
    // streaming then resumes directly.
    if (captureSource->isOpen() || captureSource->open() == ReturnCode::OK) {
        changeState(State::STREAMING);
    } else if (reopening) {
        // No rest here: the next pass finds the back-off not due and rests at the top.
        reopenBackoff.failed();
    } else {
        rest(kOpenRetry);
    }
}

void GenericStreamer::Impl::stream() {
    // A wake-up (stop, destruction) or a stalled device ends the wait early.
    ReturnCode result = captureSource->waitForFrame(kCaptureWaitMs);
    if (result == ReturnCode::OK) {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives way to control calls already counted by `ControlLock`. The wait releases the
        // mutex, so they can get in, and holds it again for the read.
        controlDone.wait(lock, [this] { return controlWaiting == 0; });
        result = captureSource->readFrame(nullptr);
    }
    // Only a frame actually read ends the reopening. A device that opens but fails on its first
    // read keeps its growing back-off and its count of repeated errors.
    if (result == ReturnCode::OK && reopening) {
        reopening = false;
        reopenBackoff.succeeded();
        captureErrors = ErrorRepeatCounter();
    }
    // An overrun loses audio but not the device, so streaming goes on. A timeout is not even
    // logged; it just brings the worker to the check of the run request below.
    if (result == ReturnCode::E_PIPE) {
        poco_information(log, "xrun occurred from Alsa input.");
    } else if (result == ReturnCode::E_IO) {
        captureFailed(result.text);
        return;
    } else if (result != ReturnCode::OK && result != ReturnCode::E_TIMEOUT) {
        failed(result.text);
        return;
    }
    if (!runRequest) {
        changeState(State::DRAINING);
    }
}

void GenericStreamer::Impl::captureFailed(const std::string& text) {
    const std::string line = "error occurred while streaming: '" + text + "'";
    // The counter decides whether this occurrence is logged, so a device that stays away does not
    // fill the log with the same line.
    if (captureErrors.count(line)) {
        poco_error(log, captureErrors.repeats() == 0
                            ? line
                            : line + " (repeated " + std::to_string(captureErrors.repeats()) + " times)");
    }
    captureSource->close();
    // A stop that came before the error wins over reopening.
    if (!runRequest) {
        changeState(State::DRAINING);
        return;
    }
    reopening = true;
    // Recorded before the state changes, so `open` waits for the back-off before its first
    // attempt.
    reopenBackoff.failed();
    changeState(State::OPENING);
}

void GenericStreamer::Impl::drainEndpoints() {
    disableAll(true);
    // `failed` gets here with the request still set; left that way, STOPPED would go straight back
    // to OPENING.
    runRequest = false;
    changeState(State::STOPPED);
}

// The base comes first, as `getLogger` needs it; `Impl` keeps a reference to that logger.
GenericStreamer::GenericStreamer(const std::string& device, int sampleRate, unsigned int bufferSize,
                                 unsigned int periodSize, bool multiThread)
    : ObjectBase("generic-streamer"),
      impl(std::make_unique<Impl>(getLogger(), device, sampleRate, bufferSize, periodSize, multiThread)) {}

// Defined here, where `Impl` is complete, as the `unique_ptr` needs that to delete it.
GenericStreamer::~GenericStreamer() = default;

void GenericStreamer::start() {
    impl->start();
}

void GenericStreamer::stop(bool close) {
    impl->stop(close);
}

ReturnCode GenericStreamer::addEndpoint(const std::shared_ptr<StreamerEndpoint>& endpoint, ChannelId channel) {
    return impl->addEndpoint(endpoint, channel);
}

// Reads the atomic without a lock, so it neither waits for the worker nor reflects a start or stop
// the worker has yet to act on.
GenericStreamer::State GenericStreamer::getState() const {
    return impl->state;
}

void GenericStreamer::setStateCallback(const std::function<void(State)>& callback) {
    Impl::ControlLock lock(*impl);
    // A state change that has already copied the old callback may still call it once after this
    // returns.
    impl->stateCallback = callback;
}

void GenericStreamer::stopByEndpointFailure(bool enable) {
    impl->stopByEndpointFailure(enable);
}

// Returns a copy of the list, which later additions do not change; the endpoints themselves are
// shared.
std::vector<std::shared_ptr<StreamerEndpoint>> GenericStreamer::getEndpoints() const {
    Impl::ControlLock lock(*impl);
    return impl->endpoints;
}

void GenericStreamer::enableLevelMeter(int windowMs) {
    impl->enableLevelMeter(windowMs);
}

MeterLevels GenericStreamer::getMeterLevels(ChannelId channel) const {
    return impl->getMeterLevels(channel);
}

} // namespace vela
