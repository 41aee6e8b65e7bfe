#pragma once

#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/timestretch/ResamplingQuality.h"
#include "lumora_engine/timestretch/TimeStretcher.h"

#include <juce_data_structures/juce_data_structures.h>

namespace lumora::engine
{
class Edit;
class Track;

/** Where a clip sits: its range on the timeline and the offset into its source,
    all in seconds. */
struct ClipPosition
{
    juce::Range<double> time;
    double offset = 0.0;

    double getStart() const noexcept    { return time.getStart(); }
    double getEnd() const noexcept      { return time.getEnd(); }
    double getLength() const noexcept   { return time.getLength(); }
    double getOffset() const noexcept   { return offset; }
};

/** A clip of the Edit, backed by its state tree: the properties "start",
    "length" and "offset" (seconds) and "startBeat" describe its position.
    Changes go through the Edit's undo manager and make the transport rebuild
    its playback graph (unless an inhibitor is held). Message thread only. */
class Clip
{
public:
    Clip (Track& owner, juce::ValueTree stateToUse);
    virtual ~Clip();

    Edit& edit;
    juce::ValueTree state;

    Track* getTrack() const noexcept            { return track; }
    juce::String getName() const;
    void setName (const juce::String&);

    ClipPosition getPosition() const;

    /** Sets start, end and offset; the end is limited to maxClipEnd and to at
        least the start, the offset to at least 0. */
    void setPosition (ClipPosition);
    void setStart (double newStart, bool keepLength);
    void setLength (double newLength);
    void setOffset (double newOffset);

    /** The length of the source material in seconds (0 for clips without one). */
    virtual double getSourceLength() const;

    static constexpr double maxClipEnd = 172800.0;

    static const juce::Identifier startProperty, lengthProperty, offsetProperty, startBeatProperty, nameProperty;

protected:
    juce::UndoManager* getUndoManager() const;
    void changed();

private:
    Track* track;
};

/** A clip that plays audio: adds fades, speed and the stretch settings.

    State properties: "fadeIn" and "fadeOut" (seconds), "fadeInType" and
    "fadeOutType" (1 linear, 2 convex, 3 concave, 4 S-curve), "speedRatio",
    "resamplingQuality", "timeStretchMode", "proxyAllowed", "autoTempo",
    "autoPitch". */
class AudioClipBase : public Clip
{
public:
    enum FadeType
    {
        linear = 1,
        convex = 2,
        concave = 3,
        sCurve = 4
    };

    AudioClipBase (Track& owner, juce::ValueTree stateToUse);
    ~AudioClipBase() override;

    double getFadeIn() const;
    double getFadeOut() const;

    /** Sets the fade-in, shortened so that it and the fade-out fit the clip. */
    void setFadeIn (double seconds);

    /** Sets the fade-out, shortened so that it and the fade-in fit the clip. */
    void setFadeOut (double seconds);

    FadeType getFadeInType() const;
    FadeType getFadeOutType() const;
    void setFadeInType (FadeType);
    void setFadeOutType (FadeType);

    double getSpeedRatio() const;
    void setSpeedRatio (double ratio);

    ResamplingQuality getResamplingQuality() const;
    void setResamplingQuality (ResamplingQuality);

    TimeStretcher::Mode getTimeStretchMode() const;
    void setTimeStretchMode (TimeStretcher::Mode);

    bool usesProxy() const;
    void setUsesProxy (bool);
    bool getAutoTempo() const;
    void setAutoTempo (bool);
    bool getAutoPitch() const;
    void setAutoPitch (bool);

    /** The audio file played. */
    virtual AudioFile getAudioFile() const = 0;

    /** The file the clip was made from. */
    virtual juce::File getOriginalFile() const = 0;

    /** Called when the source file has changed on disk: forgets what is cached about it. */
    virtual void sourceMediaChanged();

    double getSourceLength() const override;

    static const juce::Identifier fadeInProperty, fadeOutProperty, fadeInTypeProperty, fadeOutTypeProperty,
                                  speedRatioProperty, resamplingQualityProperty, timeStretchModeProperty,
                                  proxyAllowedProperty, autoTempoProperty, autoPitchProperty;
};

/** A clip that plays one audio file ("source" property: the full path). */
class WaveAudioClip : public AudioClipBase
{
public:
    WaveAudioClip (Track& owner, juce::ValueTree stateToUse);
    ~WaveAudioClip() override;

    AudioFile getAudioFile() const override;
    juce::File getOriginalFile() const override;

    void setSourceFile (const juce::File&);

    static const juce::Identifier clipType, sourceProperty;
};
} // namespace lumora::engine
