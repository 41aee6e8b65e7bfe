#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <vector>

namespace lumora::engine
{
class Edit;

/** The Edit's tempo changes, each holding from its start beat until the next.
    Kept in the Edit's "TEMPOSEQUENCE" tree as "TEMPO" children. */
class TempoSequence
{
public:
    TempoSequence (Edit&, juce::ValueTree stateToUse);

    struct TempoSetting
    {
        double startBeat = 0.0;
        double bpm = 120.0;
    };

    int getNumTempos() const noexcept                       { return (int) tempos.size(); }
    TempoSetting getTempo (int index) const;

    /** Adds a tempo at a beat (replacing one that starts on the same beat);
        bpm is limited to 20 .. 300. Returns its index. */
    int insertTempo (double beat, double bpm);
    void removeTempo (int index);

    /** Tempo in force at a time in seconds; 120 without any tempo. */
    double getBpmAt (double seconds) const noexcept;

    double toBeats (double seconds) const noexcept;
    double toTime (double beats) const noexcept;

    Edit& edit;
    juce::ValueTree state;

private:
    void readFromState();
    void writeToState();

    std::vector<TempoSetting> tempos;
};
} // namespace lumora::engine
