/*
 * Holds an Edit's play state, position and loop range, and manages the lifetime of its playback
 * context. Loop settings live in the state tree; each change to them comes back through
 * valueTreePropertyChanged() and is copied into atomics, from which advancePositionFrom() wraps
 * the position. While playing, the position moves only in its atomic and reaches the tree on a
 * stop or a seek. Changes to the Edit rebuild the context's graph through reallocate(), or mark it
 * pending while a ReallocationInhibitor is alive.
 */
#include "lumora_engine/playback/TransportControl.h"

#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/playback/EditPlaybackContext.h"

#include <cmath>

namespace lumora::engine
{
namespace
{
const juce::Identifier loopingProperty ("looping");
const juce::Identifier loopStartProperty ("loopPoint1");
const juce::Identifier loopEndProperty ("loopPoint2");
const juce::Identifier positionProperty ("position");
} // namespace

TransportControl::TransportControl (Edit& e, juce::ValueTree stateToUse)
    : edit (e), state (std::move (stateToUse))
{
    looping.referTo (state, loopingProperty, nullptr, false);
    position.store (std::max (0.0, (double) state.getProperty (positionProperty, 0.0)));
    // The listener reports only later changes, so the values already in the tree are published
    // here by hand.
    publishLoopState();
    state.addListener (this);
}

TransportControl::~TransportControl()
{
    state.removeListener (this);
    // Weak references read null from here on, so a ReallocationInhibitor that outlives the
    // transport leaves it alone.
    masterReference.clear();

    // The device manager's callback must stop rendering the context before it goes.
    if (playbackContext != nullptr)
        edit.engine.getDeviceManager().removeContext (playbackContext.get());

    playbackContext.reset();
}

void TransportControl::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // A tree listener also hears about changes in child trees, hence the check that the change is
    // in this tree itself.
    if (tree == state && (property == loopingProperty || property == loopStartProperty || property == loopEndProperty))
        publishLoopState();
}

void TransportControl::publishLoopState()
{
    const auto range = getLoopRange();
    loopStartPublished.store (range.getStart(), std::memory_order_relaxed);
    loopEndPublished.store (range.getEnd(), std::memory_order_relaxed);
    // Stored last with release order: a reader that sees this flag through isLoopingPublished()
    // then also sees bounds at least as recent.
    loopingPublished.store ((bool) state.getProperty (loopingProperty, false), std::memory_order_release);
}

juce::Range<double> TransportControl::getPublishedLoopRange() const noexcept
{
    const double a = loopStartPublished.load (std::memory_order_relaxed);
    const double b = loopEndPublished.load (std::memory_order_relaxed);
    // The two loads are separate and may pair an old bound with a new one, so they are put in
    // order again.
    return { std::min (a, b), std::max (a, b) };
}

void TransportControl::advancePositionFrom (double blockStart, double blockEnd) noexcept
{
    double next = blockEnd;

    if (isLoopingPublished())
    {
        const auto loop = getPublishedLoopRange();

        // Only a block that crosses the loop end wraps. With a loop of 2 to 4 s, a block from 3.9
        // to 4.1 s continues at 2 + fmod (2.1, 2) = 2.1 s. A block that starts at or past the end
        // plays on, and an empty loop is ignored, which also keeps fmod from dividing by zero.
        if (loop.getLength() > 0.0 && next >= loop.getEnd() && blockStart < loop.getEnd())
            next = loop.getStart() + std::fmod (next - loop.getStart(), loop.getLength());
    }

    // The exchange succeeds only if position still equals blockStart exactly, so the caller has to
    // pass the value it read from the transport, not one it worked out again.
    position.compare_exchange_strong (blockStart, next, std::memory_order_acq_rel);
}

void TransportControl::setPlaying (bool shouldPlay)
{
    // exchange() returns the previous value, so repeating a play or stop sends no message.
    if (playing.exchange (shouldPlay) != shouldPlay)
        sendChangeMessage();
}

void TransportControl::play (bool)
{
    // A rendering Edit belongs to its render: the transport does not start.
    if (edit.isRendering())
        return;

    stopping.store (false);
    setPlaying (true);
}

void TransportControl::stop (bool, bool, bool)
{
    stopping.store (false);
    setPlaying (false);
    // Playback moves only the atomic, so the tree gets the position here.
    state.setProperty (positionProperty, getPosition(), nullptr);
}

void TransportControl::setPosition (double seconds)
{
    // Negative and non-finite positions become 0.
    const double value = std::isfinite (seconds) ? std::max (0.0, seconds) : 0.0;
    position.store (value, std::memory_order_release);
    state.setProperty (positionProperty, value, nullptr);
}

juce::Range<double> TransportControl::getLoopRange() const noexcept
{
    // The stored points may be in either order: 8 and 3 give the range 3 to 8.
    const double a = state.getProperty (loopStartProperty, 0.0);
    const double b = state.getProperty (loopEndProperty, 0.0);
    return { std::min (a, b), std::max (a, b) };
}

void TransportControl::setLoopRange (juce::Range<double> newRange)
{
    // Each property set triggers its own publish, so the audio thread may briefly see the new
    // start with the old end. Negative bounds are raised to 0.
    state.setProperty (loopStartProperty, std::max (0.0, newRange.getStart()), nullptr);
    state.setProperty (loopEndProperty, std::max (0.0, newRange.getEnd()), nullptr);
}

void TransportControl::setLoopIn (double seconds)
{
    auto r = getLoopRange();
    // A start placed after the current end pulls the end along: with 2 to 6 s, setLoopIn (7) gives
    // an empty range at 7 s, which does not loop. setLoopOut() mirrors this.
    setLoopRange ({ seconds, std::max (seconds, r.getEnd()) });
}

void TransportControl::setLoopOut (double seconds)
{
    auto r = getLoopRange();
    setLoopRange ({ std::min (seconds, r.getStart()), seconds });
}

//==============================================================================
void TransportControl::ensureContextAllocated (bool alwaysReallocate)
{
    // A playback context renders the Edit on the audio devices: without a JUCE
    // device manager (no hardware access) there is none.
    auto& deviceManager = edit.engine.getDeviceManager();

    if (deviceManager.getAudioDeviceManager() == nullptr)
        return;

    if (playbackContext != nullptr && ! alwaysReallocate)
        return;

    if (playbackContext == nullptr)
    {
        playbackContext = std::make_unique<EditPlaybackContext> (*this);
        // The graph is built before the device manager is given the context, so it is ready for
        // the first block.
        buildPlaybackGraph();
        deviceManager.addContext (playbackContext.get());
        notifyPlaybackContextChanged();
        return;
    }

    // A forced reallocation runs at once, even while an inhibitor is held, and clears any pending
    // one.
    reallocate();
}

void TransportControl::buildPlaybackGraph()
{
    // Needs a playback context. Rate and block size come from the device manager, then from the
    // open device where those are not positive, then from 44100 and 512.
    auto& deviceManager = edit.engine.getDeviceManager();
    double rate = deviceManager.getSampleRate();
    int blockSize = deviceManager.getBlockSize();

    if (auto* adm = deviceManager.getAudioDeviceManager())
    {
        if (auto* device = adm->getCurrentAudioDevice())
        {
            if (rate <= 0.0)
                rate = device->getCurrentSampleRate();

            if (blockSize <= 0)
                blockSize = device->getCurrentBufferSizeSamples();
        }
    }

    playbackContext->createPlaybackGraph (rate > 0.0 ? rate : 44100.0, blockSize > 0 ? blockSize : 512);
}

void TransportControl::freePlaybackContext()
{
    if (playbackContext == nullptr)
        return;

    // The device manager has to let go of the context before it is destroyed; listeners are told
    // last, when getCurrentPlaybackContext() already returns null.
    edit.engine.getDeviceManager().removeContext (playbackContext.get());
    playbackContext.reset();
    notifyPlaybackContextChanged();
}

void TransportControl::reallocate()
{
    reallocationPending = false;

    // The context may have been freed while a rebuild was pending; then there is nothing to build,
    // but listeners are still told.
    if (playbackContext != nullptr)
        buildPlaybackGraph();

    notifyPlaybackContextChanged();
}

void TransportControl::editHasChanged()
{
    if (playbackContext == nullptr)
        return;

    if (isAllowedToReallocate())
        reallocate();
    else
        reallocationPending = true;
}

void TransportControl::notifyPlaybackContextChanged()
{
    // A listener may remove itself (or another) while being called.
    const auto toCall = listeners;

    // Walks the copy but checks the live list before each call, so a listener removed meanwhile is
    // skipped and one added meanwhile waits for the next notification.
    for (auto* l : toCall)
        if (std::find (listeners.begin(), listeners.end(), l) != listeners.end())
            l->playbackContextChanged();
}

void TransportControl::addListener (Listener* l)
{
    if (l != nullptr && std::find (listeners.begin(), listeners.end(), l) == listeners.end())
        listeners.push_back (l);
}

void TransportControl::removeListener (Listener* l)
{
    listeners.erase (std::remove (listeners.begin(), listeners.end(), l), listeners.end());
}

//==============================================================================
TransportControl::ReallocationInhibitor::ReallocationInhibitor (TransportControl& t)
    : transport (&t)
{
    ++t.numInhibitors;
}

TransportControl::ReallocationInhibitor::~ReallocationInhibitor()
{
    // Inhibitors nest by count, and however many changes came in meanwhile, the last one to go
    // runs a single rebuild.
    if (auto* t = transport.get())
        if (--t->numInhibitors == 0 && t->reallocationPending)
            t->reallocate();
}
} // namespace lumora::engine
