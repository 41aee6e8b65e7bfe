/*
 * Keeps a list of MIDI messages sorted by time stamp, together with one all-notes-off mark. Adding
 * and merging go through insertInOrder(), so the order holds after each step, while copying takes
 * over an already sorted list as it is. Merging can set the mark but not reset it.
 */
#include "lumora_engine/graph/MidiMessageArray.h"

#include <algorithm>

namespace lumora::graph
{
MidiMessageArray::MidiMessageArray()
{
    messages.reserve ((size_t) defaultCapacity);
}

MidiMessageArray::MidiMessageArray (const MidiMessageArray& other)
    : isAllNotesOff (other.isAllNotesOff)
{
    // Reserving before the insert gives even the copy of a short array room for defaultCapacity
    // messages.
    messages.reserve (std::max ((size_t) defaultCapacity, other.messages.size()));
    messages.insert (messages.end(), other.messages.begin(), other.messages.end());
}

MidiMessageArray::MidiMessageArray (MidiMessageArray&& other) noexcept
    : isAllNotesOff (other.isAllNotesOff),
      messages (std::move (other.messages))
{
    // The moved-from array is left empty and unmarked; its storage has gone with the messages, so
    // adding to it may allocate.
    other.isAllNotesOff = false;
}

MidiMessageArray& MidiMessageArray::operator= (const MidiMessageArray& other)
{
    if (this != &other)
        copyFrom (other);

    return *this;
}

MidiMessageArray& MidiMessageArray::operator= (MidiMessageArray&& other) noexcept
{
    messages = std::move (other.messages);
    isAllNotesOff = other.isAllNotesOff;
    other.isAllNotesOff = false;
    return *this;
}

MidiMessageArray::~MidiMessageArray() = default;

void MidiMessageArray::reserve (int numMessages)
{
    if (numMessages > 0)
        messages.reserve ((size_t) numMessages);
}

void MidiMessageArray::clear() noexcept
{
    messages.clear();
    isAllNotesOff = false;
}

void MidiMessageArray::insertInOrder (const juce::MidiMessage& message)
{
    const auto time = message.getTimeStamp();

    if (messages.empty() || messages.back().getTimeStamp() <= time)
    {
        messages.push_back (message);
        return;
    }

    // Finds the first strictly later message, so equal stamps keep their order of arrival: 0.01
    // added to 0.00, 0.01, 0.02 goes in third.
    auto pos = std::upper_bound (messages.begin(), messages.end(), time,
                                 [] (double t, const juce::MidiMessage& m) { return t < m.getTimeStamp(); });
    messages.insert (pos, message);
}

void MidiMessageArray::addMidiMessage (const juce::MidiMessage& message)
{
    insertInOrder (message);
}

void MidiMessageArray::addMidiMessage (const juce::MidiMessage& message, double timeStampSeconds)
{
    juce::MidiMessage copy (message);
    copy.setTimeStamp (timeStampSeconds);
    insertInOrder (copy);
}

void MidiMessageArray::mergeFrom (const MidiMessageArray& source)
{
    // Inserting into the vector being iterated would invalidate the loop's iterators.
    if (&source == this)
        return;

    for (const auto& m : source.messages)
        insertInOrder (m);

    isAllNotesOff = isAllNotesOff || source.isAllNotesOff;
}

void MidiMessageArray::mergeFromWithOffset (const MidiMessageArray& source, double offsetSeconds)
{
    if (&source == this)
        return;

    for (const auto& m : source.messages)
        addMidiMessage (m, m.getTimeStamp() + offsetSeconds);

    isAllNotesOff = isAllNotesOff || source.isAllNotesOff;
}

void MidiMessageArray::copyFrom (const MidiMessageArray& source)
{
    if (&source == this)
        return;

    // Clearing keeps the capacity, so the insert allocates for the list only when source holds
    // more messages than fit.
    messages.clear();
    messages.insert (messages.end(), source.messages.begin(), source.messages.end());
    isAllNotesOff = source.isAllNotesOff;
}
} // namespace lumora::graph
