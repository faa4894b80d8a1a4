/*
 * Moves packets from the writers to the attached sink through a list guarded by one mutex and one
 * condition variable. writePacket appends, or waits when a bound is reached; the dispatcher thread
 * in run() pops a packet, updates the counters and delivers it with the mutex released. Two
 * waiting flags tell each side whether the other needs a wake-up. The state leaves RUNNING through
 * drain, which lets the queue empty first, or flush, which discards it, and does not return.
 */
#include "audio/PacketFifoImpl.h"

#include "audio/AudioPacket.h"
#include "audio/PacketSink.h"
#include "QuotedText.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cmath>
#include <exception>

namespace vela {

PacketFifoImpl::PacketFifoImpl(const ObjectBase& owner, const Rational& timebase, unsigned int capacityMs)
    : PacketSinkImpl(owner.getObjectName(), &owner.getLogger()),
      PacketSourceImpl(owner.getObjectName(), &owner.getLogger()),
      log(owner.getLogger()),
      capacityMs(capacityMs),
      timeBase(timebase) {
    // Links the sink side to the source side, so that drain and flush can be passed on to the
    // attached sink.
    sourceSide = static_cast<PacketSourceImpl*>(this);
    // Milliseconds become time-base units: 200 ms at 1/48000 gives 9600.
    const double units = capacityMs * 0.001 / (double(timebase.numerator) / double(timebase.denominator));
    // Below one unit the first writer would wait for ever.
    if (!(units >= 1.0)) {
        capacity = 1;
    } else if (units >= 9.0e18) {
        capacity = INT64_MAX;
    } else {
        capacity = std::llround(units);
    }
    // Started last, because the thread uses the queue, the flags and the capacity, which must be
    // set by then.
    dispatcher = std::thread([this] { run(); });
}

PacketFifoImpl::~PacketFifoImpl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state != STOPPED) {
            poco_information(log, "worker still running. signaling stop...");
        }
        stopRequest = true;
        changed.notify_all();
    }
    // Joined with the mutex released, since run() must take it again to leave. Packets still
    // queued are then dropped undelivered.
    dispatcher.join();
    queue.clear();
    PacketSourceImpl::sink.reset();
}

long long PacketFifoImpl::toUnit(std::int64_t units, int unit) const {
    // 1024 units at 1/44100 give 23220 microseconds, and 23 milliseconds after the truncation
    // below.
    const long long micros = std::llround(double(timeBase.numerator) / double(timeBase.denominator) * 1000000.0 *
                                          static_cast<double>(units));
    if (unit == 1000000) {
        return micros;
    }
    if (unit == 1000) {
        return micros / 1000;
    }
    return -1;
}

void PacketFifoImpl::append(const AudioPacket& packet) {
    queue.push_back(packet);
    queuedDuration += packet.packet.duration;
    queuedBytes += packet.packet.size;
    packetCount += 1;
    // The flag is set only on an empty queue, so one wake-up per idle spell is enough; a busy
    // dispatcher finds further packets by itself.
    if (dispatcherWaiting) {
        dispatcherWaiting = false;
        changed.notify_all();
    }
}

ReturnCode PacketFifoImpl::writePacket(AudioPacket& packet) {
    std::unique_lock<std::mutex> lock(mutex);
    if (state != RUNNING) {
        poco_error_f1(log, "state (%d) is not RUNNING. cannot write packet.", static_cast<int>(state));
        return ReturnCode::E_BADSTATE;
    }
    if (packet.timeBase.num != timeBase.numerator || packet.timeBase.den != timeBase.denominator) {
        poco_error(log, "incoming packet has mismatched timebase.");
        poco_notice_f3(
            log, "packet=(%d/%d) fifo=(%s)", packet.timeBase.num, packet.timeBase.den,
            Poco::format("%d/%d", static_cast<int>(timeBase.numerator), static_cast<int>(timeBase.denominator)));
        return ReturnCode::E_BADVAL;
    }
    if (!isFull()) {
        append(packet);
        return ReturnCode::OK;
    }

    // Full: hand the guard back so a drain or flush can get in, wait once.
    writerWaiting = true;
    GuardPause pause(*this);
    changed.wait(lock);
    // Once the state has left RUNNING the sink is STOPPED (drain and flush need
    // the guard first), and resume() says so at once. Holding the guard again,
    // the state cannot leave RUNNING.
    if (pause.resume(lock) && state == RUNNING) {
        append(packet);
        return ReturnCode::OK;
    }
    poco_notice(log, "state not RUNNING anymore. abort packet write.");
    return ReturnCode::E_BADSTATE;
}

void PacketFifoImpl::deliver(AudioPacket& packet) {
    const std::shared_ptr<PacketSink> target = PacketSourceImpl::sink;
    if (!target) {
        return;
    }
    // The dispatcher must outlive any sink failure: drop the packet, go on.
    try {
        static_cast<void>(target->writePacket(packet));
    } catch (const std::exception& e) {
        poco_error_f1(log, "packet sink failed, packet dropped: %s", vela::quotedText(e.what()));
    } catch (...) {
        poco_error(log, "packet sink failed, packet dropped: unknown exception");
    }
}

void PacketFifoImpl::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopRequest) {
        // Reached when a flush came in while the last packet was being delivered.
        if (state == STOPPED) {
            stopRequest = true;
            break;
        }
        if (queue.empty()) {
            if (state == DRAINING) {
                poco_information(log, "internal draining complete. state --> STOPPED");
                state = STOPPED;
                stopRequest = true;
                changed.notify_all();
                break;
            }
            dispatcherWaiting = true;
            changed.wait(lock);
            if (queue.empty()) {
                poco_notice(log, "still empty. about to stop?");
                continue;
            }
        }
        AudioPacket packet = std::move(queue.front());
        queue.pop_front();
        // Uncounted before delivery, with the same values that append added, because the sink may
        // change the packet's fields. The FIFO can therefore report empty while its last packet is
        // still being written.
        queuedDuration -= packet.packet.duration;
        queuedBytes -= packet.packet.size;
        packetCount -= 1;
        // Removing one packet may not make room after a long one was taken in, so the writer
        // sleeps on until all three bounds are clear.
        if (writerWaiting && !isFull()) {
            writerWaiting = false;
            changed.notify_all();
        }
        lock.unlock();
        deliver(packet);
        lock.lock();
    }
    lock.unlock();
    poco_information(log, "dispatcher thread bailing out.");
}

void PacketFifoImpl::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    if (state != RUNNING) {
        poco_error_f1(log, "cannot drain from state=%d", static_cast<int>(state));
        return;
    }
    // A waiting dispatcher means an empty queue, so there is nothing to deliver and the state can
    // go straight to STOPPED.
    if (dispatcherWaiting) {
        dispatcherWaiting = false;
        state = STOPPED;
        changed.notify_all();
        return;
    }
    state = DRAINING;
    // The dispatcher reports STOPPED only after its last delivery has returned, so a sink that
    // blocks holds up this call too.
    changed.wait(lock, [this] { return state == STOPPED; });
    poco_information(log, "drain complete.");
}

void PacketFifoImpl::flush() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A packet already handed to the sink is not recalled; the dispatcher sees the new state
        // once that write returns.
        state = STOPPED;
        queue.clear();
        packetCount = 0;
        queuedDuration = 0;
        queuedBytes = 0;
        changed.notify_all();
    }
    poco_information(log, "flushed");
}

} // namespace vela
