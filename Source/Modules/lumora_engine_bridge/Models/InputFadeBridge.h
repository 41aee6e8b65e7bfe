#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/OrderedListenerList.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

class AudioSession;

namespace lumora::engine
{
class WaveAudioClip;
}

namespace Lumora
{
/** Told of every effective fade change, with the fade the clip really took. */
class InputFadeBridgeListener
{
public:
    using FadeCurve = LumoraNodes::LumoraInputNode::FadeCurve;

    virtual ~InputFadeBridgeListener() = default;
    virtual void onFadeInChanged (double timeMs, FadeCurve curve) = 0;
    virtual void onFadeOutChanged (double timeMs, FadeCurve curve) = 0;
};

/** Links the input node's fades (milliseconds, eight curves) with the fades of
    the preview's wave clip (seconds, four fade types) both ways, announces each
    effective change to its listeners, first added first, and hands the clip's
    length, start and offset to the node, which places its fades against them.

    The clip's exact curve is kept in its "lumoraFadeInCurve" and
    "lumoraFadeOutCurve" properties, which four fade types cannot hold. When a
    clip is targeted the node wins: its fades carry over to every new file.

    Echoes end in the re-entrancy flags, in generation stamps that make clip
    reports queued before a later bridge write stale, and in writing the node
    only when it differs. A message-thread object without a lock; clip access
    is refused on any other thread. The destructor may run anywhere. */
class InputFadeBridge : public juce::ValueTree::Listener
{
public:
    using FadeCurve = LumoraNodes::LumoraInputNode::FadeCurve;

    static constexpr double maximumFadeMs = 10000.0;

    /** Message thread. Installs the bridge's handler as the node's fade callback. */
    InputFadeBridge (AudioSession& session, LumoraNodes::LumoraInputNode& inputNode);
    ~InputFadeBridge() override;

    /** Points the bridge at a clip (null: none) and pushes the node's fades onto
        it. Listeners are always told of the result. Message thread. */
    void setTargetClip (lumora::engine::WaveAudioClip* clip);

    /** False for a negative, NaN or infinite time and while a clip-side change
        or another write is handled; times above 10 s are cut to 10 s. */
    bool setFadeIn (double timeMs, FadeCurve curve);
    bool setFadeOut (double timeMs, FadeCurve curve);

    double getFadeInTime() const;
    double getFadeOutTime() const;
    FadeCurve getFadeInCurve() const;
    FadeCurve getFadeOutCurve() const;

    /** Finds the target clip again (null off the message thread, without a
        target, or when the clip has gone). */
    lumora::engine::WaveAudioClip* reacquireClipPointer() const;
    bool isConnected() const;

    void addListener (InputFadeBridgeListener* listener);
    void removeListener (InputFadeBridgeListener* listener);

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override {}
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override {}
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override {}
    void valueTreeParentChanged (juce::ValueTree&) override {}

    /** Node curve to clip fade type (1 linear, 2 convex, 3 concave, 4 S-curve). */
    static int curveToFadeType (int curve) noexcept;

    /** Clip fade type to the nearest node curve. */
    static FadeCurve fadeTypeToCurve (int type) noexcept;

    static const juce::Identifier fadeInCurveProperty, fadeOutCurveProperty;

private:
    bool setFade (bool isFadeIn, double timeMs, FadeCurve curve);
    double getFadeTime (bool isFadeIn) const;
    FadeCurve getFadeCurve (bool isFadeIn) const;
    void takeFadeFromClip (bool isFadeIn);
    void syncFromClip();
    void handleFadePropertyChange (const juce::Identifier& property, int fadeInStamp, int fadeOutStamp);
    void handleFadeSide (bool isFadeIn, const juce::Identifier& property, int stamp);
    void notifyFadeInChanged (double timeMs, FadeCurve curve);
    void notifyFadeOutChanged (double timeMs, FadeCurve curve);
    void applyFadeFromNode (double timeMs, FadeCurve curve, bool isFadeIn);
    void detachOnMessageThread();
    void writeCurveProperty (const juce::Identifier& property, int curve);
    void refreshNodeClipTiming (lumora::engine::WaveAudioClip& clip, bool withSampleLength);

    AudioSession& session;
    LumoraNodes::LumoraInputNode& inputNode;
    juce::WeakReference<LumoraNodes::LumoraInputNode> inputNodeWatch;
    bool nodeCallbackAttached = false;
    juce::ValueTree clipState;
    LumoraNodes::OrderedListenerList<InputFadeBridgeListener> listeners;
    bool listenerEverAdded = false;
    double fadeInTimeMs = 0.0, fadeOutTimeMs = 0.0;
    FadeCurve fadeInCurve = FadeCurve::Linear, fadeOutCurve = FadeCurve::Linear;
    bool isApplyingFade = false;
    bool isSyncingFromClip = false;
    bool isHandlingNodeCallback = false;
    int clipFadeInType = 1, clipFadeOutType = 1;
    std::atomic<int> fadeInGeneration { 0 }, fadeOutGeneration { 0 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (InputFadeBridge)
    JUCE_DECLARE_NON_COPYABLE (InputFadeBridge)
};
} // namespace Lumora
