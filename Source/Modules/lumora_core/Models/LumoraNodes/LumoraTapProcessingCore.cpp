#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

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
    auto scope = enterPrepareScope();
    prepareAnalysis (sampleRate, blockSize);
    analysedSampleCount.store (0, std::memory_order_release);

    {
        const std::lock_guard<std::mutex> lock (fifoMutex);
        fifoReadIndex.store (fifoWriteIndex.load (std::memory_order_acquire), std::memory_order_release);
    }

    markPrepared (sampleRate, blockSize);
    return true;
}

void LumoraTapProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    ScopedProcessAdmission admission (*this);

    if (! admission.isAdmitted())
        return;

    bool expected = false;

    if (! analysisBusy.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    if (topologyActive.load (std::memory_order_acquire))
    {
        if (resetRequested.exchange (false, std::memory_order_acq_rel))
            performAnalysisReset();

        const auto frames = block.getNumSamples();

        if (isPrepared() && frames > 0 && ! isBypassed())
        {
            analyzeBuffer (lumora::graph::ConstAudioView (block));
            analysedSampleCount.fetch_add ((uint64_t) frames, std::memory_order_acq_rel);
        }
    }

    analysisBusy.store (false, std::memory_order_release);
}

int LumoraTapProcessingCore::getNumInputChannels() const
{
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
    if (numChannels > 0)
        resolvedInputChannelCount.store (numChannels, std::memory_order_release);
}

void LumoraTapProcessingCore::setTopologyActive (bool isActive) noexcept
{
    if (topologyActive.exchange (isActive, std::memory_order_acq_rel) && ! isActive)
        resetRequested.store (true, std::memory_order_release);
}

//==============================================================================
bool LumoraTapProcessingCore::pushAnalysisData (const AnalysisData& record) noexcept
{
    const auto write = fifoWriteIndex.load (std::memory_order_relaxed);
    const auto read = fifoReadIndex.load (std::memory_order_acquire);
    const auto next = write == fifoCapacity ? 0 : write + 1;

    if (next == read)
        return false;

    analysisSlots[(size_t) write] = record;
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
    fifoReadIndex.store (read == fifoCapacity ? 0 : read + 1, std::memory_order_release);
    return true;
}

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
