/*
 * Shapes the gain at the start and end of a source, and carries fade, speed, source-node and
 * EQ-match changes between host parameters, setters and audio processing. Live values sit in
 * atomics that the processing code reads, and host parameters mirror them. Fade changes made on
 * the message thread go straight to the parameters, while other threads update the atomics first
 * and post the parameter write. Speed changes leave a pending mark that a timer on the message
 * thread turns into a callback. The same timer releases retired source nodes, so its start and
 * stop conditions must serve both jobs.
 */
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"

#include "lumora_core/Models/LumoraNodes/LumoraInputNodeInternals.h"
#include "lumora_core/dsp/FadeCurveLUT.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <cmath>

namespace LumoraNodes
{
using namespace input_node_detail;

namespace
{
/** Halves away from zero, in double precision. */
std::int64_t roundAway (double v) noexcept
{
    return (std::int64_t) std::round (v);
}

// Linear interpolation in a table of 4096 entries. Position must already lie in 0..1, since a
// negative one would index before the table. Position 0.5 scales to 2047.5, giving the midpoint of
// entries 2047 and 2048.
float tableGain (const float* table, float position) noexcept
{
    const float scaled = position * 4095.0f;
    const int i = (int) scaled;
    const float f = scaled - (float) i;
    const float a = table[juce::jmin (i, 4095)];
    // Capping at 4094 before adding 1 keeps the upper neighbour inside the table. At position 1.0
    // both reads hit entry 4095 and the fraction is 0.
    const float b = table[juce::jmin (i, 4094) + 1];
    return a + f * (b - a);
}

// A curve index outside 0..7 falls back to table 0, so a stray number cast to FadeCurve still gets
// a table.
const float* tableFor (int curve) noexcept
{
    return LumoraDSP::FadeCurveLUT::getCurveTable (curve >= 0 && curve <= 7 ? curve : 0);
}

/** Steps one fade's live values when its length or curve changes; no parameter
    writes and no callback. */
void stepActiveFade (double lengthMs, int curve, std::atomic<double>& activeMs, std::atomic<int>& activeCurve,
                     std::atomic<const float*>& curveTable) noexcept
{
    if (! std::isfinite (lengthMs))
        return;

    // A negative length counts as no fade. Differences up to 0.001 ms with the same curve are
    // ignored, so repeated calls with equal values store nothing.
    const auto length = juce::jmax (0.0, lengthMs);
    if (std::abs (length - activeMs.load()) > 0.001 || curve != activeCurve.load())
    {
        activeMs.store (length, std::memory_order_release);
        activeCurve.store (curve, std::memory_order_release);
        // The table pointer moves only once the tables are initialised. Before that it keeps its
        // old value, and publishCurveTables can later set it from the curve index stored above.
        if (LumoraDSP::FadeCurveLUT::s_initialized.load (std::memory_order_acquire))
            curveTable.store (tableFor (curve), std::memory_order_release);
    }
}
} // namespace

//==============================================================================
float LumoraInputNode::calculateFadeGain (float position, FadeCurve curve)
{
    // Non-finite positions are treated as 0, so NaN can't pass through the limit and reach the
    // audio.
    const float x = juce::jlimit (0.0f, 1.0f, std::isfinite (position) ? position : 0.0f);
    constexpr float halfPi = 1.5707964f;
    constexpr float pi = 3.1415927f;
    float g;

    switch (curve)
    {
        case FadeCurve::Logarithmic: g = std::log10 (1.0f + 9.0f * x); break;
        // The divisor is e squared minus 1, which makes the curve end at exactly full gain, within
        // float rounding, when x is 1.
        case FadeCurve::Exponential: g = (std::exp (2.0f * x) - 1.0f) / 6.389056f; break;
        // Blends a slow cosine start into a sine finish, weighted by x. At x = 0.5 the two halves
        // are about 0.146 and 0.354, which add up to 0.5.
        case FadeCurve::SCurve:      g = (1.0f - x) * (1.0f - std::cos (x * halfPi)) + x * std::sin (x * halfPi); break;
        case FadeCurve::Cosine:      g = (1.0f - std::cos (pi * x)) / 2.0f; break;
        case FadeCurve::EqualPower:  g = std::sin (x * halfPi); break;
        case FadeCurve::Parabolic:   g = x * x; break;
        case FadeCurve::SquareRoot:  g = std::sqrt (x); break;
        case FadeCurve::Linear:
        default:                     g = x; break;
    }

    return juce::jlimit (0.0f, 1.0f, g);
}

// Multiplies the block in place by the fade gains. firstPosition is the source position of the
// block's first sample, at the given rate, so the fades stay correct however the audio is split
// into blocks.
void LumoraInputNode::applyFades (juce::AudioBuffer<float>& buffer, std::int64_t firstPosition, int numSamples, double rate)
{
    // Writing the test as a negated comparison also rejects a NaN rate. The same form is used for
    // the fade lengths below.
    if (numSamples < 1 || ! (rate > 0.0) || buffer.getNumChannels() < 1)
        return;

    const double inMs = activeFadeInMs.load (std::memory_order_acquire);
    const double outMs = activeFadeOutMs.load (std::memory_order_acquire);

    if (! (inMs > 0.0) && ! (outMs > 0.0))
        return;

    // Lengths become whole samples: 10 ms at 48000 Hz is 480. A fade that rounds to 0 samples is
    // dropped.
    std::int64_t fadeIn = inMs > 0.0 ? roundAway (rate * inMs / 1000.0) : 0;
    std::int64_t fadeOut = outMs > 0.0 ? roundAway (rate * outMs / 1000.0) : 0;

    if (fadeIn < 1 && fadeOut < 1)
        return;

    const double duration = sourceDurationSeconds.load (std::memory_order_acquire);
    const std::int64_t length = duration > 0.0 ? roundAway (rate * duration) : 0;

    // Fades that would overlap are shrunk in proportion so that together they fill the source.
    // With 1000 samples and fades of 800 and 400, the fade-in becomes 667 and the fade-out takes
    // the remaining 333. Taking the remainder rather than rounding twice keeps the sum exact.
    if (fadeIn >= 1 && fadeOut >= 1 && length >= 1 && fadeIn + fadeOut > length)
    {
        fadeIn = roundAway ((double) length / (double) (fadeIn + fadeOut) * (double) fadeIn);
        fadeOut = length - fadeIn;
    }

    bool fadeOutActive = false;
    std::int64_t fadeOutStart = 0;

    // Without a known duration there is no end to count back from, so the fade-out is skipped and
    // the fade-in still applies.
    if (length < 1)
    {
        fadeOut = 0;
    }
    else
    {
        // A single fade can still be longer than the source when the other is absent, so each is
        // limited to the source length. This also keeps fadeOutStart from going negative.
        fadeIn = juce::jlimit<std::int64_t> (0, length, fadeIn);
        fadeOut = juce::jlimit<std::int64_t> (0, length, fadeOut);
        fadeOutActive = fadeOut >= 1;
        fadeOutStart = length - fadeOut;
    }

    const auto inCurve = (FadeCurve) activeFadeInCurve.load (std::memory_order_acquire);
    const auto outCurve = (FadeCurve) activeFadeOutCurve.load (std::memory_order_acquire);
    const float* inTable = fadeInCurveTable.load (std::memory_order_acquire);
    const float* outTable = fadeOutCurveTable.load (std::memory_order_acquire);
    buffer.setNotClear();

    const int channels = buffer.getNumChannels();
    const int samples = juce::jmin (numSamples, buffer.getNumSamples());

    for (int i = 0; i < samples; ++i)
    {
        // Positions before the source start take the gain of position 0.
        const auto p = juce::jmax<std::int64_t> (0, firstPosition + i);
        float v = 1.0f;

        if (fadeIn >= 1 && p < fadeIn)
        {
            // Dividing by the length minus 1 puts gain position 0 on the first sample and 1 on the
            // last: for 480 samples, sample 479 gives 1. A one-sample fade would divide by zero,
            // so it uses position 0.
            const float x = fadeIn == 1 ? 0.0f : juce::jmin (1.0f, (float) p / (float) (fadeIn - 1));
            // A null table means none has been published yet, and the curve is then computed
            // directly for each sample.
            v = inTable != nullptr ? tableGain (inTable, x) : calculateFadeGain (x, inCurve);
        }

        if (fadeOutActive && p >= fadeOutStart)
        {
            const float x = fadeOut < 2 ? 1.0f : (float) (p - fadeOutStart) / (float) (fadeOut - 1);
            // The fade-out reads its curve backwards, from 1 at its start to 0 at its last sample.
            // Positions past the end of the source stay at 0.
            const float b = x < 0.0f ? 1.0f : 1.0f - juce::jmin (x, 1.0f);
            // Multiplying rather than assigning lets both fades act on a sample they share.
            v *= outTable != nullptr ? tableGain (outTable, b) : calculateFadeGain (b, outCurve);
        }

        // Samples whose gain is within 0.00001 of unity are left untouched, which spares the
        // channel loop outside the fades.
        if (std::abs (v - 1.0f) > 0.00001f)
            for (int ch = 0; ch < channels; ++ch)
                buffer.getWritePointer (ch)[i] *= v;
    }
}

// Sets both table pointers from the current curve indices without checking s_initialized, so the
// tables must be initialised before this is called.
void LumoraInputNode::publishCurveTables()
{
    fadeInCurveTable.store (tableFor (activeFadeInCurve.load (std::memory_order_acquire)), std::memory_order_release);
    fadeOutCurveTable.store (tableFor (activeFadeOutCurve.load (std::memory_order_acquire)), std::memory_order_release);
}

// Common path for both fades. Returns true only if the length or curve really changed; non-finite
// lengths and repeats return false before anything is stored, written or notified.
bool LumoraInputNode::applyFadeStep (bool isFadeIn, double lengthMs, FadeCurve curve, bool writeParameters)
{
    if (! std::isfinite (lengthMs))
        return false;

    lengthMs = juce::jmax (0.0, lengthMs);
    auto& activeMs = isFadeIn ? activeFadeInMs : activeFadeOutMs;
    auto& activeCurve = isFadeIn ? activeFadeInCurve : activeFadeOutCurve;

    if (std::abs (lengthMs - activeMs.load (std::memory_order_acquire)) <= 0.001 && (int) curve == activeCurve.load (std::memory_order_acquire))
        return false;

    activeMs.store (lengthMs, std::memory_order_release);
    activeCurve.store ((int) curve, std::memory_order_release);

    if (LumoraDSP::FadeCurveLUT::s_initialized.load (std::memory_order_acquire))
        (isFadeIn ? fadeInCurveTable : fadeOutCurveTable).store (tableFor ((int) curve), std::memory_order_release);

    if (writeParameters)
    {
        // Parameter writes can come back through FadeParameterListener, which would apply a
        // half-updated pair of length and curve. The flag makes it ignore them, and restoring the
        // previous value rather than false keeps an outer suppression in force.
        const bool previous = suppressFadeListener.exchange (true);

        if (auto* adapter = getParameterAdapter())
        {
            adapter->setParameterValue (isFadeIn ? "fadeInCurve" : "fadeOutCurve", (float) (int) curve);
            adapter->setParameterValue (isFadeIn ? "fadeInTime" : "fadeOutTime", (float) lengthMs);
        }

        suppressFadeListener.store (previous, std::memory_order_release);
    }

    // The callback runs only on the message thread, and receives the length after negative values
    // have been raised to 0. Elsewhere the change is applied without notice.
    if (lumora::message_loop::isJuceMessageThread() && fadeChangedCallback)
        fadeChangedCallback (lengthMs, curve, isFadeIn);

    return true;
}

bool LumoraInputNode::applyFadeIn (double lengthMs, FadeCurve curve, bool writeParameters)
{
    return applyFadeStep (true, lengthMs, curve, writeParameters);
}

void LumoraInputNode::applyFadeOut (double lengthMs, FadeCurve curve, bool writeParameters)
{
    applyFadeStep (false, lengthMs, curve, writeParameters);
}

// Brings the host parameters in line after a fade was stepped off the message thread.
void LumoraInputNode::postFadeWriteBack (bool isFadeIn)
{
    // The node may be destroyed before the posted work runs; the weak reference then yields null
    // and the work does nothing.
    juce::WeakReference<LumoraInputNode> weak (this);

    MessageThreadInvoker::invokeAsync ([weak, isFadeIn]
    {
        auto* node = weak.get();

        if (node == nullptr)
            return;

        const bool previous = node->suppressFadeListener.exchange (true);

        if (auto* adapter = node->getParameterAdapter())
        {
            // Reads the live values when the message runs, not when it was posted. If several
            // changes queue up, each write carries the newest state instead of replaying old ones.
            adapter->setParameterValue (isFadeIn ? "fadeInTime" : "fadeOutTime",
                                        (float) (isFadeIn ? node->activeFadeInMs : node->activeFadeOutMs).load (std::memory_order_acquire));
            adapter->setParameterValue (isFadeIn ? "fadeInCurve" : "fadeOutCurve",
                                        (float) (isFadeIn ? node->activeFadeInCurve : node->activeFadeOutCurve).load (std::memory_order_acquire));
        }

        node->suppressFadeListener.store (previous, std::memory_order_release);
    });
}

// On the message thread the step, the parameter writes and the callback all happen before this
// returns.
void LumoraInputNode::setFadeIn (double lengthMs, FadeCurve curve)
{
    if (lumora::message_loop::isJuceMessageThread())
    {
        applyFadeIn (lengthMs, curve, true);
        return;
    }

    // Steps without parameter writes or callback; the parameters follow on the
    // message thread.
    stepActiveFade (lengthMs, (int) curve, activeFadeInMs, activeFadeInCurve, fadeInCurveTable);

    postFadeWriteBack (true);
}

void LumoraInputNode::setFadeOut (double lengthMs, FadeCurve curve)
{
    if (lumora::message_loop::isJuceMessageThread())
    {
        applyFadeOut (lengthMs, curve, true);
        return;
    }

    // Same split as setFadeIn: the live values change at once, and the parameters catch up on the
    // message thread without the fade callback.
    stepActiveFade (lengthMs, (int) curve, activeFadeOutMs, activeFadeOutCurve, fadeOutCurveTable);

    postFadeWriteBack (false);
}

// Pushes all four live fade values to the parameters, whether or not they changed, with the
// listener suppressed so that they don't loop back as new steps.
void LumoraInputNode::flushFadeParameters()
{
    const bool previous = suppressFadeListener.exchange (true);

    if (auto* adapter = getParameterAdapter())
    {
        adapter->setParameterValue ("fadeInTime", (float) activeFadeInMs.load (std::memory_order_acquire));
        adapter->setParameterValue ("fadeInCurve", (float) activeFadeInCurve.load (std::memory_order_acquire));
        adapter->setParameterValue ("fadeOutTime", (float) activeFadeOutMs.load (std::memory_order_acquire));
        adapter->setParameterValue ("fadeOutCurve", (float) activeFadeOutCurve.load (std::memory_order_acquire));
    }

    suppressFadeListener.store (previous, std::memory_order_release);
}

// Turns a change to one fade parameter into a complete length and curve pair, taking the other
// half from the live values. Ids other than the four fade ones are ignored.
void LumoraInputNode::FadeParameterListener::parameterChanged (const juce::String& id, float v)
{
    if (! std::isfinite (v) || node.suppressFadeListener.load (std::memory_order_acquire))
        return;

    const bool isFadeIn = id == "fadeInTime" || id == "fadeInCurve";
    const bool isTime = id == "fadeInTime" || id == "fadeOutTime";

    if (! isFadeIn && id != "fadeOutTime" && id != "fadeOutCurve")
        return;

    const auto& timeRange = node.caches[isFadeIn ? fadeInTimeCache : fadeOutTimeCache].range;
    const auto& curveRange = node.caches[isFadeIn ? fadeInCurveCache : fadeOutCurveCache].range;
    double length;
    int curve;

    if (isTime)
    {
        const auto clamped = juce::jlimit (timeRange.start, timeRange.end, v);
        if (! std::isfinite (clamped))
            return;
        length = clamped;
        curve = (isFadeIn ? node.activeFadeInCurve : node.activeFadeOutCurve).load (std::memory_order_acquire);
    }
    else
    {
        // Narrowing to float gives the length the same precision as the value written to the time
        // parameter.
        length = (double) (float) (isFadeIn ? node.activeFadeInMs : node.activeFadeOutMs).load (std::memory_order_acquire);
        const auto clamped = juce::jlimit (curveRange.start, curveRange.end, v);
        // Curve values arrive as floats and are rounded to an index, so 2.6 becomes 3. The limit
        // to 0..7 holds even if the parameter range is wider.
        curve = std::isfinite (clamped) ? juce::jlimit (0, 7, (int) std::round (clamped)) : 0;
    }

    // No write-back, because the parameter is where this change came from.
    node.applyFadeStep (isFadeIn, length, (FadeCurve) curve, false);
}

// Handles only the strength. The value is limited to 0..1 and handed to both the node's own copy
// and the matcher, which must stay equal.
void LumoraInputNode::EQMatchParameterListener::parameterChanged (const juce::String& id, float v)
{
    if (id != "eqMatchStrength" || ! std::isfinite (v))
        return;

    const auto strength = juce::jlimit (0.0f, 1.0f, v);
    node.eqMatchStrengthValue.store (strength, std::memory_order_release);
    node.eqMatcher->setStrength (strength);
}

//==============================================================================
// Speed

float LumoraInputNode::getPlaybackSpeedParameterValue() const
{
    auto* adapter = getParameterAdapter();
    return adapter != nullptr ? adapter->getParameterValue ("playbackSpeed") : 1.0f;
}

// Changes the parameter only. The active speed follows when pollPlaybackSpeed sees the difference.
void LumoraInputNode::setPlaybackSpeedParameterValue (float speed)
{
    if (auto* adapter = getParameterAdapter())
        adapter->setParameterValue ("playbackSpeed", speed);
}

// Installs a callback, or removes the current one if given an empty function. A new callback is
// called at once, on the calling thread, with the current speed, so its owner needs no separate
// first read.
void LumoraInputNode::setPlaybackSpeedChangedCallback (PlaybackSpeedChangedCallback callback)
{
    std::shared_ptr<PlaybackSpeedChangedCallback> installed;

    if (callback)
        installed = std::make_shared<PlaybackSpeedChangedCallback> (std::move (callback));

    playbackSpeedCallback.exchange (installed);

    // The timer is started or stopped only from the message thread. Its 5 ms interval bounds how
    // soon a marked change is normally picked up.
    if (lumora::message_loop::isJuceMessageThread() && callbackTimer != nullptr)
    {
        if (installed != nullptr)
            callbackTimer->startTimer (5);
        else
            callbackTimer->stopTimer();
    }

    if (installed != nullptr)
    {
        const auto speed = activePlaybackSpeed.load (std::memory_order_acquire);
        pendingPlaybackSpeed.store (speed, std::memory_order_release);
        (*installed) (speed);
        speedCallbackDelivered.store (true, std::memory_order_release);
    }
    else
    {
        // Clearing both flags stops an old pending mark from reaching a callback installed later.
        speedCallbackPending.store (false, std::memory_order_release);
        speedCallbackDelivered.store (false, std::memory_order_release);
    }
}

void LumoraInputNode::notifyPlaybackSpeedChanged (double newSpeed)
{
    // The local shared pointer keeps the callback alive while it runs, even if another thread
    // replaces it meanwhile. The pending and delivered flags are not touched.
    if (auto callback = playbackSpeedCallback.load())
        (*callback) (newSpeed);
}

void LumoraInputNode::setPlaybackSpeed (double speed)
{
    if (! std::isfinite (speed))
        return;

    const auto clamped = juce::jlimit (0.25, 4.0, speed);
    {
        // The lock keeps pollPlaybackSpeed from seeing the new active speed beside the old
        // parameter value. It ends before the callback is scheduled, since a callback that calls
        // setPlaybackSpeed again would otherwise lock the same mutex twice.
        const std::lock_guard<std::mutex> lock (playbackSpeedMutex);
        activePlaybackSpeed.store (clamped, std::memory_order_release);

        if (auto* adapter = getParameterAdapter())
            adapter->setParameterValue ("playbackSpeed", (float) clamped);
    }

    schedulePlaybackSpeedCallback (clamped, false);
}

// Delivers at once on the message thread, and otherwise marks the speed as pending. The speed is
// stored before the mark, so whoever sees the mark also sees that speed.
void LumoraInputNode::schedulePlaybackSpeedCallback (double speed, bool forceAsync)
{
    pendingPlaybackSpeed.store (speed, std::memory_order_release);
    auto callback = playbackSpeedCallback.load();

    if (callback == nullptr)
        return;

    if (forceAsync)
    {
        // The processing thread only marks the change: posting a message would
        // allocate. The callback timer, which runs while a callback is
        // installed, delivers it on the message thread.
        speedCallbackPending.store (true, std::memory_order_release);
        return;
    }

    if (! lumora::message_loop::isJuceMessageThread())
    {
        speedCallbackPending.store (true, std::memory_order_release);
        // The queued message holds only a weak pointer, so it does nothing if the callback has
        // been removed and released by then. Without a message manager, only the pending mark
        // remains for the timer.
        std::weak_ptr<PlaybackSpeedChangedCallback> weak = callback;

        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            juce::MessageManager::callAsync ([weak, speed]
            {
                if (auto target = weak.lock())
                    (*target) (speed);
            });
        return;
    }

    (*callback) (speed);
    speedCallbackDelivered.store (true, std::memory_order_release);
    speedCallbackPending.store (false, std::memory_order_release);
}

// Picks up speed changes made through the parameter. If a setter holds the mutex it returns at
// once instead of waiting, and a later poll sees the result.
void LumoraInputNode::pollPlaybackSpeed()
{
    auto callback = playbackSpeedCallback.load();
    std::unique_lock<std::mutex> lock (playbackSpeedMutex, std::try_to_lock);

    if (! lock.owns_lock())
        return;

    auto& cache = caches[speedCache];
    double speed;
    bool changed;
    float n = cache.normalised;

    if (cache.raw == nullptr)
    {
        speed = getPlaybackSpeedParameterValue();
        changed = std::abs (speed - activePlaybackSpeed.load (std::memory_order_acquire)) > 0.001;
    }
    else
    {
        const auto raw = cache.raw->load (std::memory_order_relaxed);
        // A non-finite raw value keeps the last normalised one, so it doesn't count as a change.
        if (std::isfinite (raw))
            n = sanitiseUnit (cache.range.convertTo0to1 (juce::jlimit (cache.range.start, cache.range.end, raw)));
        speed = (double) cache.range.convertFrom0to1 (n);
        // The comparison is against the last accepted value, so slow drift is not lost. From
        // 0.5000, a move to 0.5006 is ignored, but 0.5012 then differs by 0.0012 and is taken.
        changed = std::abs (n - cache.normalised) > 0.001f;
    }

    // An installed callback that has not yet been given a speed also triggers a delivery, even
    // when the speed is unchanged.
    if (changed || (callback != nullptr && ! speedCallbackDelivered.load (std::memory_order_acquire)))
    {
        if (cache.raw != nullptr)
            cache.normalised = n;

        activePlaybackSpeed.store (speed, std::memory_order_release);
        lock.unlock();
        schedulePlaybackSpeedCallback (speed, true);
    }
}

void LumoraInputNode::timerTick()
{
    // The mark is cleared before the speed is read. A change arriving in between sets it again and
    // gets its own tick, rather than being wiped out.
    if (speedCallbackPending.exchange (false))
    {
        const auto speed = pendingPlaybackSpeed.load (std::memory_order_acquire);

        if (auto callback = playbackSpeedCallback.load())
        {
            (*callback) (speed);
            speedCallbackDelivered.store (true, std::memory_order_release);
        }
    }

    std::vector<std::shared_ptr<lumora::graph::Node>> released;
    {
        const juce::SpinLock::ScopedLockType lock (internalInputNodeLock);
        // The list is only swapped under the spin lock. The nodes are released after it is
        // dropped, so their destructors don't run while another thread spins.
        released.swap (retiredInternalInputNodes);

        // With a callback installed the timer keeps running: it is how a speed
        // change found by the processing thread reaches the message thread.
        if (! speedCallbackPending.load (std::memory_order_acquire) && playbackSpeedCallback.load() == nullptr
            && callbackTimer != nullptr)
            callbackTimer->stopTimer();
    }

    released.clear();
}

//==============================================================================
// Source hand-over

void LumoraInputNode::setInternalInputNode (lumora::graph::Node* node)
{
    {
        // This overload takes no ownership, so the caller must keep the node alive while it is in
        // use.
        const juce::SpinLock::ScopedLockType lock (internalInputNodeLock);

        if (internalInputNodeOwner != nullptr)
        {
            // The old owner is parked rather than released here, which leaves the node alive for
            // code that has already loaded its raw pointer. timerTick lets it go later.
            retiredInternalInputNodes.push_back (internalInputNodeOwner);
            if (callbackTimer != nullptr)
                callbackTimer->startTimer (5000);
        }

        internalInputNode.store (node, std::memory_order_release);
    }

    if (node != nullptr)
    {
        const auto channels = node->getNodeProperties().numberOfChannels;
        // Rebuilds channel state only when the node's count differs from the output or prepared
        // count. It runs outside the spin lock, and a count below 1 is ignored.
        if (channels >= 1 && (channels != outputChannelCount || channels != preparedChannelCount))
            reinitialiseChannelDependentState (channels);
    }
    else
    {
        // With no source, the prepared count is zeroed so that the next node triggers a rebuild
        // even if it has the same number of channels.
        preparedChannelCount = 0;
        reinitialiseChannelDependentState (outputChannelCount);
    }
}

void LumoraInputNode::setInternalInputNode (std::shared_ptr<lumora::graph::Node> node)
{
    auto* raw = node.get();
    {
        const juce::SpinLock::ScopedLockType lock (internalInputNodeLock);

        if (internalInputNodeOwner != nullptr)
        {
            retiredInternalInputNodes.push_back (internalInputNodeOwner);
            if (callbackTimer != nullptr)
                callbackTimer->startTimer (5000);
        }

        // Owner and raw pointer change under one lock, so code holding it sees a matching pair.
        internalInputNodeOwner = std::move (node);
        internalInputNode.store (raw, std::memory_order_release);
    }

    // Unlike the raw-pointer overload, a null node leaves the channel state as it is.
    if (raw != nullptr)
    {
        const auto channels = raw->getNodeProperties().numberOfChannels;
        if (channels >= 1 && (channels != outputChannelCount || channels != preparedChannelCount))
            reinitialiseChannelDependentState (channels);
    }
}

//==============================================================================
// EQ-match reference

bool LumoraInputNode::loadEQMatchReference (const juce::File& file)
{
    if (! eqMatcher->loadReference (file))
    {
        const std::lock_guard<std::recursive_mutex> lock (referenceIdentityMutex);
        referenceIdentity = {};
        return false;
    }

    // The identity is worked out before taking the mutex, so other users of it don't wait on file
    // access.
    const auto identity = lumora::FileIdentity::of (file, true);
    {
        const std::lock_guard<std::recursive_mutex> lock (referenceIdentityMutex);
        referenceIdentity = identity;
    }

    // If the matcher is not ready yet, matching stays as it was; setFileFrequencyData tries again
    // once the input spectrum is set.
    if (eqMatcher->isReadyToProcess())
    {
        m_eqMatchingEnabled.store (true, std::memory_order_release);
        setParameterHostNotifying ("eqMatchEnabled", 1.0f);
    }

    return true;
}

void LumoraInputNode::clearEQMatchReference()
{
    eqMatcher->clearReference();
    {
        const std::lock_guard<std::recursive_mutex> lock (referenceIdentityMutex);
        referenceIdentity = {};
    }
    m_eqMatchingEnabled.store (false, std::memory_order_release);
    setParameterHostNotifying ("eqMatchEnabled", 0.0f);
}

void LumoraInputNode::setFileFrequencyData (const std::vector<float>& spectrum, double rate)
{
    eqMatcher->setInputSpectrum (spectrum, rate, LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed);
    enableEQMatchingWhenReady();
}

// Only ever switches matching on: when the matcher is not ready or has no reference, it returns
// false and leaves the flag and parameter unchanged.
bool LumoraInputNode::enableEQMatchingWhenReady()
{
    if (! (eqMatcher->isReadyToProcess() && eqMatcher->m_hasReference.load (std::memory_order_acquire)))
        return false;

    m_eqMatchingEnabled.store (true, std::memory_order_release);
    setParameterHostNotifying ("eqMatchEnabled", 1.0f);
    return true;
}
} // namespace LumoraNodes
