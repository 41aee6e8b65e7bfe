/*
 * Carries fade edits between an input node and the state tree of one wave clip. A direct call or
 * the node's callback goes through setFade, which updates the clip, the cached values, the node
 * and the listeners in that order. A change in the clip's tree is queued instead and reaches
 * takeFadeFromClip later, which passes the clip's fade on to the cache, the node and the
 * listeners. On both paths the cached time and curve decide whether there is anything to do. Until
 * setTargetClip supplies a clip, and after it is given null, fades live only in the cache and the
 * node.
 */
#include "lumora_engine_bridge/Models/InputFadeBridge.h"

#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/engine/EngineUtilities.h"
#include "lumora_engine_bridge/Models/AudioSession.h"

#include <cmath>

namespace Lumora
{
namespace te = lumora::engine;

// These names are the storage keys inside the clip's state. A state that holds a curve under
// another name is read as having none, and getFadeCurve then falls back to the coarser fade type.
const juce::Identifier InputFadeBridge::fadeInCurveProperty ("lumoraFadeInCurve");
const juce::Identifier InputFadeBridge::fadeOutCurveProperty ("lumoraFadeOutCurve");

namespace
{
/** Sets a flag for one operation and puts its earlier value back on every way out. */
struct ScopedFlag
{
    // The earlier value is read before the flag goes up. Restoring that value rather than false
    // lets uses nest: an inner one leaves the flag raised for the outer one.
    explicit ScopedFlag (bool& f) noexcept : flag (f), previous (f) { flag = true; }
    ~ScopedFlag() { flag = previous; }
    ScopedFlag (const ScopedFlag&) = delete;
    ScopedFlag& operator= (const ScopedFlag&) = delete;
    bool& flag;
    const bool previous;
};

const juce::Identifier& fadeTimeProperty (bool isFadeIn) { return isFadeIn ? te::AudioClipBase::fadeInProperty : te::AudioClipBase::fadeOutProperty; }
const juce::Identifier& fadeTypeProperty (bool isFadeIn) { return isFadeIn ? te::AudioClipBase::fadeInTypeProperty : te::AudioClipBase::fadeOutTypeProperty; }

bool isOnJuceMessageThread()
{
    // Asking must not create a message manager as a side effect; without one, no thread counts as
    // the message thread.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}
} // namespace

// Eight curves share four types, so the mapping loses detail: Cosine becomes sCurve, which
// fadeTypeToCurve turns back into SCurve, and SquareRoot comes back as Logarithmic. An unknown
// curve number gives linear.
int InputFadeBridge::curveToFadeType (int curve) noexcept
{
    switch (curve)
    {
        case (int) FadeCurve::Linear:      return te::AudioClipBase::linear;
        case (int) FadeCurve::Logarithmic: return te::AudioClipBase::concave;
        case (int) FadeCurve::Exponential: return te::AudioClipBase::convex;
        case (int) FadeCurve::SCurve:
        case (int) FadeCurve::Cosine:
        case (int) FadeCurve::EqualPower:  return te::AudioClipBase::sCurve;
        case (int) FadeCurve::Parabolic:   return te::AudioClipBase::convex;
        case (int) FadeCurve::SquareRoot:  return te::AudioClipBase::concave;
        default:                           return te::AudioClipBase::linear;
    }
}

InputFadeBridge::FadeCurve InputFadeBridge::fadeTypeToCurve (int type) noexcept
{
    switch (type)
    {
        case te::AudioClipBase::convex:  return FadeCurve::Exponential;
        case te::AudioClipBase::concave: return FadeCurve::Logarithmic;
        case te::AudioClipBase::sCurve:  return FadeCurve::SCurve;
        default:                         return FadeCurve::Linear;
    }
}

// The node is held twice: the reference is for normal use, the weak reference tells the teardown
// whether the node still exists before it is touched.
InputFadeBridge::InputFadeBridge (AudioSession& s, LumoraNodes::LumoraInputNode& node)
    : session (s), inputNode (node), inputNodeWatch (&node)
{
    // The callback stays with the node, so it holds the bridge weakly and does nothing once the
    // bridge has gone.
    juce::WeakReference<InputFadeBridge> weakThis (this);
    inputNode.setFadeChangedCallback ([weakThis] (double timeMs, FadeCurve curve, bool isFadeIn)
    {
        if (auto* bridge = weakThis.get())
            bridge->applyFadeFromNode (timeMs, curve, isFadeIn);
    });
    nodeCallbackAttached = true;
}

InputFadeBridge::~InputFadeBridge()
{
    // Everything that queued work or the node's callback could meet is taken
    // down on the message thread, so that no handler runs there while this
    // thread destroys the bridge.
    if (isOnJuceMessageThread())
    {
        detachOnMessageThread();
    }
    else if (! MessageThreadInvoker::invokeBlocking ([this] { detachOnMessageThread(); }, 1000,
                                                     "InputFadeBridge::detachInputNodeCallback"))
    {
        // No message loop took it: the node's callback holds only a weak
        // reference, and the clip listener is removed here as a last resort.
        nodeCallbackAttached = false;
        clipState.removeListener (this);
        masterReference.clear();
    }
}

// Clearing the weak references comes last and turns work already queued by
// valueTreePropertyChanged into no-ops, since each such handler looks the bridge up again before
// using it.
void InputFadeBridge::detachOnMessageThread()
{
    if (nodeCallbackAttached)
    {
        // A node destroyed before the bridge took its callback with it; calling through the plain
        // reference would then touch freed memory.
        if (inputNodeWatch.get() != nullptr)
            inputNode.setFadeChangedCallback ({});

        nodeCallbackAttached = false;
    }

    clipState.removeListener (this);
    masterReference.clear();
}

//==============================================================================
te::WaveAudioClip* InputFadeBridge::reacquireClipPointer() const
{
    // The clip is looked up from its state on each use and no pointer is kept, so a clip deleted
    // from the Edit shows as null rather than as a dangling pointer. Callers must not store the
    // result either.
    if (! isOnJuceMessageThread() || ! clipState.isValid())
        return nullptr;

    // getEdit makes a missing Edit under the session's lock, unless it is shutting down.
    auto* edit = session.getEdit();

    if (edit == nullptr)
        return nullptr;

    return dynamic_cast<te::WaveAudioClip*> (te::findClipForState (*edit, clipState));
}

// Off the message thread this is false even with a live clip, because the lookup refuses there.
bool InputFadeBridge::isConnected() const
{
    return clipState.isValid() && reacquireClipPointer() != nullptr;
}

void InputFadeBridge::addListener (InputFadeBridgeListener* listener)
{
    if (listener == nullptr)
        return;

    listeners.add (listener);
    // Stays true even after the last listener is removed; it only spares the notify methods a pass
    // over a list that was never used.
    listenerEverAdded = true;
}

void InputFadeBridge::removeListener (InputFadeBridgeListener* listener)
{
    if (listener != nullptr)
        listeners.remove (listener);
}

void InputFadeBridge::notifyFadeInChanged (double timeMs, FadeCurve curve)
{
    if (! listenerEverAdded)
        return;

    // GCC cannot see that a pass left behind by a destroyed list is never read.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdangling-pointer")
    listeners.call ([=] (InputFadeBridgeListener& l) { l.onFadeInChanged (timeMs, curve); });
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

void InputFadeBridge::notifyFadeOutChanged (double timeMs, FadeCurve curve)
{
    if (! listenerEverAdded)
        return;

    // GCC cannot see that a pass left behind by a destroyed list is never read.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdangling-pointer")
    listeners.call ([=] (InputFadeBridgeListener& l) { l.onFadeOutChanged (timeMs, curve); });
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

//==============================================================================
bool InputFadeBridge::setFadeIn (double timeMs, FadeCurve curve)  { return setFade (true, timeMs, curve); }
bool InputFadeBridge::setFadeOut (double timeMs, FadeCurve curve) { return setFade (false, timeMs, curve); }
double InputFadeBridge::getFadeInTime() const                     { return getFadeTime (true); }
double InputFadeBridge::getFadeOutTime() const                    { return getFadeTime (false); }
InputFadeBridge::FadeCurve InputFadeBridge::getFadeInCurve() const  { return getFadeCurve (true); }
InputFadeBridge::FadeCurve InputFadeBridge::getFadeOutCurve() const { return getFadeCurve (false); }

// Leaves the bridge out of the tree's notification, so its own curve write does not come back as a
// clip change. With the clip found, the write joins the Edit's undo history; otherwise it is made
// without undo.
void InputFadeBridge::writeCurveProperty (const juce::Identifier& property, int curve)
{
    auto* clip = reacquireClipPointer();
    clipState.setPropertyExcludingListener (this, property, curve, clip != nullptr ? &clip->edit.getUndoManager() : nullptr);
}

bool InputFadeBridge::setFade (bool isFadeIn, double timeMs, FadeCurve curve)
{
    // Refuses calls made from inside a running change. Listeners are told while isApplyingFade is
    // still up, so a listener that calls setFadeIn or setFadeOut from its callback gets false.
    if (isSyncingFromClip || isApplyingFade)
        return false;

    if (! std::isfinite (timeMs) || timeMs < 0.0)
        return false;

    // A request of 12000 ms becomes 10000 ms here, before it is compared with the cache.
    double t = std::min (timeMs, maximumFadeMs) + 0.0; // -0.0 counts as 0
    auto& cachedTime = isFadeIn ? fadeInTimeMs : fadeOutTimeMs;
    auto& cachedCurve = isFadeIn ? fadeInCurve : fadeOutCurve;

    // An unchanged fade counts as success, but writes nothing, leaves the generation alone and
    // tells no listener.
    if (te::timesAreEqual (t, cachedTime) && curve == cachedCurve)
        return true;

    // Stays up until the method returns, so it covers the clip writes, the node write and the
    // notifications. A node callback raised by any of them is turned away in applyFadeFromNode.
    ScopedFlag applying (isApplyingFade);
    // The type is cached before the clip is written, so a later report of this same type shows no
    // difference in handleFadeSide and leaves the exact curve alone.
    const int type = curveToFadeType ((int) curve);
    (isFadeIn ? clipFadeInType : clipFadeOutType) = type;

    if (auto* clip = reacquireClipPointer())
    {
        if (isFadeIn)
        {
            clip->setFadeIn (t / 1000.0);
            clip->setFadeInType ((te::AudioClipBase::FadeType) type);
        }
        else
        {
            clip->setFadeOut (t / 1000.0);
            clip->setFadeOutType ((te::AudioClipBase::FadeType) type);
        }

        writeCurveProperty (isFadeIn ? fadeInCurveProperty : fadeOutCurveProperty, (int) curve);

        // The clip may have shortened the fade to fit: what it took is the fade.
        t = (double) clipState.getProperty (fadeTimeProperty (isFadeIn), 0.0) * 1000.0;
    }

    // The cache takes the clip's answer, not the request: if 500 ms is asked for and the clip
    // keeps 300 ms, then 300 ms is cached, sent to the node and announced. Without a clip the
    // limited request is kept.
    cachedTime = t;
    cachedCurve = curve;

    const double nodeTime = isFadeIn ? inputNode.getActiveFadeInMs() : inputNode.getActiveFadeOutMs();
    const int nodeCurve = isFadeIn ? inputNode.getActiveFadeInCurve() : inputNode.getActiveFadeOutCurve();

    // When the change came from the node, it usually holds these values already and is left alone;
    // it is written when the clip took a different time, or when the change came from elsewhere.
    if (! te::timesAreEqual (nodeTime, t) || nodeCurve != (int) curve)
    {
        if (isFadeIn)
            inputNode.setFadeIn (t, curve);
        else
            inputNode.setFadeOut (t, curve);
    }

    if (isFadeIn)
    {
        // Raised after the clip writes on purpose: reports those writes queued carry the old
        // number and are dropped. Only this side's counter moves, so waiting fade-out reports stay
        // valid.
        fadeInGeneration.fetch_add (1);
        notifyFadeInChanged (t, curve);
    }
    else
    {
        fadeOutGeneration.fetch_add (1);
        notifyFadeOutChanged (t, curve);
    }

    return true;
}

// The clip's state is the authority while there is one, so a clip-side change is visible here
// before its queued report is handled. A stored 0.25 s reads as 250 ms.
double InputFadeBridge::getFadeTime (bool isFadeIn) const
{
    if (clipState.isValid())
        return (double) clipState.getProperty (fadeTimeProperty (isFadeIn), 0.0) * 1000.0;

    return isFadeIn ? fadeInTimeMs : fadeOutTimeMs;
}

InputFadeBridge::FadeCurve InputFadeBridge::getFadeCurve (bool isFadeIn) const
{
    if (! clipState.isValid())
        return isFadeIn ? fadeInCurve : fadeOutCurve;

    const auto& curveProperty = isFadeIn ? fadeInCurveProperty : fadeOutCurveProperty;

    if (clipState.hasProperty (curveProperty))
    {
        // The property is plain tree data and may hold a fraction or a number outside the enum:
        // 2.6 reads as curve 3, -1 as 0 and 9 as 7. NaN and infinity are caught first, because
        // converting them to int is undefined.
        const double value = (double) clipState.getProperty (curveProperty);

        if (! std::isfinite (value))
            return FadeCurve::Linear;

        return (FadeCurve) juce::jlimit (0, 7, (int) std::round (value));
    }

    // A clip that never had an exact curve stored gives the nearest curve for its type; with no
    // type either, the default of 1 gives Linear.
    return fadeTypeToCurve ((int) clipState.getProperty (fadeTypeProperty (isFadeIn), 1));
}

//==============================================================================
void InputFadeBridge::refreshNodeClipTiming (te::WaveAudioClip& clip, bool withSampleLength)
{
    // Length is taken as end minus start, in seconds.
    const auto position = clip.getPosition();
    const double length = position.getEnd() - position.getStart();
    inputNode.sourceDurationSeconds.store (length, std::memory_order_release);
    inputNode.clipStartSeconds.store (position.getStart(), std::memory_order_release);
    inputNode.clipOffsetSeconds.store (position.getOffset(), std::memory_order_release);

    if (withSampleLength)
    {
        const double rate = clip.getAudioFile().getInfo().sampleRate;
        // A clip of 2.5 s at 48000 Hz gives 120000 samples. A file whose rate is unknown gives 0
        // instead of a meaningless product.
        inputNode.sourceLengthSamples.store (rate > 0.0 ? (std::int64_t) std::llround (length * rate) : 0,
                                             std::memory_order_release);
    }
}

// With a clip, the order is: listen to the new state, hand over the timing, push the node's fades,
// then raise the generations and tell the listeners. Unlike setFade it has no early return for
// equal values, so a new clip is always written.
void InputFadeBridge::setTargetClip (te::WaveAudioClip* clip)
{
    // A juce::ValueTree keeps its listeners when it is assigned another tree, so the bridge
    // unsubscribes before the state is replaced and subscribes again below only if there is a
    // clip.
    if (clipState.isValid())
        clipState.removeListener (this);

    clipState = clip != nullptr ? clip->state : juce::ValueTree();
    inputNode.filePosition.store (0, std::memory_order_release);
    inputNode.blockStartPosition.store (0, std::memory_order_release);

    if (clip == nullptr)
    {
        // The node keeps its own fades: they carry over to the next clip.
        fadeInTimeMs = fadeOutTimeMs = 0.0;
        // These values match what an empty tree returns. A fade report still queued from the old
        // clip therefore finds nothing changed and ends without touching the node.
        fadeInCurve = fadeOutCurve = FadeCurve::Linear;
        clipFadeInType = clipFadeOutType = 1;
        inputNode.sourceDurationSeconds.store (0.0, std::memory_order_release);
        inputNode.sourceLengthSamples.store (0, std::memory_order_release);
        inputNode.clipStartSeconds.store (0.0, std::memory_order_release);
        inputNode.clipOffsetSeconds.store (0.0, std::memory_order_release);
        notifyFadeInChanged (0.0, FadeCurve::Linear);
        notifyFadeOutChanged (0.0, FadeCurve::Linear);
        return;
    }

    clipState.addListener (this);
    clipFadeInType = (int) clipState.getProperty (te::AudioClipBase::fadeInTypeProperty, 1);
    clipFadeOutType = (int) clipState.getProperty (te::AudioClipBase::fadeOutTypeProperty, 1);
    refreshNodeClipTiming (*clip, true);

    // The clip writes below raise tree callbacks, and the listeners run before this scope ends;
    // the flag keeps either from starting another fade change.
    ScopedFlag applying (isApplyingFade);
    // The node's time gets the same 10 s limit as setFade applies: 15000 ms reaches the clip as 10
    // s.
    const double inMs = juce::jlimit (0.0, maximumFadeMs, inputNode.getActiveFadeInMs());
    const double outMs = juce::jlimit (0.0, maximumFadeMs, inputNode.getActiveFadeOutMs());
    const auto inCurve = (FadeCurve) inputNode.getActiveFadeInCurve();
    const auto outCurve = (FadeCurve) inputNode.getActiveFadeOutCurve();
    clipFadeInType = curveToFadeType ((int) inCurve);
    clipFadeOutType = curveToFadeType ((int) outCurve);

    clip->setFadeIn (inMs / 1000.0);
    clip->setFadeInType ((te::AudioClipBase::FadeType) clipFadeInType);
    clip->setFadeOut (outMs / 1000.0);
    clip->setFadeOutType ((te::AudioClipBase::FadeType) clipFadeOutType);
    // Stores the exact curves beside the types just written, so that getFadeCurve returns Cosine,
    // for example, and not the SCurve its type alone would give.
    clipState.setPropertyExcludingListener (this, fadeInCurveProperty, (int) inCurve, &clip->edit.getUndoManager());
    clipState.setPropertyExcludingListener (this, fadeOutCurveProperty, (int) outCurve, &clip->edit.getUndoManager());

    fadeInTimeMs = inMs;
    fadeOutTimeMs = outMs;
    fadeInCurve = inCurve;
    fadeOutCurve = outCurve;
    // Makes reports stale that were queued by the writes above or by the previous clip, so none of
    // them can replace the fades just pushed.
    fadeInGeneration.fetch_add (1);
    fadeOutGeneration.fetch_add (1);
    notifyFadeInChanged (fadeInTimeMs, fadeInCurve);
    notifyFadeOutChanged (fadeOutTimeMs, fadeOutCurve);
}

//==============================================================================
void InputFadeBridge::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
{
    // Handlers run later, possibly after the bridge has been destroyed, so they carry a weak
    // reference and never a plain this.
    juce::WeakReference<InputFadeBridge> weakThis (this);

    // Timing changes need no stamp: syncFromClip reads the whole state when it runs, so repeated
    // or late calls end at the clip's current values.
    if (property == te::Clip::lengthProperty || property == te::Clip::startProperty
        || property == te::Clip::offsetProperty || property == te::Clip::startBeatProperty)
    {
        MessageThreadInvoker::invokeAsync ([weakThis]
        {
            if (auto* bridge = weakThis.get())
                bridge->syncFromClip();
        });
        return;
    }

    if (property == te::AudioClipBase::fadeInProperty || property == te::AudioClipBase::fadeInTypeProperty
        || property == te::AudioClipBase::fadeOutProperty || property == te::AudioClipBase::fadeOutTypeProperty
        || property == fadeInCurveProperty || property == fadeOutCurveProperty)
    {
        // Stamped now: a bridge write between this change and its handling
        // makes the change stale.
        const int inStamp = fadeInGeneration.load (std::memory_order_acquire);
        const int outStamp = fadeOutGeneration.load (std::memory_order_acquire);
        // Copied because the reference belongs to the caller and the handler outlives this call.
        const juce::Identifier changed (property);

        MessageThreadInvoker::invokeAsync ([weakThis, changed, inStamp, outStamp]
        {
            if (auto* bridge = weakThis.get())
                bridge->handleFadePropertyChange (changed, inStamp, outStamp);
        });
    }
}

void InputFadeBridge::handleFadePropertyChange (const juce::Identifier& property, int fadeInStamp, int fadeOutStamp)
{
    // The bridge is writing the clip itself, so this report is an echo of that write.
    if (isApplyingFade)
        return;

    // While the clip's change is passed on, setFade refuses calls, so neither the node nor a
    // listener can answer it with a new write to the clip.
    ScopedFlag syncing (isSyncingFromClip);

    if (property == te::AudioClipBase::fadeInProperty || property == te::AudioClipBase::fadeInTypeProperty
        || property == fadeInCurveProperty)
        handleFadeSide (true, property, fadeInStamp);
    else
        handleFadeSide (false, property, fadeOutStamp);
}

void InputFadeBridge::handleFadeSide (bool isFadeIn, const juce::Identifier& property, int stamp)
{
    // If a report was stamped 4 and setFade has since raised the counter to 5, the bridge's newer
    // fade stands and the report is dropped.
    if (stamp != (isFadeIn ? fadeInGeneration : fadeOutGeneration).load (std::memory_order_acquire))
        return;

    if (property == fadeTypeProperty (isFadeIn))
    {
        auto& cachedType = isFadeIn ? clipFadeInType : clipFadeOutType;
        // Comparing with the cached type separates an echo from an outside edit. After the bridge
        // wrote SquareRoot the cache holds concave, so a concave report keeps SquareRoot, while a
        // convex one stores Exponential.
        const int previous = cachedType;
        cachedType = (int) clipState.getProperty (property, 1);

        // A fade type set by other code replaces the exact curve by the nearest one.
        if (cachedType != previous)
            writeCurveProperty (isFadeIn ? fadeInCurveProperty : fadeOutCurveProperty, (int) fadeTypeToCurve (cachedType));
    }

    takeFadeFromClip (isFadeIn);
}

// Does not raise the generation. Other code may set a time and a type together, queuing two
// reports with the same stamp; raising it for the first would throw the second away.
void InputFadeBridge::takeFadeFromClip (bool isFadeIn)
{
    const double t = (double) clipState.getProperty (fadeTimeProperty (isFadeIn), 0.0) * 1000.0;
    const auto k = getFadeCurve (isFadeIn);
    auto& cachedTime = isFadeIn ? fadeInTimeMs : fadeOutTimeMs;
    auto& cachedCurve = isFadeIn ? fadeInCurve : fadeOutCurve;

    if (te::timesAreEqual (t, cachedTime) && k == cachedCurve)
        return;

    // Updated before the node and the listeners hear of it, so a nested read or comparison already
    // sees the new fade.
    cachedTime = t;
    cachedCurve = k;

    const double nodeTime = isFadeIn ? inputNode.getActiveFadeInMs() : inputNode.getActiveFadeOutMs();
    const int nodeCurve = isFadeIn ? inputNode.getActiveFadeInCurve() : inputNode.getActiveFadeOutCurve();

    if (! te::timesAreEqual (nodeTime, t) || nodeCurve != (int) k)
    {
        // The node may report this write through its callback; the flag makes applyFadeFromNode
        // ignore it, so the clip's fade is not sent back to the clip.
        ScopedFlag applying (isApplyingFade);

        if (isFadeIn)
            inputNode.setFadeIn (t, k);
        else
            inputNode.setFadeOut (t, k);
    }

    if (isFadeIn)
        notifyFadeInChanged (t, k);
    else
        notifyFadeOutChanged (t, k);
}

void InputFadeBridge::syncFromClip()
{
    if (! clipState.isValid())
        return;

    clipFadeInType = (int) clipState.getProperty (te::AudioClipBase::fadeInTypeProperty, 1);
    clipFadeOutType = (int) clipState.getProperty (te::AudioClipBase::fadeOutTypeProperty, 1);

    if (auto* clip = reacquireClipPointer())
        refreshNodeClipTiming (*clip, false);

    // The fades are read again after a timing change, as a clip with a new length may hold shorter
    // ones. Each call returns early if its side is unchanged.
    takeFadeFromClip (true);
    takeFadeFromClip (false);
}

void InputFadeBridge::applyFadeFromNode (double timeMs, FadeCurve curve, bool isFadeIn)
{
    // Accepts only changes that start at the node. Those made by setFade, takeFadeFromClip or this
    // method itself arrive with a flag up and end here, which stops the loop between node and
    // clip.
    if (isApplyingFade || isSyncingFromClip || isHandlingNodeCallback)
        return;

    ScopedFlag handling (isHandlingNodeCallback);

    if (isFadeIn)
        setFadeIn (timeMs, curve);
    else
        setFadeOut (timeMs, curve);
}
} // namespace Lumora
