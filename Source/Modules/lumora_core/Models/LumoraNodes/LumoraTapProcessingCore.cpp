/*
 * Passes audio through while letting a derived core analyse it, and hands the results to readers
 * on other threads. A block is cleaned, admitted, then analysed if the tap is active, prepared and
 * not bypassed; records enter the ring through pushAnalysisData and leave through popAnalysisData.
 * A reset asked for elsewhere waits as an atomic flag until a block picks it up. Parameters pair a
 * table entry with an atomic value at the same index, so setting, reading, saving and loading all
 * walk one table. Until prepareProcessing has run, blocks pass but are not analysed.
 */
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cmath>
#include <string_view>

namespace
{
// Converts towards zero without the undefined behaviour of casting an out-of-range float.
// 2147483520 is the largest float below 2^31, so 3e9 gives 2147483520 and -2.7 gives -2; NaN and
// infinities give 0.
int truncatedInt (float value) noexcept
{
    if (! std::isfinite (value))
        return 0;

    return (int) juce::jlimit (-2147483520.0f, 2147483520.0f, value);
}
} // namespace

// The ring has one slot more than its capacity, so that a full ring (next write equals read)
// differs from an empty one (write equals read): a capacity of 256 allocates 257 slots.
// fifoCapacity is declared before analysisSlots and must stay so, because the slot count is
// computed from it.
LumoraTapProcessingCore::LumoraTapProcessingCore (uint32_t id,
                                                  juce::AudioProcessorValueTreeState::ParameterLayout layout,
                                                  size_t capacity)
    : LumoraProcessingCore (id, std::move (layout)),
      fifoCapacity ((int32_t) juce::jlimit<size_t> (1, 1u << 20, capacity)),
      analysisSlots ((size_t) fifoCapacity + 1)
{
}

LumoraTapProcessingCore::~LumoraTapProcessingCore()
{
    beginDestruction();
}

bool LumoraTapProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    // Held until the function returns, so it covers the analysis setup, the emptied ring and
    // markPrepared together.
    auto scope = enterPrepareScope();
    // Runs before markPrepared, so an override should take the rate and block size from its
    // arguments, not from the prepared values.
    prepareAnalysis (sampleRate, blockSize);
    analysedSampleCount.store (0, std::memory_order_release);

    {
        const std::lock_guard<std::mutex> lock (fifoMutex);
        // Discards the waiting records by moving the read index up to the write index. Consumers
        // move the read index too, hence the mutex.
        fifoReadIndex.store (fifoWriteIndex.load (std::memory_order_acquire), std::memory_order_release);
    }

    markPrepared (sampleRate, blockSize);
    return true;
}

void LumoraTapProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Cleaned first: the analysis state never sees a NaN or an infinity, and
    // neither does anything after the tap, which passes the block on.
    LumoraDSP::Samples::zeroNonFinite (block);

    ScopedProcessAdmission admission (*this);

    if (! admission.isAdmitted())
        return;

    bool expected = false;

    // Lets one caller at a time into the analysis, which keeps the ring at a single producer. A
    // second caller returns at once, its block already cleaned and passed on but not analysed.
    if (! analysisBusy.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    if (topologyActive.load (std::memory_order_acquire))
    {
        // The flag is cleared before the reset runs, so a request arriving during the reset is
        // kept for the next block. This stands outside the bypass test: a bypassed tap resets on
        // its next block, while an inactive one keeps the request until it is active again.
        if (resetRequested.exchange (false, std::memory_order_acq_rel))
            performAnalysisReset();

        const auto frames = block.getNumSamples();

        if (isPrepared() && frames > 0 && ! isBypassed())
        {
            analyzeBuffer (lumora::graph::ConstAudioView (block));
            // Counted after the analysis, so records made inside analyzeBuffer carry the position
            // of the block's first frame: with blocks of 512, the first is stamped 0 and the
            // second 512.
            analysedSampleCount.fetch_add ((uint64_t) frames, std::memory_order_acq_rel);
        }
    }

    // Every path after the successful exchange has to reach this store; a return in between would
    // leave the flag set and stop all later analysis.
    analysisBusy.store (false, std::memory_order_release);
}

int LumoraTapProcessingCore::getNumInputChannels() const
{
    // The count is 0 until one has been stored; callers then see one channel instead of none.
    const auto count = resolvedInputChannelCount.load (std::memory_order_acquire);
    return count > 1 ? count : 1;
}

int LumoraTapProcessingCore::getNumOutputChannels() const
{
    return getNumInputChannels();
}

void LumoraTapProcessingCore::setBypassed (bool shouldBeBypassed)
{
    LumoraProcessingCore::setBypassed (shouldBeBypassed);

    if (shouldBeBypassed)
        resetRequested.store (true, std::memory_order_release);
}

bool LumoraTapProcessingCore::isSinkCore() const { return false; }
bool LumoraTapProcessingCore::isVisualizationCore() const { return true; }
void LumoraTapProcessingCore::prepareAnalysis (double, int) {}
void LumoraTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView&) {}
void LumoraTapProcessingCore::performAnalysisReset() {}

void LumoraTapProcessingCore::setTapInputChannelCount (int numChannels) noexcept
{
    // Zero and negative counts are ignored, so the last usable count stays.
    if (numChannels > 0)
        resolvedInputChannelCount.store (numChannels, std::memory_order_release);
}

//==============================================================================
void LumoraTapProcessingCore::setParameterTable (std::span<const TapParameter> table) noexcept
{
    jassert (table.size() <= parameterValues.size());
    parameterTable = table.first (std::min (table.size(), parameterValues.size()));
    publishRateIndex = -1;

    for (size_t i = 0; i < parameterTable.size(); ++i)
    {
        const auto& entry = parameterTable[i];

        if (entry.kind == TapParameter::Kind::number)
            parameterValues[i].number.store (entry.initial);
        else
            parameterValues[i].integer.store ((int32_t) entry.initial);

        // Compares the text, not the pointers, and remembers the position so that applyNumber can
        // spot the publish rate by index.
        if (std::string_view (entry.id) == publishRateId)
            publishRateIndex = (int) i;
    }
}

int LumoraTapProcessingCore::findParameter (const juce::String& parameterId) const noexcept
{
    for (size_t i = 0; i < parameterTable.size(); ++i)
        if (parameterId == parameterTable[i].id)
            return (int) i;

    return -1;
}

void LumoraTapProcessingCore::applyNumber (size_t index, float value)
{
    const auto& entry = parameterTable[index];
    parameterValues[index].number.store (lumora::taps::clampParameter (value, entry.low, entry.high));

    // Before preparation there is no rate to divide, so the interval is left to restartPublishing.
    // Later changes act at once: 48000 Hz at 30 records per second gives 1600 samples.
    if ((int) index == publishRateIndex && isPrepared())
        updatePublishInterval (preparedSampleRate);

    parameterChanged (index);
}

void LumoraTapProcessingCore::applyInteger (size_t index, int value)
{
    const auto& entry = parameterTable[index];

    // The anyInteger entries carry 0 for both low and high, so clamping them would turn every
    // value into 0.
    if (entry.kind == TapParameter::Kind::integer)
        value = juce::jlimit ((int) entry.low, (int) entry.high, value);

    parameterValues[index].integer.store (value);
    parameterChanged (index);
}

void LumoraTapProcessingCore::parameterChanged (size_t) {}

void LumoraTapProcessingCore::updatePublishInterval (double sampleRate) noexcept
{
    if (publishRateIndex >= 0)
        publishIntervalSamples.store (lumora::taps::intervalSamples (sampleRate, numberParameter ((size_t) publishRateIndex)),
                                      std::memory_order_relaxed);
}

void LumoraTapProcessingCore::restartPublishing (double sampleRate) noexcept
{
    updatePublishInterval (sampleRate);
    samplesSincePublish = 0;
}

// Counts whole blocks and drops the surplus when due. With an interval of 1600 and blocks of 512
// the count runs 512, 1024, 1536, 2048, so the fourth block is due and counting restarts from 0,
// not 448. An interval still at 0 makes every block due.
bool LumoraTapProcessingCore::isPublishDue (int numFrames) noexcept
{
    samplesSincePublish += numFrames;

    if (samplesSincePublish < publishIntervalSamples.load (std::memory_order_relaxed))
        return false;

    samplesSincePublish = 0;
    return true;
}

void LumoraTapProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    const auto index = findParameter (parameterId);

    if (index < 0)
        LumoraProcessingCore::setParameterImpl (parameterId, value);
    else if (parameterTable[(size_t) index].kind == TapParameter::Kind::number)
        applyNumber ((size_t) index, value);
    else
        applyInteger ((size_t) index, truncatedInt (value));
}

// Without a table the base core answers. With one, an integer of -1 is converted to 4294967295
// first and, rounded to float, reads as 4294967296.
float LumoraTapProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterTable.empty())
        return LumoraProcessingCore::getParameter (parameterId);

    const auto index = findParameter (parameterId);

    if (index < 0)
        return 0.0f;

    if (parameterTable[(size_t) index].kind == TapParameter::Kind::number)
        return numberParameter ((size_t) index);

    // Integers read as unsigned, so a negative trigger mode shows as a large one.
    return (float) (uint32_t) integerParameter ((size_t) index);
}

juce::ValueTree LumoraTapProcessingCore::saveState() const
{
    auto tree = saveParameterState();

    for (size_t i = 0; i < parameterTable.size(); ++i)
    {
        const auto& entry = parameterTable[i];

        // Integers are saved signed, unlike what getParameter returns, so a negative value
        // survives a save and load.
        if (entry.kind == TapParameter::Kind::number)
            tree.setProperty (entry.id, numberParameter (i), nullptr);
        else
            tree.setProperty (entry.id, integerParameter (i), nullptr);
    }

    tree.setProperty ("bypassed", isBypassed(), nullptr);
    return tree;
}

bool LumoraTapProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! state.hasType (getCoreType() + "Core"))
        return false;

    loadParameterState (state);

    for (size_t i = 0; i < parameterTable.size(); ++i)
    {
        const auto& entry = parameterTable[i];

        // A missing property leaves the current value alone. Those present go through the same
        // clamping as live changes and also trigger parameterChanged.
        if (! state.hasProperty (entry.id))
            continue;

        if (entry.kind == TapParameter::Kind::number)
            applyNumber (i, (float) (double) state.getProperty (entry.id));
        else
            applyInteger (i, (int) state.getProperty (entry.id));
    }

    if (state.hasProperty ("bypassed"))
        setBypassed ((bool) state.getProperty ("bypassed"));

    return true;
}

void LumoraTapProcessingCore::setTopologyActive (bool isActive) noexcept
{
    // The exchange returns the former state, so a reset is requested just on the change from
    // active to inactive; repeating false asks for nothing new.
    if (topologyActive.exchange (isActive, std::memory_order_acq_rel) && ! isActive)
        resetRequested.store (true, std::memory_order_release);
}

//==============================================================================
bool LumoraTapProcessingCore::pushAnalysisData (const AnalysisData& record) noexcept
{
    // The producer alone writes this index, so a relaxed load is enough. The acquire load of the
    // read index makes sure the consumer has finished copying a slot before it is written again.
    // Indices run from 0 to fifoCapacity inclusive: with a capacity of 3, 3 is followed by 0.
    const auto write = fifoWriteIndex.load (std::memory_order_relaxed);
    const auto read = fifoReadIndex.load (std::memory_order_acquire);
    const auto next = write == fifoCapacity ? 0 : write + 1;

    if (next == read)
        return false;

    analysisSlots[(size_t) write] = record;
    // Stored after the record with release order; a consumer that sees the new index also sees the
    // complete record.
    fifoWriteIndex.store (next, std::memory_order_release);
    return true;
}

bool LumoraTapProcessingCore::popAnalysisData (AnalysisData& destination)
{
    const std::lock_guard<std::mutex> lock (fifoMutex);
    const auto read = fifoReadIndex.load (std::memory_order_relaxed);
    const auto write = fifoWriteIndex.load (std::memory_order_acquire);

    if (read == write)
        return false;

    destination = analysisSlots[(size_t) read];
    // Frees the slot, so it must follow the copy; earlier, the producer could overwrite the record
    // while it was being read.
    fifoReadIndex.store (read == fifoCapacity ? 0 : read + 1, std::memory_order_release);
    return true;
}

// The two indices are loaded separately, so the result is a snapshot that may be outdated on
// return. When the write index has wrapped, the slot count is added: capacity 256, read 250 and
// write 5 give 5 + 257 - 250 = 12.
int LumoraTapProcessingCore::getNumPendingRecords() const noexcept
{
    const auto read = fifoReadIndex.load (std::memory_order_acquire);
    const auto write = fifoWriteIndex.load (std::memory_order_acquire);
    return write >= read ? write - read : write + fifoCapacity + 1 - read;
}

LumoraTapProcessingCore::AnalysisData LumoraTapProcessingCore::makeRecord (int32_t numChannels) const noexcept
{
    AnalysisData record;
    record.timestampSamples = analysedSampleCount.load (std::memory_order_acquire);
    record.sampleRate = (uint32_t) preparedSampleRate;
    record.numChannels = numChannels;
    record.blockSize = preparedBlockSize;
    return record;
}
