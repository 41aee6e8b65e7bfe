/*
 * Reads and writes a clip's settings directly in its ValueTree, with no cached copies, so an undo
 * that changes the tree shows up in the next getter call. Setters write through the Edit's undo
 * manager, and most then call changed(), which passes the clip to the Edit. Position edits all end
 * in setPosition(), the one place that applies the timeline limits. Getters guard against missing
 * or out-of-range properties, because a tree can hold values that never passed through a setter.
 */
#include "lumora_engine/edit/Clip.h"

#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/edit/Track.h"
#include "lumora_engine/engine/Engine.h"

namespace lumora::engine
{
// These names are the keys in the state tree. Renaming one makes values in existing trees
// invisible, and the getters then return their defaults.
const juce::Identifier Clip::startProperty ("start");
const juce::Identifier Clip::lengthProperty ("length");
const juce::Identifier Clip::offsetProperty ("offset");
const juce::Identifier Clip::startBeatProperty ("startBeat");
const juce::Identifier Clip::nameProperty ("name");

// A ValueTree is a handle to shared data, so writes made here are seen by every other holder of
// the same tree. The Edit is taken from the owning track.
Clip::Clip (Track& owner, juce::ValueTree stateToUse)
    : edit (owner.edit), state (std::move (stateToUse)), track (&owner)
{
}

Clip::~Clip() = default;

juce::UndoManager* Clip::getUndoManager() const
{
    return &edit.getUndoManager();
}

void Clip::changed()
{
    edit.clipChanged (*this);
}

juce::String Clip::getName() const              { return state.getProperty (nameProperty).toString(); }
void Clip::setName (const juce::String& name)   { state.setProperty (nameProperty, name, getUndoManager()); }

ClipPosition Clip::getPosition() const
{
    // Missing properties read as 0 and a negative stored length as 0, so the range never ends
    // before it starts.
    const double start = state.getProperty (startProperty, 0.0);
    const double length = std::max (0.0, (double) state.getProperty (lengthProperty, 0.0));
    return { { start, start + length }, (double) state.getProperty (offsetProperty, 0.0) };
}

void Clip::setPosition (ClipPosition position)
{
    // The start is limited first because it is the lower bound for the end: a range of -2 to 3
    // becomes 0 to 3, and 172799 to 172805 becomes 172799 to 172800.
    const double start = juce::jlimit (0.0, maxClipEnd, position.getStart());
    const double end = juce::jlimit (start, maxClipEnd, position.getEnd());
    const double offset = std::max (0.0, position.getOffset());
    auto* um = getUndoManager();

    state.setProperty (startProperty, start, um);
    state.setProperty (lengthProperty, end - start, um);
    state.setProperty (offsetProperty, offset, um);
    // The beat is derived from the limited start, so it must be written whenever the start is.
    // changed() follows once, after all four properties agree.
    state.setProperty (startBeatProperty, edit.getTempoSequence().toBeats (start), um);
    changed();
}

void Clip::setStart (double newStart, bool keepLength)
{
    auto pos = getPosition();
    // For a clip at 4 to 10 s, a new start of 6 gives 6 to 12 with keepLength and 6 to 10 without.
    // A start of 12 without it would pass the end, so the clip becomes empty at 12. The source
    // offset stays as it was in each case.
    const double end = keepLength ? newStart + pos.getLength() : pos.getEnd();
    setPosition ({ { newStart, std::max (newStart, end) }, pos.getOffset() });
}

void Clip::setLength (double newLength)
{
    auto pos = getPosition();
    setPosition ({ { pos.getStart(), pos.getStart() + std::max (0.0, newLength) }, pos.getOffset() });
}

void Clip::setOffset (double newOffset)
{
    auto pos = getPosition();
    setPosition ({ pos.time, newOffset });
}

double Clip::getSourceLength() const
{
    return 0.0;
}

//==============================================================================
const juce::Identifier AudioClipBase::fadeInProperty ("fadeIn");
const juce::Identifier AudioClipBase::fadeOutProperty ("fadeOut");
const juce::Identifier AudioClipBase::fadeInTypeProperty ("fadeInType");
const juce::Identifier AudioClipBase::fadeOutTypeProperty ("fadeOutType");
const juce::Identifier AudioClipBase::speedRatioProperty ("speedRatio");
const juce::Identifier AudioClipBase::resamplingQualityProperty ("resamplingQuality");
const juce::Identifier AudioClipBase::timeStretchModeProperty ("timeStretchMode");
const juce::Identifier AudioClipBase::proxyAllowedProperty ("proxyAllowed");
const juce::Identifier AudioClipBase::autoTempoProperty ("autoTempo");
const juce::Identifier AudioClipBase::autoPitchProperty ("autoPitch");

AudioClipBase::AudioClipBase (Track& owner, juce::ValueTree stateToUse)
    : Clip (owner, std::move (stateToUse))
{
}

AudioClipBase::~AudioClipBase() = default;

double AudioClipBase::getFadeIn() const     { return std::max (0.0, (double) state.getProperty (fadeInProperty, 0.0)); }
double AudioClipBase::getFadeOut() const    { return std::max (0.0, (double) state.getProperty (fadeOutProperty, 0.0)); }

void AudioClipBase::setFadeIn (double seconds)
{
    const double length = getPosition().getLength();
    // The other fade keeps its length and this one gets what is left: in a 10 s clip with a 4 s
    // fade-out, a request for 8 s is stored as 6. The limit is held at 0 because the clip may
    // since have become shorter than its fade-out, and jlimit needs an upper bound not below the
    // lower one. NaN or infinity stores 0.
    const double limit = std::max (0.0, length - getFadeOut());
    const double value = std::isfinite (seconds) ? juce::jlimit (0.0, limit, seconds) : 0.0;
    state.setProperty (fadeInProperty, value, getUndoManager());
    changed();
}

void AudioClipBase::setFadeOut (double seconds)
{
    const double length = getPosition().getLength();
    const double limit = std::max (0.0, length - getFadeIn());
    const double value = std::isfinite (seconds) ? juce::jlimit (0.0, limit, seconds) : 0.0;
    state.setProperty (fadeOutProperty, value, getUndoManager());
    changed();
}

// Forces any integer into the enum's range, so 0 reads as linear and 9 as sCurve. Used for both
// reading and writing.
static AudioClipBase::FadeType toFadeType (int value)
{
    return (AudioClipBase::FadeType) juce::jlimit (1, 4, value);
}

AudioClipBase::FadeType AudioClipBase::getFadeInType() const  { return toFadeType (state.getProperty (fadeInTypeProperty, 1)); }
AudioClipBase::FadeType AudioClipBase::getFadeOutType() const { return toFadeType (state.getProperty (fadeOutTypeProperty, 1)); }

void AudioClipBase::setFadeInType (FadeType type)
{
    state.setProperty (fadeInTypeProperty, (int) toFadeType ((int) type), getUndoManager());
    changed();
}

void AudioClipBase::setFadeOutType (FadeType type)
{
    state.setProperty (fadeOutTypeProperty, (int) toFadeType ((int) type), getUndoManager());
    changed();
}

double AudioClipBase::getSpeedRatio() const
{
    const double ratio = state.getProperty (speedRatioProperty, 1.0);
    // Zero, negative and non-finite ratios in the tree read as normal speed. Other positive values
    // are returned as stored, even outside the setter's range.
    return ratio > 0.0 && std::isfinite (ratio) ? ratio : 1.0;
}

void AudioClipBase::setSpeedRatio (double ratio)
{
    // A ratio of 0 is stored as 0.01 and 50 as 20, while a non-finite one resets to 1.
    const double value = std::isfinite (ratio) ? juce::jlimit (0.01, 20.0, ratio) : 1.0;
    state.setProperty (speedRatioProperty, value, getUndoManager());
    changed();
}

ResamplingQuality AudioClipBase::getResamplingQuality() const
{
    // Without a stored value the quality is sincBest; numbers outside 0 to 3 go to the nearest
    // end.
    return (ResamplingQuality) juce::jlimit (0, 3, (int) state.getProperty (resamplingQualityProperty, (int) ResamplingQuality::sincBest));
}

void AudioClipBase::setResamplingQuality (ResamplingQuality quality)
{
    state.setProperty (resamplingQualityProperty, (int) quality, getUndoManager());
    changed();
}

TimeStretcher::Mode AudioClipBase::getTimeStretchMode() const
{
    const int mode = state.getProperty (timeStretchModeProperty, (int) TimeStretcher::disabled);
    // An unknown mode number turns stretching off instead of being moved to the nearest mode,
    // since neighbouring numbers need not mean similar modes.
    return mode == TimeStretcher::soundtouchNormal || mode == TimeStretcher::soundtouchBetter ? (TimeStretcher::Mode) mode
                                                                                             : TimeStretcher::disabled;
}

void AudioClipBase::setTimeStretchMode (TimeStretcher::Mode mode)
{
    state.setProperty (timeStretchModeProperty, (int) mode, getUndoManager());
    changed();
}

bool AudioClipBase::usesProxy() const       { return state.getProperty (proxyAllowedProperty, true); }
void AudioClipBase::setUsesProxy (bool b)   { state.setProperty (proxyAllowedProperty, b, getUndoManager()); }
bool AudioClipBase::getAutoTempo() const    { return state.getProperty (autoTempoProperty, false); }
void AudioClipBase::setAutoTempo (bool b)   { state.setProperty (autoTempoProperty, b, getUndoManager()); changed(); }
bool AudioClipBase::getAutoPitch() const    { return state.getProperty (autoPitchProperty, false); }
void AudioClipBase::setAutoPitch (bool b)   { state.setProperty (autoPitchProperty, b, getUndoManager()); changed(); }

// The audio file manager is asked to check the file before its hold on it is released. A clip
// without a file skips both steps but still reports the change.
void AudioClipBase::sourceMediaChanged()
{
    auto file = getAudioFile();

    if (! file.isNull())
    {
        edit.engine.getAudioFileManager().checkFileForChanges (file);
        edit.engine.getAudioFileManager().releaseFile (file);
    }

    changed();
}

double AudioClipBase::getSourceLength() const
{
    // Taken from the file itself, so neither the clip's length nor its speed ratio affects the
    // result.
    return getAudioFile().getLength();
}

//==============================================================================
const juce::Identifier WaveAudioClip::clipType ("AUDIOCLIP");
const juce::Identifier WaveAudioClip::sourceProperty ("source");

WaveAudioClip::WaveAudioClip (Track& owner, juce::ValueTree stateToUse)
    : AudioClipBase (owner, std::move (stateToUse))
{
}

WaveAudioClip::~WaveAudioClip() = default;

juce::File WaveAudioClip::getOriginalFile() const
{
    const auto path = state.getProperty (sourceProperty).toString();
    // juce::File expects an absolute path, so an empty or relative one gives the null File
    // instead.
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

AudioFile WaveAudioClip::getAudioFile() const
{
    const auto file = getOriginalFile();
    // The null File becomes an AudioFile built from the engine alone, the form that
    // sourceMediaChanged() detects with isNull().
    return file == juce::File() ? AudioFile (edit.engine) : AudioFile (edit.engine, file);
}

void WaveAudioClip::setSourceFile (const juce::File& file)
{
    // Only the path is replaced; position, fades and speed keep their values even if the new file
    // has a different length.
    state.setProperty (sourceProperty, file.getFullPathName(), getUndoManager());
    changed();
}
} // namespace lumora::engine
