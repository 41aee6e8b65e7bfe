#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace lumora::graph
{
/** The MIDI buffer that travels with every block through the processing graph.

    Messages carry their time stamp in seconds from the start of the block and
    are kept in time-stamp order. Storage is reserved up front (defaultCapacity
    messages), so adding, merging, copying and clearing within that capacity
    never allocates; only a message longer than juce::MidiMessage stores inline
    (a long system-exclusive message) makes its own copy on the heap.

    The all-notes-off mark travels with the messages: clear() resets it,
    mergeFrom() combines it and a copy takes it over. */
class MidiMessageArray
{
public:
    static constexpr int defaultCapacity = 512;

    MidiMessageArray();
    MidiMessageArray (const MidiMessageArray&);
    MidiMessageArray (MidiMessageArray&&) noexcept;
    MidiMessageArray& operator= (const MidiMessageArray&);
    MidiMessageArray& operator= (MidiMessageArray&&) noexcept;
    ~MidiMessageArray();

    /** Makes room for at least this many messages. Allocates; call it before
        the buffer is used on the audio thread. */
    void reserve (int numMessages);
    int getCapacity() const noexcept                { return (int) messages.capacity(); }

    /** Empties the array and resets the all-notes-off mark. Never allocates. */
    void clear() noexcept;

    /** Adds a message at its own time stamp, keeping the order. */
    void addMidiMessage (const juce::MidiMessage& message);
    void addMidiMessage (const juce::MidiMessage& message, double timeStampSeconds);

    /** Adds every message of source (in time order) and takes over its
        all-notes-off mark when set. */
    void mergeFrom (const MidiMessageArray& source);

    /** mergeFrom with every added message moved later by offsetSeconds. */
    void mergeFromWithOffset (const MidiMessageArray& source, double offsetSeconds);

    /** Replaces the contents and the all-notes-off mark by source's. */
    void copyFrom (const MidiMessageArray& source);

    bool isEmpty() const noexcept                   { return messages.empty(); }
    int size() const noexcept                       { return (int) messages.size(); }
    const juce::MidiMessage& operator[] (int index) const noexcept { return messages[(size_t) index]; }

    auto begin() const noexcept                     { return messages.cbegin(); }
    auto end() const noexcept                       { return messages.cend(); }

    /** Set when the block asks every note to stop. */
    bool isAllNotesOff = false;

private:
    void insertInOrder (const juce::MidiMessage& message);

    std::vector<juce::MidiMessage> messages;
};
} // namespace lumora::graph
