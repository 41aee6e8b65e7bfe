/*
 * Converts between beats and seconds over a list of stepwise tempo changes. The sorted vector is
 * the working copy: it is read from the state once at construction, and each edit changes the
 * vector first and then rewrites the TEMPO children from it. The conversions walk the vector in
 * order, so they depend on it staying sorted by start beat.
 */
#include "lumora_engine/edit/TempoSequence.h"

#include <algorithm>

namespace lumora::engine
{
namespace
{
const juce::Identifier tempoType ("TEMPO");
const juce::Identifier startBeatProperty ("startBeat");
const juce::Identifier bpmProperty ("bpm");
} // namespace

TempoSequence::TempoSequence (Edit& e, juce::ValueTree stateToUse)
    : edit (e), state (std::move (stateToUse))
{
    readFromState();
}

void TempoSequence::readFromState()
{
    tempos.clear();

    for (auto child : state)
        if (child.hasType (tempoType))
            tempos.push_back ({ (double) child.getProperty (startBeatProperty, 0.0),
                                juce::jlimit (20.0, 300.0, (double) child.getProperty (bpmProperty, 120.0)) });

    // The stable sort keeps tree order for equal start beats, so the later of two takes effect
    // after their shared beat.
    std::stable_sort (tempos.begin(), tempos.end(), [] (auto& a, auto& b) { return a.startBeat < b.startBeat; });
}

void TempoSequence::writeToState()
{
    // Only TEMPO children are replaced; going backwards keeps the indices valid during removal.
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (tempoType))
            state.removeChild (i, nullptr);

    for (const auto& t : tempos)
    {
        juce::ValueTree child (tempoType);
        child.setProperty (startBeatProperty, t.startBeat, nullptr);
        child.setProperty (bpmProperty, t.bpm, nullptr);
        state.appendChild (child, nullptr);
    }
}

TempoSequence::TempoSetting TempoSequence::getTempo (int index) const
{
    return juce::isPositiveAndBelow (index, (int) tempos.size()) ? tempos[(size_t) index] : TempoSetting();
}

int TempoSequence::insertTempo (double beat, double bpm)
{
    // Limits apply before the search, so insertTempo (-2, 400) becomes 300 bpm at beat 0 and
    // replaces a tempo already there.
    const TempoSetting setting { std::max (0.0, beat), juce::jlimit (20.0, 300.0, bpm) };

    auto it = std::find_if (tempos.begin(), tempos.end(), [&] (auto& t) { return t.startBeat == setting.startBeat; });

    if (it != tempos.end())
        *it = setting;
    else
        tempos.insert (std::upper_bound (tempos.begin(), tempos.end(), setting,
                                         [] (auto& a, auto& b) { return a.startBeat < b.startBeat; }),
                       setting);

    writeToState();

    for (size_t i = 0; i < tempos.size(); ++i)
        if (tempos[i].startBeat == setting.startBeat)
            return (int) i;

    return -1;
}

// An index out of range is ignored. Removing the last tempo is allowed, and the conversions then
// use 120 bpm.
void TempoSequence::removeTempo (int index)
{
    if (juce::isPositiveAndBelow (index, (int) tempos.size()))
    {
        tempos.erase (tempos.begin() + index);
        writeToState();
    }
}

double TempoSequence::toTime (double beats) const noexcept
{
    if (tempos.empty())
        return beats * 60.0 / 120.0;

    double time = 0.0, beat = 0.0, bpm = tempos.front().bpm;

    // Each pass adds the time spent in the segment before the change. With 120 bpm from beat 0 and
    // 60 bpm from beat 8, beat 10 gives 4 s for the first eight beats plus 2 s, so 6 s.
    for (const auto& t : tempos)
    {
        if (t.startBeat >= beats)
            break;

        time += (t.startBeat - beat) * 60.0 / bpm;
        beat = t.startBeat;
        bpm = t.bpm;
    }

    return time + (beats - beat) * 60.0 / bpm;
}

double TempoSequence::toBeats (double seconds) const noexcept
{
    if (tempos.empty())
        return seconds * 120.0 / 60.0;

    double time = 0.0, beat = 0.0, bpm = tempos.front().bpm;

    for (const auto& t : tempos)
    {
        // The mirror of toTime(): with the same two tempos the change falls at 4 s, so 6 s gives 8
        // + 2 = 10 beats.
        const double changeTime = time + (t.startBeat - beat) * 60.0 / bpm;

        if (changeTime >= seconds)
            break;

        time = changeTime;
        beat = t.startBeat;
        bpm = t.bpm;
    }

    return beat + (seconds - time) * bpm / 60.0;
}

double TempoSequence::getBpmAt (double seconds) const noexcept
{
    if (tempos.empty())
        return 120.0;

    const double beat = toBeats (seconds);
    double bpm = tempos.front().bpm;

    // The comparison includes the start beat, so a change already applies at its own beat.
    for (const auto& t : tempos)
        if (t.startBeat <= beat)
            bpm = t.bpm;

    return bpm;
}
} // namespace lumora::engine
