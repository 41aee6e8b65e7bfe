/*
 * Derives a linear-phase filter that moves an input's spectrum towards a reference's, and applies
 * it to audio blocks. Spectra are published into one of two records, a smoothed correction curve
 * is computed from them, and its impulse response is loaded into the inactive one of two
 * convolution slots, which process() then fades to. m_updateLock serialises curve updates,
 * m_stateLock guards spectra and reference data, and m_convolutionLock guards the slots; where
 * several are held they are taken in that order. prepare() has to run before a response can be
 * loaded, because it creates the slots' channel groups.
 */
#include "lumora_core/dsp/EQMatcher.h"

#include "lumora_core/dsp/EQMatcherAnalysis.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace LumoraAudio
{
namespace
{
constexpr const char* traceSwitch = "LUMORA_EQ_MATCHER_TRACE";
constexpr const char* logCategory = "EQMatcher";
constexpr int warningIntervalMs = 60000;
constexpr int materializeTimeoutMs = 5000;

// Reference text: channel count and frame count (signed 32-bit each), the
// sample rate (64-bit float), all little-endian, then the samples as 32-bit
// floats channel after channel, as JUCE's memory-block text.
constexpr int referenceHeaderBytes = 16;
constexpr int maxReferenceChannels = 8;
// Lies below the largest int, which is what makes the narrowing of a checked length to int in
// loadReference lossless.
constexpr juce::int64 maxReferenceSamples = 115200000;
constexpr double maxReferenceSampleRate = 384000.0;

/** False for NaN as well as for rates outside 0 < rate <= 384000. */
bool isUsableReferenceRate (double rate) noexcept
{
    return rate > 0.0 && rate <= maxReferenceSampleRate;
}

// Equal to -200 dB. Values are raised to it before a logarithm, so a zero bin gives a finite
// number instead of minus infinity.
constexpr float magnitudeFloor = 1e-10f;
// Correction limits of about -30 dB and +30 dB, applied to the raw ratio of the spectra and again
// to the gains from which the impulse response is built.
constexpr float minRatio = 0.0316f;
constexpr float maxRatio = 31.6f;

void trace (const juce::String& text)
{
    lumora::logging::trace (traceSwitch, logCategory, text);
}

/** Warnings come only from the message thread or where no message loop exists,
    so a worker that fails repeatedly cannot flood the log. */
void warn (const char* key, const juce::String& text)
{
    if (! LumoraDebug::isAudioThread())
        lumora::logging::warningRateLimited (logCategory, key, text, warningIntervalMs);
}

const char* flag01 (bool value) noexcept { return value ? "1" : "0"; }
const char* flagWord (bool value) noexcept { return value ? "true" : "false"; }

/** Value of a spectrum of `size` bins spanning 0 .. rate / 2 at frequency f,
    interpolated between the logarithms of its neighbours. */
float sampleSpectrumAt (const std::vector<float>& spectrum, double rate, double f)
{
    // The spectrum must not be empty, since front() and back() are used without a check;
    // updateCorrectionCurve returns early in that case.
    const int m = (int) spectrum.size();
    const double nyquist = rate / 2.0;

    if (f <= 0.0)
        return spectrum.front();

    // A frequency above the spectrum's own range takes its last bin. This happens when the two
    // rates differ: a 44100 Hz reference asked for 23000 Hz answers with the value at 22050 Hz.
    if (f >= nyquist)
        return spectrum.back();

    // With 1025 bins at 48000 Hz, 1000 Hz falls at p = 42.67, between bins 42 and 43 with t =
    // 0.67. Neighbours of 1 and 4 then give 4 to the power 0.67, about 2.52, which is a straight
    // line in decibels.
    const double p = (f / nyquist) * (double) (m - 1);
    const int i0 = juce::jlimit (0, m - 1, (int) std::floor (p));
    const int i1 = std::min (i0 + 1, m - 1);
    const double t = p - (double) i0;
    const double la = std::log ((double) std::max (spectrum[(size_t) i0], magnitudeFloor));
    const double lb = std::log ((double) std::max (spectrum[(size_t) i1], magnitudeFloor));
    return (float) std::exp (la + t * (lb - la));
}

std::vector<float> floorSpectrum (const std::vector<float>& raw, float floor)
{
    std::vector<float> out (raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        out[i] = raw[i] < floor ? floor : raw[i]; // a NaN bin stays NaN
    return out;
}

// An instance serves one group of one or two channels, so it is prepared with the group's width
// and not with the full channel count. Rate and block size are shared by the groups. An index
// without a count is treated as mono.
juce::dsp::ProcessSpec instanceSpec (const juce::dsp::ProcessSpec& prepared, const std::vector<int>& counts, size_t index)
{
    auto spec = prepared;
    spec.numChannels = (index < counts.size() && counts[index] >= 2) ? 2u : 1u;
    return spec;
}
} // namespace

//==============================================================================
EQMatcher::EQMatcher()
    : m_quiesceState (std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>())
{
}

// Tears down in stages: refuse new work, wait for posted work, stop the audio path, then empty the
// slots under the locks. Reordering these would let an update or a block reach slots that are
// being taken apart.
EQMatcher::~EQMatcher()
{
    // Raised before the wait below, so an update that starts now returns at its isStopping()
    // check.
    m_isShuttingDown.store (true, std::memory_order_release);

    if (m_quiesceState != nullptr)
    {
        m_quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);

        // The wait is limited to 5000 ms, and it is skipped on a thread that the helper reports as
        // a dispatch target.
        if (! lumora::threading::WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
            lumora::threading::WeakRefDispatchHelper::cvWaitUntilZero (m_quiesceState, std::chrono::milliseconds (5000));
    }

    // Cleared before the locks are taken, so blocks arriving from here on return without touching
    // m_convolutionLock. A block already inside holds that lock, and the scope below waits for it
    // to finish.
    readyToProcess.store (false, std::memory_order_release);

    {
        const juce::ScopedLock update (m_updateLock);
        const juce::ScopedLock state (m_stateLock);
        const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);

        m_newIRAvailable.store (false, std::memory_order_release);
        m_hasActiveIRCached.store (false, std::memory_order_release);
        m_expectedIRSize.store (0, std::memory_order_release);
        stopCrossfade();

        for (auto& slot : m_slots)
        {
            for (auto& instance : slot.instances)
                if (instance != nullptr)
                    instance->reset();

            while (! slot.instances.empty())
                slot.instances.pop_back();

            slot.channelStart.clear();
            slot.channelCount.clear();
        }

        m_includedChannels.clear();

        if (m_crossfadeBuffer.getNumChannels() > 0 || m_crossfadeBuffer.getNumSamples() > 0)
            m_crossfadeBuffer.setSize (0, 0);
    }

    // Last steps: the count of posted updates is zeroed and JUCE's master reference is cleared,
    // after which weak references to this object read null.
    m_pendingAsyncUpdates.store (0, std::memory_order_release);
    masterReference.clear();
}

//==============================================================================
int EQMatcher::fftOrderForSampleRate (double sampleRate) noexcept
{
    // The product is the sample rate times about 0.0384, rounded up to a power of two between 1024
    // and the maximum. 44100 Hz gives 1694 and 48000 Hz gives 1843, both order 11; 96000 Hz gives
    // 3687, order 12; 22050 Hz gives 847, order 10.
    const double x = sampleRate * 0.04267 * 0.9;

    if (! (x > 1024.0)) // NaN lands here too
        return 10;
    if (x <= 2048.0)
        return 11;
    if (x <= 4096.0)
        return 12;
    return MAX_FFT_ORDER;
}

// Uses a longer transform when the buffer can fill it, for finer resolution at low frequencies. At
// 48000 Hz the base order is 11: 8192 samples or more ask for order 13, 4096 to 8191 for order 12,
// both capped by MAX_ANALYSIS_FFT_ORDER, and shorter buffers stay at 11. The comparison is in 64
// bits so the shift cannot overflow.
int EQMatcher::analysisFftOrderFor (double sampleRate, int numSamples) noexcept
{
    const int base = fftOrderForSampleRate (sampleRate);

    if ((juce::int64) numSamples >= ((juce::int64) 1 << (base + 2)))
        return std::min (base + 2, MAX_ANALYSIS_FFT_ORDER);
    if ((juce::int64) numSamples >= ((juce::int64) 1 << (base + 1)))
        return std::min (base + 1, MAX_ANALYSIS_FFT_ORDER);
    return base;
}

// Either flag is enough. The second lives in the state shared with the dispatch helper.
bool EQMatcher::isStopping() const noexcept
{
    return m_isShuttingDown.load (std::memory_order_acquire)
           || (m_quiesceState != nullptr && m_quiesceState->isBeingDestroyed.load (std::memory_order_acquire));
}

// Adopts a new rate, block size and channel layout, and decides whether the convolution instances
// may stay. They stay when the transform order, rate, block size and channel groups are all
// unchanged; otherwise they are dropped in both slots together with a running crossfade. The
// slots' group lists and the crossfade buffer are sized here, so process() can rely on them
// without allocating.
void EQMatcher::prepare (double sampleRate, int maximumBlockSize, int numChannels, const juce::AudioChannelSet& layout)
{
    if (isStopping())
        return;

    bool rebuild = false;

    {
        // m_updateLock keeps a curve update from loading a response into slots that are being
        // rearranged.
        const juce::ScopedLock update (m_updateLock);
        const juce::ScopedLock state (m_stateLock);

        preparedSampleRate.store (sampleRate, std::memory_order_release);
        m_analysisSampleRate = sampleRate;

        const int previousOrder = m_fftOrder;
        const int order = fftOrderForSampleRate (sampleRate);

        if (order != previousOrder)
        {
            m_fftOrder = order;
            fftSize.store (1 << order, std::memory_order_release);
        }

        // Block sizes below 64 are raised to 64, so process() accepts blocks of up to 64 samples
        // even when the host announced fewer.
        const int blockSize = std::max (maximumBlockSize, 64);
        numChannels = std::max (numChannels, 0);

        auto included = detail::getIncludedAnalysisChannels (numChannels, layout);

        // If the layout yields no channel to analyse, the whole set is used, so a block with
        // channels is not left without a group.
        if (numChannels >= 1 && included.empty())
            for (int ch = 0; ch < numChannels; ++ch)
                included.push_back (ch);

        std::vector<int> starts, counts;

        // Neighbouring channel numbers are paired into stereo groups and the rest become mono
        // groups. Included channels 0, 1, 2, 4, 5 give the groups (0, 2 wide), (2, 1 wide) and (4,
        // 2 wide). The pairing is greedy from the left, so 0, 1, 2 gives one pair and one single.
        for (size_t i = 0; i < included.size();)
        {
            if (i + 1 < included.size() && included[i + 1] == included[i] + 1)
            {
                starts.push_back (included[i]);
                counts.push_back (2);
                i += 2;
            }
            else
            {
                starts.push_back (included[i]);
                counts.push_back (1);
                i += 1;
            }
        }

        {
            // From here to the end of the scope process() cannot be inside a block, so it does not
            // see a spec that disagrees with the slots or the buffer.
            const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);

            // Instances are prepared when they are made; one kept across a change
            // of rate or block size would resample the next response to its old
            // rate or overrun its buffers, so those changes rebuild as well.
            const bool specUnchanged = m_hasPreparedSpec && m_preparedSpec.sampleRate == sampleRate
                                       && (int) m_preparedSpec.maximumBlockSize == blockSize;

            m_preparedSpec = { sampleRate, (juce::uint32) blockSize, (juce::uint32) numChannels };
            m_hasPreparedSpec = true;

            bool groupsUnchanged = true;
            // Both slots are compared with the new groups, because either may be the active one by
            // now.
            for (const auto& slot : m_slots)
                groupsUnchanged = groupsUnchanged && slot.instances.size() == starts.size()
                                  && slot.channelStart == starts && slot.channelCount == counts;

            rebuild = ! (groupsUnchanged && order == previousOrder && specUnchanged);

            if (rebuild)
            {
                m_hasActiveIRCached.store (false, std::memory_order_release);
                m_expectedIRSize.store (0, std::memory_order_release);
                m_newIRAvailable.store (false, std::memory_order_release);
                stopCrossfade();
                // Marks both slots so that the next load starts from fresh instances.
                m_slotNeedsRebuild = { { true, true } };

                // The active slot's instances were prepared for the old rate and
                // block size: a larger block would overrun them. Blocks pass
                // uncorrected until the new response is in.
                for (auto& slot : m_slots)
                    for (auto& instance : slot.instances)
                        instance.reset();
            }

            m_includedChannels = included;

            for (auto& slot : m_slots)
            {
                while (slot.instances.size() > starts.size())
                    slot.instances.pop_back();

                // New entries are null pointers. isSlotReady() reports such a slot as not ready,
                // and createMissingInstances() fills the gaps before the next load.
                slot.instances.resize (starts.size());
                slot.channelStart = starts;
                slot.channelCount = counts;
            }

            if (m_crossfadeBuffer.getNumChannels() != numChannels || m_crossfadeBuffer.getNumSamples() != blockSize)
            {
                // Allocation happens here, off the audio path. The crossfade needs room for a
                // whole block in the full channel count, since the buffer is indexed with the
                // block's channel numbers.
                m_crossfadeBuffer.setSize (numChannels, blockSize, false, true, false);
                m_crossfadeBuffer.clear();
            }
        }

        m_activateWithoutCrossfade.store (false, std::memory_order_release);
        // Ends the waiting mode that a successful offline update switches on, so process() tries
        // the lock once again instead of waiting for it.
        m_waitForLockInProcess.store (false, std::memory_order_release);
        m_isInitialized.store (true, std::memory_order_release);
        updateReadyFlag();
    }

    if (rebuild && m_hasReference.load (std::memory_order_acquire) && m_hasInputSpectrum.load (std::memory_order_acquire))
        updateCorrectionCurve (false);
}

// Drops the filter state and the loaded responses and sets the running gain to its target, so no
// gain ramp is left over. invalidateAndRebuildConvolutions() takes and releases m_convolutionLock
// itself; a JUCE SpinLock is not re-entrant, so this method may lock it only after that call.
void EQMatcher::reset()
{
    const juce::ScopedLock update (m_updateLock);
    invalidateAndRebuildConvolutions();
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    m_currentGain = m_targetGain.load (std::memory_order_acquire);
}

// Replaces the instances of both slots with newly prepared ones and withdraws a pending response.
// The callers hold m_updateLock and must not hold m_convolutionLock. Before the first prepare()
// the slots are empty, so the loop has nothing to build.
void EQMatcher::invalidateAndRebuildConvolutions()
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);

    m_newIRAvailable.store (false, std::memory_order_release);
    m_hasActiveIRCached.store (false, std::memory_order_release);
    m_expectedIRSize.store (0, std::memory_order_release);
    stopCrossfade();
    // One-shot request: the next response is switched to directly, because the old one has just
    // been thrown away and there is nothing to fade from.
    m_activateWithoutCrossfade.store (true, std::memory_order_release);

    for (auto& slot : m_slots)
    {
        for (size_t i = 0; i < slot.instances.size(); ++i)
        {
            slot.instances[i].reset();
            auto instance = std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::Latency { 0 }, m_convolutionQueue);
            instance->prepare (instanceSpec (m_preparedSpec, slot.channelCount, i));
            slot.instances[i] = std::move (instance);
        }
    }

    // The instances are already new, so the next load has no reason to drop them again.
    m_slotNeedsRebuild = { { false, false } };
}

// Ready means that the slot has instances, none is null, and each reports a response longer than
// zero. It does not tell which response that is; activeSlotHoldsExpectedIR() compares the length
// for that.
bool EQMatcher::isSlotReady (const ConvolutionSlot& slot)
{
    if (slot.instances.empty())
        return false;

    for (const auto& instance : slot.instances)
        if (instance == nullptr || instance->getCurrentIRSize() <= 0)
            return false;

    return true;
}

// Compares the length of each loaded response with the one last requested; 0 means that none is
// expected. The comparison works because responses are loaded untrimmed and at the prepared rate,
// so JUCE keeps their length, for example 2048 for order 11. The callers hold m_convolutionLock.
bool EQMatcher::activeSlotHoldsExpectedIR() const
{
    const auto& slot = m_slots[(size_t) m_activeSlotIndex.load (std::memory_order_acquire)];
    const auto expected = m_expectedIRSize.load (std::memory_order_acquire);

    if (expected == 0 || slot.instances.empty())
        return false;

    for (const auto& instance : slot.instances)
        if (instance == nullptr || (juce::int64) instance->getCurrentIRSize() != expected)
            return false;

    return true;
}

// Takes the slot lock and refreshes the cached flag on the way. While the lock is held here,
// process() in its try-once mode lets a block pass unfiltered, so avoid calling this in a tight
// loop.
bool EQMatcher::hasActiveIR() const
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    const bool result = activeSlotHoldsExpectedIR();
    m_hasActiveIRCached.store (result, std::memory_order_release);
    return result;
}

// Returns 0 unless the whole active slot holds the expected response; the first instance can then
// speak for the others, since they have equal lengths.
int EQMatcher::getActiveIRSize() const
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);

    if (! activeSlotHoldsExpectedIR())
        return 0;

    return m_slots[(size_t) m_activeSlotIndex.load (std::memory_order_acquire)].instances.front()->getCurrentIRSize();
}

int EQMatcher::getPreparedBlockSize() const
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    return (int) m_preparedSpec.maximumBlockSize;
}

double EQMatcher::getAnalysisSampleRate() const
{
    const juce::ScopedLock state (m_stateLock);
    return m_analysisSampleRate;
}

std::vector<std::pair<int, int>> EQMatcher::getChannelGroups() const
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    std::vector<std::pair<int, int>> groups;
    // prepare() gives both slots the same groups, so reading slot 0 is enough.
    const auto& slot = m_slots[0];

    for (size_t i = 0; i < slot.channelStart.size(); ++i)
        groups.emplace_back (slot.channelStart[i], slot.channelCount[i]);

    return groups;
}

bool EQMatcher::isCrossfadeActive() const
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    return m_crossfadeActive;
}

// Combines reference, input and preparation into the one flag that process() checks first. Call it
// after changing one of the three. It says nothing about a response being loaded; process() tests
// the slots for that.
void EQMatcher::updateReadyFlag() noexcept
{
    readyToProcess.store (m_hasReference.load (std::memory_order_acquire)
                              && m_hasInputSpectrum.load (std::memory_order_acquire)
                              && m_isInitialized.load (std::memory_order_acquire),
                          std::memory_order_release);
}

//==============================================================================
// Audio thread

void EQMatcher::stopCrossfade() noexcept
{
    // Leaves the active index alone: a fade stopped early stays on the old slot unless the caller
    // switches as well.
    m_crossfadeActive = false;
    m_crossfadeRemaining = 0;
    m_crossfadeLength = 0;
}

// Makes a slot active at once, without a fade, and takes over its gain directly so that no ramp
// from the former slot's gain follows. Called with m_convolutionLock held.
void EQMatcher::switchTo (int index) noexcept
{
    m_activeSlotIndex.store (index, std::memory_order_release);
    stopCrossfade();
    m_currentGain = m_slotGain[(size_t) index].load (std::memory_order_acquire);
}

// Decides at the start of a block whether a newly loaded response comes into use; the result tells
// process() whether there is something to filter with. Without a usable current slot, or after an
// invalidation, it switches at once. Otherwise it starts a crossfade and leaves the active index
// on the old slot, which process() moves when the fade ends.
bool EQMatcher::activatePendingIRIfReady (ConvolutionSlot*& slot, int& activeIndex) noexcept
{
    const bool current = slot != nullptr && isSlotReady (*slot);

    if (! m_newIRAvailable.load (std::memory_order_acquire))
        return current;

    const int pending = 1 - activeIndex;

    // The pending flag stays set here, so the next block tries again while the loader is still
    // working.
    if (! isSlotReady (m_slots[(size_t) pending]))
        return current;

    // Read and cleared only once the pending slot is ready, so the one-shot request is not used up
    // by an earlier block.
    const bool withoutCrossfade = m_activateWithoutCrossfade.exchange (false, std::memory_order_acq_rel);

    if (! current || withoutCrossfade)
    {
        switchTo (pending);
        activeIndex = pending;
        slot = &m_slots[(size_t) pending];
        m_newIRAvailable.store (false, std::memory_order_release);
        m_hasActiveIRCached.store (true, std::memory_order_release);
        return true;
    }

    m_crossfadeActive = true;
    // The fade is as long as the response, within 256 to 16384 samples. At order 11 that is 2048
    // samples, about 43 ms at 48000 Hz.
    m_crossfadeLength = juce::jlimit (256, 16384, fftSize.load (std::memory_order_acquire));
    m_crossfadeRemaining = m_crossfadeLength;
    m_hasActiveIRCached.store (true, std::memory_order_release);
    m_newIRAvailable.store (false, std::memory_order_release);
    return true;
}

// Filters the block in place, group by group. Channels outside the groups keep their samples,
// which is how excluded channels pass through.
void EQMatcher::convolveSlot (ConvolutionSlot& slot, juce::dsp::AudioBlock<float>& block) noexcept
{
    for (size_t i = 0; i < slot.instances.size(); ++i)
    {
        auto* instance = slot.instances[i].get();
        const int start = slot.channelStart[i];
        const int count = slot.channelCount[i];

        // A group that would reach past the block's last channel is skipped rather than read out
        // of range.
        if (instance == nullptr || count < 1 || start < 0 || start + count > (int) block.getNumChannels())
            continue;

        auto sub = block.getSubsetChannelBlock ((size_t) start, (size_t) count);
        juce::dsp::ProcessContextReplacing<float> context (sub);
        instance->process (context);
    }
}

// Filters one block in place and applies the compensation gain. It leaves the block untouched when
// the matcher is not ready, the lock is busy in preview mode, the block does not fit the prepared
// spec, or no slot is usable. During a crossfade it runs both slots on the same input and blends
// them; otherwise it runs the active slot and ramps the gain across the block.
void EQMatcher::process (juce::dsp::AudioBlock<float>& block)
{
    const juce::ScopedNoDenormals noDenormals;

    if (! readyToProcess.load (std::memory_order_acquire))
        return;

    if (block.getNumChannels() == 0 || block.getNumSamples() == 0)
        return;

    // Preview tries once and lets a busy block pass; after an offline
    // finalisation every block must carry the filter's delay, so it waits.
    const bool waitForLock = m_waitForLockInProcess.load (std::memory_order_acquire);

    if (waitForLock)
        m_convolutionLock.enter();
    else if (! m_convolutionLock.tryEnter())
        return;

    // Releases the lock on each return path below. It is needed because the lock was taken by
    // hand, in one of two ways, and not by a scoped lock.
    struct Release
    {
        juce::SpinLock& lock;
        ~Release() { lock.exit(); }
    } release { m_convolutionLock };

    const auto numSamples = (int) block.getNumSamples();

    // The instances were prepared for this block size as a maximum and for this exact channel
    // count. A block that does not match passes unfiltered instead of overrunning them.
    if (numSamples > (int) m_preparedSpec.maximumBlockSize || block.getNumChannels() != m_preparedSpec.numChannels)
        return;

    if (m_includedChannels.empty())
        return;

    int activeIndex = m_activeSlotIndex.load (std::memory_order_acquire);
    ConvolutionSlot* slot = &m_slots[(size_t) activeIndex];

    if (! activatePendingIRIfReady (slot, activeIndex))
        return;

    if (m_crossfadeActive)
    {
        // During a fade the active index still names the old slot, so h is the slot being left and
        // 1 - h the one being entered.
        const int h = activeIndex;
        auto& oldSlot = m_slots[(size_t) h];
        auto& newSlot = m_slots[(size_t) (1 - h)];
        const bool newReady = isSlotReady (newSlot);
        const bool oldReady = isSlotReady (oldSlot);

        if (! newReady)
        {
            // The new slot stopped being ready in mid-fade. The fade is abandoned and the response
            // marked pending again, so a later block can restart it; meanwhile the old slot
            // carries on if it can.
            stopCrossfade();
            m_newIRAvailable.store (true, std::memory_order_release);

            if (! oldReady)
                return;

            slot = &oldSlot;
        }
        else if (! oldReady)
        {
            // With nothing left to fade from, the new slot takes over at once.
            switchTo (1 - h);
            m_hasActiveIRCached.store (true, std::memory_order_release);
            slot = &newSlot;
        }
        else if (m_crossfadeBuffer.getNumChannels() < (int) block.getNumChannels() || m_crossfadeBuffer.getNumSamples() < numSamples)
        {
            // Without room for a second copy of the input the fade cannot be computed, so the
            // change is made in one step.
            switchTo (1 - h);
            slot = &newSlot;
        }
        else
        {
            // Both filters work in place and need the same input, so the unfiltered samples are
            // saved before the old slot overwrites them.
            for (const int ch : m_includedChannels)
                juce::FloatVectorOperations::copy (m_crossfadeBuffer.getWritePointer (ch), block.getChannelPointer ((size_t) ch),
                                                   numSamples);

            juce::dsp::AudioBlock<float> copy (m_crossfadeBuffer);
            auto copyBlock = copy.getSubBlock (0, (size_t) numSamples);

            convolveSlot (oldSlot, block);
            convolveSlot (newSlot, copyBlock);

            // The gains are kept at 0.001 or more, so neither side of the blend is multiplied by
            // zero.
            const float gOld = std::max (m_slotGain[(size_t) h].load (std::memory_order_acquire), 0.001f);
            const float gNew = std::max (m_slotGain[(size_t) (1 - h)].load (std::memory_order_acquire), 0.001f);
            const int remaining = m_crossfadeRemaining;
            const float length = (float) std::max (m_crossfadeLength, 1);
            // The number of samples of this block that still belong to the fade; the remainder is
            // the new filter alone.
            const int n = std::min (remaining, numSamples);
            // Progress at the start of the block. With a length of 2048 and blocks of 512, the
            // first block starts at 0 and ends at 512 / 2048 = 0.25, and the second starts at
            // 0.25, so t runs on without a step between blocks.
            const float s = 1.0f - (float) remaining / length;

            for (const int ch : m_includedChannels)
            {
                float* out = block.getChannelPointer ((size_t) ch);
                const float* fresh = m_crossfadeBuffer.getReadPointer (ch);

                for (int j = 0; j < n; ++j)
                {
                    const float t = juce::jlimit (0.0f, 1.0f, s + (float) (j + 1) / length);
                    // A linear blend: the weights of old and new add up to 1. Both slots hold
                    // responses centred at half their length, so with equal lengths their outputs
                    // line up in time.
                    out[j] = gOld * out[j] * (1.0f - t) + t * gNew * fresh[j];
                }

                for (int j = n; j < numSamples; ++j)
                    out[j] = gNew * fresh[j];
            }

            m_crossfadeRemaining = remaining - n;

            if (m_crossfadeRemaining <= 0)
            {
                // The switch is made after the last faded sample. Until then each block has to
                // find the old slot under the active index.
                m_activeSlotIndex.store (1 - h, std::memory_order_release);
                stopCrossfade();
                m_currentGain = gNew;
            }

            // Both gains are already in the blended samples, so the gain stage below must not run.
            return;
        }
    }

    if (! isSlotReady (*slot))
        return;

    convolveSlot (*slot, block);

    const float target = m_targetGain.load (std::memory_order_acquire);

    if (std::abs (target - m_currentGain) > 1e-6f)
    {
        // Spreads a gain change over the block to avoid a click. From 1.0 to 0.5 over 4 samples
        // the factors are 1.0, 0.875, 0.75 and 0.625, and the next block starts at 0.5. The
        // running gain is updated after the channel loop, so the channels get the same ramp.
        const float step = (target - m_currentGain) / (float) numSamples;

        for (const int ch : m_includedChannels)
        {
            float* out = block.getChannelPointer ((size_t) ch);
            for (int k = 0; k < numSamples; ++k)
                out[k] *= m_currentGain + (float) k * step;
        }

        m_currentGain = target;
    }
    else
    {
        for (const int ch : m_includedChannels)
            juce::FloatVectorOperations::multiply (block.getChannelPointer ((size_t) ch), m_currentGain, numSamples);
    }
}

//==============================================================================
// Impulse response

std::vector<float> EQMatcher::generateLinearPhaseIR (const std::vector<float>& curve, double)
{
    const juce::ScopedNoDenormals noDenormals;

    // For order 11 this gives 2048 taps, a centre at 1024 and 1025 gain points. The curve is taken
    // as evenly spaced from 0 to half the sample rate, which is why the rate argument is unnamed
    // and unused.
    const int order = m_fftOrder;
    const int n = 1 << order;
    const int half = n / 2;
    const int bins = half + 1;
    const int points = (int) curve.size();

    std::vector<float> gains ((size_t) bins);

    for (int i = 0; i < bins; ++i)
    {
        float gain = 1.0f;

        if (points > 0)
        {
            // Maps a gain bin to a position in the curve. A curve with as many points as there are
            // bins is read point by point; other lengths are interpolated between logarithms. An
            // empty curve leaves the gain at 1.
            const float p = (float) i * (float) (points - 1) / (float) half;
            const int idx = (int) p;
            const float f = p - (float) idx;

            if (idx < points - 1)
                gain = std::exp ((1.0f - f) * std::log (std::max (curve[(size_t) idx], magnitudeFloor))
                                 + f * std::log (std::max (curve[(size_t) idx + 1], magnitudeFloor)));
            else if (idx < points)
                gain = curve[(size_t) idx];
        }

        gains[(size_t) i] = juce::jlimit (minRatio, maxRatio, gain);
    }

    // JUCE's real-only transform works in a buffer of twice the transform size, with real and
    // imaginary parts alternating. The imaginary parts stay 0, so the filter starts with zero
    // phase.
    std::vector<float> spectrum ((size_t) n * 2, 0.0f);
    for (int i = 0; i < bins; ++i)
        spectrum[(size_t) (2 * i)] = gains[(size_t) i];

    juce::dsp::FFT fft (order);
    fft.performRealOnlyInverseTransform (spectrum.data());

    std::vector<float> ir ((size_t) n);
    // The zero-phase response peaks at index 0 and wraps round the end. Turning it by half its
    // length puts the peak in the middle, which makes it causal with linear phase and a delay of
    // half the length: 1024 samples at order 11, about 21 ms at 48000 Hz.
    for (int j = 0; j < n; ++j)
        ir[(size_t) j] = spectrum[(size_t) ((j + half) % n)];

    // The sum of the taps is the filter's gain at 0 Hz. Scaling it to the first gain point removes
    // a constant factor left by the transform. The sum has to be tested before the division.
    double sum = 0.0;
    for (const float v : ir)
        sum += v;

    if (std::abs (sum) > 1e-6)
    {
        const float scale = (float) ((double) gains[0] / sum);
        for (auto& v : ir)
            v *= scale;
    }
    else
    {
        // The fallback is a single 1 at the centre, not at index 0, so the delay is the same as
        // that of a real response.
        std::fill (ir.begin(), ir.end(), 0.0f);
        ir[(size_t) half] = 1.0f;
        warn ("near-zero-ir-dc-gain", "Generated EQ match IR had near-zero DC gain; using pass-through impulse");
    }

    return ir;
}

// Fills null entries only, so existing instances keep their state. The new ones take the spec last
// given to prepare(). The caller holds m_convolutionLock, as the slot is shared with process().
void EQMatcher::createMissingInstances (ConvolutionSlot& slot)
{
    for (size_t i = 0; i < slot.instances.size(); ++i)
    {
        if (slot.instances[i] != nullptr)
            continue;

        auto instance = std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::Latency { 0 }, m_convolutionQueue);
        instance->prepare (instanceSpec (m_preparedSpec, slot.channelCount, i));
        slot.instances[i] = std::move (instance);
    }
}

// Hands a response to the slot that process() is not using, then announces it. JUCE builds the
// engines in the background, so the response may not be usable yet on return;
// activatePendingIRIfReady() or materializePendingIRInSlot() picks it up later.
void EQMatcher::loadIRIntoInactiveSlot (const std::vector<float>& ir)
{
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);

    const int inactive = 1 - m_activeSlotIndex.load (std::memory_order_acquire);
    auto& slot = m_slots[(size_t) inactive];

    if (slot.instances.empty())
    {
        trace (juce::String ("EQMatcher::updateCorrectionCurve - WARNING: inactive slot has no instances! ")
               + "prepare() may not have been called yet. m_isInitialized="
               + flag01 (m_isInitialized.load (std::memory_order_acquire)));
        return;
    }

    // Dropping the old instances also drops loads still queued for them, so the slot's next engine
    // can only come from the load below.
    if (m_slotNeedsRebuild[(size_t) inactive])
    {
        for (auto& instance : slot.instances)
            instance.reset();

        m_slotNeedsRebuild[(size_t) inactive] = false;
    }

    createMissingInstances (slot);

    // The same rate as that of the prepared instances, so JUCE does not resample the response and
    // its length stays comparable with m_expectedIRSize.
    const double rate = preparedSampleRate.load (std::memory_order_acquire) > 0.0 ? preparedSampleRate.load() : 48000.0;

    for (auto& instance : slot.instances)
    {
        // loadImpulseResponse() takes ownership of its buffer, so each instance gets its own copy.
        // Trimming is off to keep the length and the centred delay, and normalising is off to keep
        // the level set in generateLinearPhaseIR().
        juce::AudioBuffer<float> buffer (1, (int) ir.size());
        buffer.copyFrom (0, 0, ir.data(), (int) ir.size());
        instance->loadImpulseResponse (std::move (buffer), rate, juce::dsp::Convolution::Stereo::yes,
                                       juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    }

    // The expected length is stored before the flag that announces the response, so a thread that
    // sees the flag also sees the matching length.
    m_expectedIRSize.store ((std::int64_t) ir.size(), std::memory_order_release);
    m_newIRAvailable.store (true, std::memory_order_release);

    trace ("EQMatcher::updateCorrectionCurve - IR loaded into " + juce::String ((int) slot.instances.size())
           + " instance(s) in inactive slot " + juce::String (inactive));
}

// Waits until each instance of the slot runs the response of the expected length. JUCE puts a
// finished engine to use when the instance processes audio, so this loop feeds one silent sample
// at a time until the lengths agree, the caller cancels, or 5000 ms pass. Both callers hold
// m_convolutionLock, which keeps process() out meanwhile. On false, errorMessage says why.
bool EQMatcher::materializePendingIRInSlot (ConvolutionSlot& slot, int expectedIRSize,
                                            const std::function<bool()>& isCancelled, juce::String& errorMessage)
{
    if (expectedIRSize < 1)
    {
        errorMessage = "EQ Match offline: IR generation produced size 0";
        return false;
    }

    if (slot.instances.empty())
    {
        errorMessage = "EQ Match offline: inactive convolution slot is empty (prepare() was not called or numChannels=0)";
        return false;
    }

    // One sample on two channels covers the widest group; mono groups use the first channel.
    juce::AudioBuffer<float> silence (2, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (materializeTimeoutMs);
    int lastSize = 0;

    for (;;)
    {
        // Asked once per round, so a cancel takes effect within about one pass and one sleep. An
        // empty function means that the wait cannot be cancelled.
        if (isCancelled && isCancelled())
        {
            errorMessage = "EQ Match offline: cancelled while materializing IR";
            return false;
        }

        bool allMatched = true;

        for (size_t i = 0; i < slot.instances.size(); ++i)
        {
            auto* instance = slot.instances[i].get();

            if (instance == nullptr)
            {
                allMatched = false;
                continue;
            }

            const size_t channels = (i < slot.channelCount.size() && slot.channelCount[i] >= 2) ? 2u : 1u;
            silence.clear();
            juce::dsp::AudioBlock<float> block (silence);
            auto sub = block.getSubsetChannelBlock (0, channels);
            juce::dsp::ProcessContextReplacing<float> context (sub);
            instance->process (context); // installs a finished engine
            instance->reset();           // and ends JUCE's own blend from the old one

            lastSize = instance->getCurrentIRSize();
            // Every instance has to match in the same round. One that is still building sends the
            // loop round again for the whole slot.
            allMatched = allMatched && lastSize == expectedIRSize;
        }

        if (allMatched)
            return true;

        // Tested after a full pass, so even a late start looks at the instances at least once.
        if (std::chrono::steady_clock::now() >= deadline)
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    errorMessage = "EQ Match offline: IR did not materialize within " + juce::String (materializeTimeoutMs) + "ms (got "
                   + juce::String (lastSize) + " expected " + juce::String (expectedIRSize) + ")";
    return false;
}

//==============================================================================
// Correction curve

const EQMatcher::PublishedSpectra& EQMatcher::currentRecord() const noexcept
{
    // Callers hold m_stateLock while they use the returned reference, because later publications
    // overwrite this record.
    return m_publishedSpectra[(size_t) m_publishedIndex.load (std::memory_order_acquire)];
}

// Writes the record that is not current, then moves the index and raises the generation. The
// vectors come by value: callers pass parts of the current record on unchanged, and those copies
// are complete before the other record is overwritten. Callers hold m_stateLock, so there is one
// writer at a time. The generation is what updateCorrectionCurve() uses to notice new spectra.
void EQMatcher::publishSpectrumData (std::vector<float> referenceSpectrum, std::vector<float> inputSpectrum,
                                     std::vector<float> correctionCurve, double inputSampleRate)
{
    const int next = 1 - m_publishedIndex.load (std::memory_order_acquire);
    auto& record = m_publishedSpectra[(size_t) next];
    record.referenceSpectrum = std::move (referenceSpectrum);
    record.inputSpectrum = std::move (inputSpectrum);
    record.correctionCurve = std::move (correctionCurve);
    record.inputSampleRate = inputSampleRate;
    m_publishedIndex.store (next, std::memory_order_release);
    m_spectrumGeneration.fetch_add (1, std::memory_order_acq_rel);
}

// Computes curve, gain and impulse response from the published spectra. The spectra are copied
// under m_stateLock, the long computation runs without it, and the result is published only if
// nothing newer has arrived. Without force it returns when the current generation has already been
// applied. With a missing or empty spectrum nothing changes.
void EQMatcher::updateCorrectionCurve (bool force)
{
    if (isStopping())
        return;

    const juce::ScopedLock update (m_updateLock);

    // Asked again because shutdown may have begun while this thread waited for the lock.
    if (isStopping())
        return;

    const int generation = m_spectrumGeneration.load (std::memory_order_acquire);

    if (! force && m_appliedGeneration.load (std::memory_order_acquire) >= generation)
    {
        trace ("  Skipping updateCorrectionCurve - generation " + juce::String (generation) + " already applied (last="
               + juce::String (m_appliedGeneration.load()) + ")");
        return;
    }

    const juce::ScopedNoDenormals noDenormals;
    const double rate = preparedSampleRate.load (std::memory_order_acquire) > 0.0 ? preparedSampleRate.load() : 48000.0;

    std::vector<float> curve;
    float gain = 1.0f;

    // A spectrum published while the curve is computed must not be replaced by
    // the spectra the computation started from: then the work starts again.
    for (;;)
    {
        std::vector<float> reference, input;
        double referenceRate = rate, inputRate = rate;
        float floorLin = 0.0f;
        int copiedGeneration = 0;

        {
            const juce::ScopedLock state (m_stateLock);

            if (! m_hasReference.load (std::memory_order_acquire) || ! m_hasInputSpectrum.load (std::memory_order_acquire))
            {
                trace (juce::String ("  EARLY EXIT: missing spectrum (hasRef=") + flag01 (m_hasReference.load())
                       + " hasInput=" + flag01 (m_hasInputSpectrum.load()) + ")");
                return;
            }

            const auto& record = currentRecord();

            if (record.referenceSpectrum.empty() || record.inputSpectrum.empty())
                return;

            reference = record.referenceSpectrum;
            input = record.inputSpectrum;
            referenceRate = m_referenceSampleRate > 0.0 ? m_referenceSampleRate : rate;
            inputRate = record.inputSampleRate > 0.0 ? record.inputSampleRate : rate;
            // The noise floor as a linear magnitude: -60 dB becomes 0.001.
            floorLin = std::pow (10.0f, noiseFloorDb.load (std::memory_order_acquire) / 20.0f);
            // Read under the same lock as the copies, so it names exactly the spectra that were
            // copied.
            copiedGeneration = m_spectrumGeneration.load (std::memory_order_acquire);
        }

        const int bins = fftSize.load (std::memory_order_acquire) / 2 + 1;
        const double nyquist = rate / 2.0;
        std::vector<float> raw ((size_t) bins);
        // The limit is -99.5 dB. A noise floor at its lowest setting, -100 dB, therefore turns the
        // low-level fade off.
        const bool fadeOn = floorLin > 1.0592539e-5f;
        // Start and end of the fade to no correction at the top. At 48000 Hz it runs from 22000 to
        // 24000 Hz, at 44100 Hz from 20947.5 to 22050 Hz, and at 96000 Hz from 22000 to 26000 Hz.
        const double taperStart = std::min (0.95 * nyquist, 22000.0);
        const double taperEnd = std::min (taperStart + 4000.0, nyquist);

        for (int k = 0; k < bins; ++k)
        {
            const double f = nyquist * (double) k / (double) (bins - 1);
            const float r = sampleSpectrumAt (reference, referenceRate, f);
            const float i = sampleSpectrumAt (input, inputRate, f);
            // The correction is reference over input: 0.02 against 0.01 gives 2, or +6 dB. Both
            // sides are raised to the noise floor first, so two bins below it give 1 and noise is
            // not boosted.
            float q = juce::jlimit (minRatio, maxRatio, std::max (r, floorLin) / std::max (std::max (i, floorLin), 1e-6f));

            if (fadeOn)
            {
                // Where the quieter spectrum is within 40 dB of the floor, the correction fades
                // towards 1, since the ratio is mostly noise there. With a floor of 0.001, a level
                // of 0.001 gives w = 1 and no correction, 0.0505 gives t = 0.5 and w = 0.5, and
                // 0.1 or more leaves q alone.
                const float m = std::min (i, r);

                if (m < 100.0f * floorLin)
                {
                    const float t = juce::jlimit (0.0f, 1.0f, (m - floorLin) / std::max (100.0f * floorLin - floorLin, 1e-12f));
                    const float w = 1.0f - t * t * (3.0f - 2.0f * t);
                    q = w + (1.0f - w) * q;
                }
            }

            if (taperEnd > taperStart && f > taperStart)
            {
                // A raised cosine from 0 to 1, so the correction leaves without a corner. At 48000
                // Hz the midpoint is 23000 Hz, where w = 0.5 averages q with 1.
                const double t = std::min ((f - taperStart) / (taperEnd - taperStart), 1.0);
                const float w = (float) ((1.0 - std::cos (juce::MathConstants<double>::pi * t)) / 2.0);
                q = w + (1.0f - w) * q;
            }

            raw[(size_t) k] = q;
        }

        // Smoothing reads raw and writes curve, so a smoothed bin does not feed into its
        // neighbours. The first and last bins keep their raw values.
        curve = raw;

        if (bins >= 3)
        {
            const double binWidth = nyquist / (double) (bins - 1);
            // Frequencies are held at 20 Hz or more, so the 0 Hz bin has a finite logarithm.
            const double fMin = std::max (binWidth, 20.0);
            std::vector<double> logRaw ((size_t) bins), log2Freq ((size_t) bins);

            for (int j = 0; j < bins; ++j)
            {
                logRaw[(size_t) j] = std::log ((double) std::max (raw[(size_t) j], magnitudeFloor));
                log2Freq[(size_t) j] = std::log2 (std::max ((double) j * binWidth, fMin));
            }

            for (int k = 1; k <= bins - 2; ++k)
            {
                const double centre = std::max ((double) k * binWidth, fMin);
                const double log2Centre = std::log2 (centre);
                // The window reaches a sixth of an octave to each side. At 48000 Hz with 1025
                // bins, bin 100 lies at 2343.75 Hz and averages bins 89 to 113. It widens with
                // frequency: bin 1 averages bins 1 and 2. Clamping keeps the two end bins out.
                const int lo = std::max (1, std::min (bins - 2, (int) std::floor (centre * 0.8908987 / binWidth)));
                const int hi = std::max (1, std::min (bins - 2, (int) std::ceil (centre * 1.122462 / binWidth)));

                if (hi < lo)
                    continue;

                double sum = 0.0, weights = 0.0;

                for (int j = lo; j <= hi; ++j)
                {
                    // Distance in twelfths of an octave, so the weight is 1 at the centre and
                    // about 0.14 at the window's edges. Averaging logarithms makes a boost and an
                    // equal cut cancel.
                    const double x = 12.0 * (log2Freq[(size_t) j] - log2Centre);
                    const double w = std::exp (-x * x / 2.0);
                    sum += w * logRaw[(size_t) j];
                    weights += w;
                }

                if (weights > 1e-6)
                    curve[(size_t) k] = (float) std::exp (sum / weights);
            }
        }

        const float s = strength.load (std::memory_order_acquire);

        // Strength scales the correction in decibels: at 0.5 a boost of 6 dB becomes 3 dB, and at
        // 0 the curve is 1 throughout. Near full strength the step is skipped and the values stay
        // as they are.
        if (std::abs (s - 1.0f) > 0.0001f)
            for (auto& v : curve)
                v = std::pow (10.0f, (20.0f * std::log10 (std::max (v, magnitudeFloor)) * s) / 20.0f);

        gain = 1.0f;
        double sum = 0.0, weights = 0.0;
        const float binHz = (float) nyquist / (float) (bins - 1);

        // Takes the curve's average level between 100 and 10000 Hz as a weighted mean of
        // logarithms. The weight is 1 at 1000 Hz and falls to 0.7 at both ends.
        for (int k = 0; k < bins; ++k)
        {
            const float f = binHz * (float) k;

            if (f < 100.0f || f > 10000.0f)
                continue;

            const float w = juce::jlimit (0.1f, 1.0f, 1.0f - 0.3f * std::abs (std::log10 (std::max (f, 10.0f) / 1000.0f)));
            sum += (double) w * std::log ((double) std::max (curve[(size_t) k], magnitudeFloor));
            weights += w;
        }

        if (bins > 0 && weights > 1e-6)
        {
            // The gain is the inverse of that average, so the filter changes the balance more than
            // the loudness. An average of 1.5 gives 0.667. An average of 4 asks for 0.25 but is
            // held at 0.501, about -6 dB.
            const double mean = std::max (std::exp (sum / weights), 1e-6);
            const float rawGain = (float) (1.0 / mean);
            gain = juce::jlimit (0.5011872f, 1.9952624f, rawGain);

            if (rawGain > 1.4125376f || rawGain < 0.70794576f)
                warn ("compensation-gain-clamped",
                      "Compensation gain " + juce::String (20.0 * std::log10 ((double) rawGain), 2) + " dB exceeds +/-3 dB envelope; clamped to "
                          + juce::String (20.0 * std::log10 ((double) gain), 2) + " dB");
        }

        {
            const juce::ScopedLock state (m_stateLock);

            // The check and the publication share one lock, so a new spectrum cannot slip in
            // between them. On a mismatch the loop copies the newer spectra and starts over.
            if (m_spectrumGeneration.load (std::memory_order_acquire) != copiedGeneration)
                continue;

            publishSpectrumData (std::move (reference), std::move (input), curve, inputRate);
        }

        break;
    }

    const auto ir = generateLinearPhaseIR (curve, rate);

    // The gains are stored before the response is announced, so process() finds the matching gain
    // when it switches slots.
    m_slotGain[0].store (gain, std::memory_order_release);
    m_slotGain[1].store (gain, std::memory_order_release);
    m_targetGain.store (gain, std::memory_order_release);

    if (! ir.empty())
        loadIRIntoInactiveSlot (ir);

    m_appliedGeneration.store (m_spectrumGeneration.load (std::memory_order_acquire), std::memory_order_release);
    updateReadyFlag();
    // Listeners run on the calling thread with m_updateLock still held. A listener must not wait
    // for another thread that needs this lock.
    listeners.call ([] (Listener& l) { l.onCorrectionCurveUpdated(); });
}

void EQMatcher::renewInactiveSlot()
{
    // An earlier load into the same slot may still be queued in JUCE's loader
    // with the same length; the wait below could take that engine, and the
    // newer one would then be installed, and blended in, in the middle of the
    // audio. Fresh instances carry only the load that follows.
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    m_slotNeedsRebuild[(size_t) (1 - m_activeSlotIndex.load (std::memory_order_acquire))] = true;
}

// Does the whole update before returning, for renders that must have the filter from their first
// block. It loads fresh instances, waits for them, and makes the new slot active without a fade.
// False leaves a reason in errorMessage. m_updateLock is held throughout; it is re-entrant, so the
// nested updateCorrectionCurve() can take it again.
bool EQMatcher::updateCorrectionCurveForOfflineRender (const std::function<bool()>& shouldCancel, juce::String& errorMessage)
{
    const juce::ScopedLock update (m_updateLock);

    if (! m_hasReference.load (std::memory_order_acquire))
    {
        errorMessage = "EQ Match offline: missing reference";
        return false;
    }

    if (! m_hasInputSpectrum.load (std::memory_order_acquire))
    {
        errorMessage = "EQ Match offline: missing input spectrum";
        return false;
    }

    if (! m_isInitialized.load (std::memory_order_acquire))
    {
        errorMessage = "EQ Match offline: prepare() was not called";
        return false;
    }

    trace (juce::String::fromUTF8 ("EQMatcher::updateCorrectionCurveForOfflineRender \xe2\x80\x94 synchronous curve update"));
    renewInactiveSlot();
    updateCorrectionCurve (true);

    bool expected = true;
    // Takes back the announcement made by the load, so process() does not start a crossfade into
    // the slot that is about to be swapped in here. If the flag is already down, no response was
    // loaded or something else has taken it, and the update is given up.
    if (! m_newIRAvailable.compare_exchange_strong (expected, false, std::memory_order_acq_rel))
    {
        errorMessage = "EQ Match offline: contract violation: pending IR cleared by another writer during finalization";
        return false;
    }

    // Held until the return, so the wait, the swap and the checks look like one step to process().
    const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
    int active = m_activeSlotIndex.load (std::memory_order_acquire);
    auto& pending = m_slots[(size_t) (1 - active)];

    if (pending.instances.empty())
    {
        errorMessage = "EQ Match offline: inactive convolution slot is empty (prepare() was not called or numChannels=0)";
        return false;
    }

    if (! materializePendingIRInSlot (pending, (int) m_expectedIRSize.load (std::memory_order_acquire), shouldCancel, errorMessage))
        return false;

    // On success active keeps the old index, so 1 - active below names the slot that has just
    // become active.
    if (! m_activeSlotIndex.compare_exchange_strong (active, 1 - active, std::memory_order_acq_rel))
    {
        errorMessage = "EQ Match offline: contract violation: active index moved during finalization (concurrent writer)";
        return false;
    }

    m_activateWithoutCrossfade.store (false, std::memory_order_release);
    stopCrossfade();
    // The gain is set outright, so the first rendered block has no ramp.
    m_currentGain = m_slotGain[(size_t) (1 - active)].load (std::memory_order_acquire);

    if (pending.instances.empty() || pending.instances.front() == nullptr)
    {
        errorMessage = "EQ Match offline: active slot empty post-swap (slot rebuild raced finalization)";
        return false;
    }

    if (pending.instances.front()->getCurrentIRSize() <= 0)
    {
        errorMessage = "EQ Match offline: active IR vanished post-swap (size went to 0 between prepare and verify)";
        return false;
    }

    m_hasActiveIRCached.store (true, std::memory_order_release);
    // From now on process() waits for the lock instead of skipping a block. The next prepare()
    // switches this off.
    m_waitForLockInProcess.store (true, std::memory_order_release);
    errorMessage.clear();
    return true;
}

// The preview counterpart of the offline update: it also waits for the response, but normally
// leaves the change of slots to process(), which fades. It does nothing unless a reference, an
// input spectrum and a prepared spec exist.
void EQMatcher::forceUpdateCorrectionCurve()
{
    trace (juce::String ("EQMatcher::forceUpdateCorrectionCurve - m_hasReference: ") + flagWord (m_hasReference.load())
           + ", m_hasInputSpectrum: " + flagWord (m_hasInputSpectrum.load()) + ", m_isInitialized: " + flagWord (m_isInitialized.load()));

    const juce::ScopedLock update (m_updateLock);

    if (! m_hasReference.load() || ! m_hasInputSpectrum.load() || ! m_isInitialized.load())
    {
        trace ("  Skipping updateCorrectionCurve() - preconditions not met");
        return;
    }

    trace ("  Calling updateCorrectionCurve() synchronously...");
    renewInactiveSlot();
    updateCorrectionCurve (true);
    trace (juce::String ("  Checking m_newIRAvailable: ") + flagWord (m_newIRAvailable.load()));

    bool expected = true;
    // Withdraws the announcement so that process() leaves the slot alone while it is being filled.
    // If it is already down there is nothing to wait for here.
    if (! m_newIRAvailable.compare_exchange_strong (expected, false, std::memory_order_acq_rel))
    {
        trace ("  INFO: m_newIRAvailable was already false (audio thread may have swapped)");
    }
    else
    {
        const juce::SpinLock::ScopedLockType convolution (m_convolutionLock);
        juce::String lastError;
        bool succeeded = false;

        for (int attempt = 1; attempt <= 3 && ! succeeded; ++attempt)
        {
            const int pendingIndex = 1 - m_activeSlotIndex.load (std::memory_order_acquire);
            auto& pending = m_slots[(size_t) pendingIndex];
            trace ("  Attempt " + juce::String (attempt) + ": inactiveIndex: " + juce::String (pendingIndex)
                   + ", instances: " + juce::String ((int) pending.instances.size()));

            // Another attempt would not help: a slot gets its instances' places from prepare(),
            // which needs the lock held here.
            if (pending.instances.empty())
                break;

            trace ("  Forcing synchronous IR initialization via prepare() on every instance...");
            trace ("  PreparedSpec: sampleRate=" + juce::String (m_preparedSpec.sampleRate) + ", maxBlockSize="
                   + juce::String ((int) m_preparedSpec.maximumBlockSize) + ", numChannels=" + juce::String ((int) m_preparedSpec.numChannels));

            juce::String error;
            if (! materializePendingIRInSlot (pending, (int) m_expectedIRSize.load(), {}, error))
            {
                lastError = error;
                trace ("  IR loading failed (" + error + "), trying next outer attempt...");
                continue;
            }

            succeeded = true;
            const bool withoutCrossfade = m_activateWithoutCrossfade.exchange (false, std::memory_order_acq_rel);

            // The announcement is put back, now for a response known to be in place, and the next
            // block starts the fade.
            if (isSlotReady (pending) && ! withoutCrossfade)
            {
                m_newIRAvailable.store (true, std::memory_order_release);
                m_hasActiveIRCached.store (true, std::memory_order_release);
                trace ("  IR ready - processBlock will handle crossfade");
            }
            else
            {
                // After an invalidation there is no old response to fade from, so the slot is made
                // active here.
                switchTo (pendingIndex);
                m_newIRAvailable.store (false, std::memory_order_release);
                m_hasActiveIRCached.store (true, std::memory_order_release);
                trace ("  IR ready - activated synchronously");
            }
        }

        if (! succeeded)
            warn ("ir-materialization-failed", "IR materialization failed after " + juce::String (3) + " attempts; not signaling audio thread"
                                                   + (lastError.isNotEmpty() ? " (last error: " + lastError + ")" : juce::String()));
    }

    trace (juce::String ("  After updateCorrectionCurve(): isReadyToProcess = ") + flagWord (readyToProcess.load()));
}

//==============================================================================
// Settings and posted updates

detail::AnalysisSnapshot EQMatcher::takeAnalysisSnapshot (double sampleRate, int numSamples)
{
    // Copies the settings under the lock so the analysis can run without it and still see one
    // consistent set. It also records the rate, which resolveInputRate() uses when a later caller
    // gives none.
    const juce::ScopedLock state (m_stateLock);
    detail::AnalysisSnapshot snapshot;
    snapshot.fftOrder = analysisFftOrderFor (sampleRate, numSamples);
    snapshot.fftSize = 1 << snapshot.fftOrder;
    snapshot.silenceThresholdDb = silenceThresholdDb.load();
    snapshot.noiseFloorDb = noiseFloorDb.load();
    m_analysisSampleRate = sampleRate;
    return snapshot;
}

// Analyses a buffer and stores the result as the input spectrum. An empty buffer or a failed
// analysis clears the stored input and gives false, so an outdated spectrum does not stay in use.
// The magnitudes go to setInputContourSpectrum() without the level offset that setInputSpectrum()
// removes.
bool EQMatcher::analyzeAndSetInputSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                            const juce::AudioChannelSet& layout, EQMatchUpdatePolicy policy)
{
    trace ("EQMatcher::analyzeAndSetInputSpectrum - Sample rate: " + juce::String (sampleRate) + " channels: "
           + juce::String (buffer.getNumChannels()) + " layout: "
           + (layout.size() > 0 ? layout.getSpeakerArrangementAsString() : juce::String ("disabled")));

    m_inputUpdatePolicy.store ((int) policy, std::memory_order_release);

    if (buffer.getNumSamples() < 1 || buffer.getNumChannels() < 1)
    {
        warn ("empty-input-buffer", "EQ match input analysis received an empty buffer (channels=" + juce::String (buffer.getNumChannels())
                                        + ", samples=" + juce::String (buffer.getNumSamples()) + ")");
        setInputContourSpectrum ({}, sampleRate, policy);
        return false;
    }

    const auto snapshot = takeAnalysisSnapshot (sampleRate, buffer.getNumSamples());

    const SpectrumAnalysisOptions options { false, true, true };
    const auto result = detail::analyzeLinkedChannelSpectrum (buffer, sampleRate, layout, options, snapshot);

    if (! result.magnitudes.empty())
    {
        setInputContourSpectrum (result.magnitudes, sampleRate, policy);
        return true;
    }

    warn ("input-spectrum-analysis-failed", "EQ match input spectrum analysis failed for channels=" + juce::String (buffer.getNumChannels())
                                                + ", samples=" + juce::String (buffer.getNumSamples())
                                                + ", sampleRate=" + juce::String (sampleRate));
    setInputContourSpectrum ({}, sampleRate, policy);
    return false;
}

// Returns the magnitudes without publishing them, but the snapshot does update the stored analysis
// rate. It locks m_stateLock for a short time inside. An empty buffer gives an empty result; the
// last argument is ignored.
std::vector<float> EQMatcher::analyzeSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                               const juce::AudioChannelSet& layout, bool traceAnalysis, bool)
{
    const juce::ScopedNoDenormals noDenormals;

    if (buffer.getNumSamples() < 1 || buffer.getNumChannels() < 1)
    {
        trace ("EQMatcher::analyzeSpectrum - Empty buffer (samples=" + juce::String (buffer.getNumSamples())
               + ", channels=" + juce::String (buffer.getNumChannels()) + ")");
        return {};
    }

    const auto snapshot = takeAnalysisSnapshot (sampleRate, buffer.getNumSamples());

    const SpectrumAnalysisOptions options { traceAnalysis, true, true };
    return detail::analyzeLinkedChannelSpectrum (buffer, sampleRate, layout, options, snapshot).magnitudes;
}

// Takes the first positive rate in the order given, last analysed, prepared, then 48000 Hz. NaN
// fails the comparisons and falls through. Callers hold m_stateLock, since the analysis rate is
// not atomic.
double EQMatcher::resolveInputRate (double sampleRate) const noexcept
{
    if (sampleRate > 0.0)
        return sampleRate;
    if (m_analysisSampleRate > 0.0)
        return m_analysisSampleRate;
    if (preparedSampleRate.load() > 0.0)
        return preparedSampleRate.load();
    return 48000.0;
}

// The published record keeps its old values; the cleared flag is what stops
// updateCorrectionCurve() from using them. Clearing the raw copy keeps a later noise floor change
// from working on old data.
void EQMatcher::clearInputSpectrum()
{
    const juce::ScopedLock state (m_stateLock);
    m_hasInputSpectrum.store (false, std::memory_order_release);
    m_rawInputSpectrum.clear();
    readyToProcess.store (false, std::memory_order_release);
}

// Accepts linear magnitudes at an arbitrary level, removes the overall level and passes on the
// shape. An empty list clears the input instead.
void EQMatcher::setInputSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy policy)
{
    m_inputUpdatePolicy.store ((int) policy, std::memory_order_release);

    if (values.empty())
    {
        clearInputSpectrum();
        return;
    }

    double rate = 0.0;
    {
        const juce::ScopedLock state (m_stateLock);
        rate = resolveInputRate (sampleRate);
    }

    std::vector<float> db (values.size());
    for (size_t i = 0; i < values.size(); ++i)
    {
        const float v = values[i];
        // NaN, infinite, zero and negative values become 1e-10, or -200 dB, so the logarithm below
        // stays finite.
        const float clean = (std::isfinite (v) && v > 0.0f) ? v : magnitudeFloor;
        db[i] = 20.0f * std::log10 (std::max (clean, magnitudeFloor));
    }

    // The transform size follows from the number of bins: 1025 bins mean 2048. The offset is
    // subtracted in decibels, so an offset of -20 dB multiplies each magnitude by 10.
    const float offset = detail::computeBroadbandOffsetDb (db, rate, 2 * ((int) values.size() - 1));

    std::vector<float> linear (values.size());
    for (size_t i = 0; i < values.size(); ++i)
        linear[i] = std::pow (10.0f, (db[i] - offset) / 20.0f);

    setInputContourSpectrum (linear, rate, policy);
}

// Stores and publishes an input spectrum as given, apart from unusable values, and with
// AsyncAllowed posts a curve update once the lock is free. The update is posted only if a
// reference exists and prepare() has run, as there would be nothing to compute otherwise.
void EQMatcher::setInputContourSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy policy)
{
    m_inputUpdatePolicy.store ((int) policy, std::memory_order_release);

    if (values.empty())
    {
        clearInputSpectrum();
        return;
    }

    {
        const juce::ScopedLock state (m_stateLock);
        const double rate = resolveInputRate (sampleRate);
        m_analysisSampleRate = rate;

        // The raw copy is kept without the noise floor, so setNoiseFloor() can apply a different
        // floor later without a new analysis.
        m_rawInputSpectrum.resize (values.size());
        for (size_t i = 0; i < values.size(); ++i)
        {
            const float v = values[i];
            m_rawInputSpectrum[i] = (std::isfinite (v) && v >= magnitudeFloor) ? v : magnitudeFloor;
        }

        const float floor = std::max (std::pow (10.0f, noiseFloorDb.load() / 20.0f), magnitudeFloor);
        const auto& record = currentRecord();
        publishSpectrumData (record.referenceSpectrum, floorSpectrum (m_rawInputSpectrum, floor), record.correctionCurve, rate);

        // Set after the spectrum is published, so a reader that sees the flag finds the data in
        // place.
        m_hasInputSpectrum.store (true, std::memory_order_release);
        updateReadyFlag();
    }

    if (policy == EQMatchUpdatePolicy::AsyncAllowed && m_hasReference.load (std::memory_order_acquire)
        && m_isInitialized.load (std::memory_order_acquire))
    {
        trace ("  Deferring correction curve update to message thread");
        postUpdate (PostKind::input);
    }
}

// Sends a curve update through the dispatch helper. Setting changes are merged: a flag per kind
// allows one outstanding post. Input updates are counted instead, so each one is posted.
void EQMatcher::postUpdate (PostKind kind)
{
    std::atomic<bool>* pendingFlag = nullptr;

    switch (kind)
    {
        case PostKind::input: m_pendingAsyncUpdates.fetch_add (1, std::memory_order_acq_rel); break;
        case PostKind::noiseFloor: pendingFlag = &m_noiseFloorUpdatePending; break;
        case PostKind::silenceThreshold: pendingFlag = &m_silenceThresholdUpdatePending; break;
        case PostKind::strength: pendingFlag = &m_strengthUpdatePending; break;
    }

    if (pendingFlag != nullptr)
    {
        bool expected = false;
        if (! pendingFlag->compare_exchange_strong (expected, true, std::memory_order_acq_rel))
            return; // one of this kind is outstanding and will read the newest value
    }

    // A new strength publishes no spectra, so the generation stays the same and an unforced update
    // would be skipped as already applied.
    const bool force = kind == PostKind::strength;

    const bool posted = lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (
        this, m_quiesceState, [pendingFlag, force] (EQMatcher* matcher)
        {
            // Cleared before the curve is computed, so a setting changed during the computation
            // can post again and is not lost.
            if (pendingFlag != nullptr)
                pendingFlag->store (false, std::memory_order_release);
            else
                matcher->m_pendingAsyncUpdates.fetch_sub (1, std::memory_order_acq_rel);

            if (! matcher->isStopping())
                matcher->updateCorrectionCurve (force);
        });

    if (! posted)
    {
        // Undoes the bookkeeping when nothing was posted. A flag left standing would block later
        // updates of its kind.
        if (pendingFlag != nullptr)
            pendingFlag->store (false, std::memory_order_release);
        else
            m_pendingAsyncUpdates.fetch_sub (1, std::memory_order_acq_rel);
    }
}

// Limits the floor to -100 to -20 dB, ignores NaN and infinity, and applies it again to the stored
// spectra. An update is posted after the lock is released, and only with both spectra present.
void EQMatcher::setNoiseFloor (float decibels)
{
    if (! std::isfinite (decibels))
        return;

    {
        const juce::ScopedLock state (m_stateLock);
        noiseFloorDb.store (juce::jlimit (-100.0f, -20.0f, decibels), std::memory_order_release);

        if (! m_hasReference.load() && ! m_hasInputSpectrum.load())
            return;

        const float floor = std::pow (10.0f, noiseFloorDb.load() / 20.0f);

        if (m_rawInputSpectrum.empty() && m_rawReferenceSpectrum.empty())
        {
            trace ("EQMatcher::reapplyNoiseFloorToRawSpectra - No raw spectra available, skipping");
        }
        else
        {
            trace ("EQMatcher::reapplyNoiseFloorToRawSpectra - Applying noise floor " + juce::String (noiseFloorDb.load())
                   + " dB to raw spectra (hasRawInput=" + flag01 (! m_rawInputSpectrum.empty())
                   + ", hasRawReference=" + flag01 (! m_rawReferenceSpectrum.empty()) + ")");

            const auto& record = currentRecord();
            // Starts from the raw spectra, so lowering the floor brings detail back. A raw bin of
            // 0.0005 is published as 0.001 at -60 dB and as 0.0005 again at -80 dB. A side without
            // a raw copy keeps its published spectrum.
            auto reference = m_rawReferenceSpectrum.empty() ? record.referenceSpectrum : floorSpectrum (m_rawReferenceSpectrum, floor);
            auto input = m_rawInputSpectrum.empty() ? record.inputSpectrum : floorSpectrum (m_rawInputSpectrum, floor);
            publishSpectrumData (std::move (reference), std::move (input), record.correctionCurve, record.inputSampleRate);
        }
    }

    if (m_hasReference.load() && m_hasInputSpectrum.load())
        postUpdate (PostKind::noiseFloor);
}

// The threshold is an input to the analysis itself, so the reference samples are analysed again,
// whereas a noise floor change can reuse the raw spectrum. The value is limited to -70 to -30 dB;
// NaN and infinity are ignored.
void EQMatcher::setSilenceThreshold (float decibels)
{
    if (! std::isfinite (decibels))
        return;

    juce::AudioChannelSet layout;
    {
        const juce::ScopedLock state (m_stateLock);
        silenceThresholdDb.store (juce::jlimit (-70.0f, -30.0f, decibels), std::memory_order_release);

        if (! m_hasReference.load() || m_referenceAudio.getNumSamples() < 1)
            return;

        layout = m_referenceLayout;
    }

    trace ("EQMatcher: Re-analyzing reference with new silence threshold: " + juce::String (silenceThresholdDb.load()) + " dB");
    auto result = analyzeSpectrum (m_referenceAudio, m_referenceSampleRate, layout, true);

    // A threshold that leaves nothing to analyse keeps the previous reference spectrum.
    if (result.empty())
        return;

    {
        const juce::ScopedLock state (m_stateLock);
        // The floored copy is made first, because the next statement moves the raw result away.
        const auto floored = floorSpectrum (result, std::pow (10.0f, noiseFloorDb.load() / 20.0f));
        m_rawReferenceSpectrum = std::move (result);
        const auto& record = currentRecord();
        publishSpectrumData (floored, record.inputSpectrum, record.correctionCurve, record.inputSampleRate);
    }

    if (m_hasInputSpectrum.load())
        postUpdate (PostKind::silenceThreshold);
}

void EQMatcher::setStrength (float newStrength)
{
    if (! std::isfinite (newStrength))
        return;

    const float s = juce::jlimit (0.0f, 1.0f, newStrength);
    const float previous = strength.exchange (s, std::memory_order_acq_rel);

    // Changes below 0.0001 are stored but start no computation, which spares work when a control
    // repeats its value.
    if (std::abs (s - previous) < 0.0001f)
        return;

    postUpdate (PostKind::strength);
}

std::vector<float> EQMatcher::getInputSpectrum() const
{
    const juce::ScopedLock state (m_stateLock);
    return currentRecord().inputSpectrum;
}

std::vector<float> EQMatcher::getCorrectionCurve() const
{
    const juce::ScopedLock state (m_stateLock);
    return currentRecord().correctionCurve;
}

std::vector<float> EQMatcher::getReferenceSpectrum() const
{
    const juce::ScopedLock state (m_stateLock);
    return currentRecord().referenceSpectrum;
}

std::vector<float> EQMatcher::getPublishedInputSpectrum (double* sampleRate) const
{
    const juce::ScopedLock state (m_stateLock);
    // Rate and spectrum come from the same record under one lock, so they belong together. The
    // caller needs the rate to turn bins into frequencies.
    const auto& record = currentRecord();

    if (sampleRate != nullptr)
        *sampleRate = record.inputSampleRate;

    return record.inputSpectrum;
}

//==============================================================================
// Reference

bool EQMatcher::loadReference (const juce::File& file)
{
    trace ("EQMatcher::loadReference - Called with file: " + file.getFullPathName());

    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
    {
        warn ("missing-reference-file", "EQ match reference file does not exist: " + file.getFullPathName());
        return false;
    }

    auto& formats = lumora::LumoraFormatManager::shared();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    const auto extension = file.getFileExtension().toLowerCase();

    if (reader == nullptr)
    {
        trace ("  Failed to create reader for file with extension: " + extension);
        trace ("  Available formats: " + juce::String (formats.getNumKnownFormats()));

        // Second chance: each known format that accepts the file gets its own stream, and the loop
        // ends at the first one that yields a reader.
        for (int i = 0; i < formats.getNumKnownFormats() && reader == nullptr; ++i)
        {
            auto* format = formats.getKnownFormat (i);
            const bool canHandle = format->canHandleFile (file);
            trace ("    " + format->getFormatName() + ": canHandle=" + (canHandle ? "yes" : "no"));

            if (! canHandle)
                continue;

            auto stream = file.createInputStream();

            if (stream == nullptr)
            {
                trace ("      Could not create input stream for file");
                continue;
            }

            // The format takes over the stream, and true makes it delete the stream if it cannot
            // open it, so a failed attempt leaks nothing.
            reader.reset (format->createReaderFor (stream.release(), true));
            trace (reader != nullptr ? "      Actually created reader successfully! Using it."
                                     : "      But createReaderFor() returned nullptr");
        }

        if (reader == nullptr)
        {
            warn ("reader-create-failed", "Failed to create audio reader for EQ match reference '" + file.getFileName()
                                              + "' (extension " + extension + ")");

            if (extension == ".mp3")
            {
                trace ("  MP3 file failed to load. Common causes:");
                trace ("    - Corrupted or non-standard ID3 tags");
                trace ("    - Unusual MP3 encoding that CoreAudio doesn't support");
                trace ("    - File might be AAC/MP4 with wrong extension");
                trace ("  Try: ffmpeg -i input.mp3 -acodec libmp3lame -ab 320k output.mp3");
            }

            return false;
        }
    }

    const auto length = reader->lengthInSamples;

    // Checked before the narrowing to int and before the buffer is allocated, so a wrong length in
    // a file header cannot ask for an enormous buffer.
    if (length < 1 || length > maxReferenceSamples)
    {
        warn ("invalid-reference-length", "EQ match reference length out of valid range: " + juce::String (length)
                                              + " samples for " + file.getFileName());
        return false;
    }

    const int channels = (int) reader->numChannels;

    if (channels < 1 || channels > maxReferenceChannels)
    {
        warn ("invalid-reference-channel-count", "EQ match reference channel count out of valid range: " + juce::String (channels)
                                                     + " channels for " + file.getFileName());
        return false;
    }

    // A preset refuses such a rate on reading, so a reference at it could be
    // saved but never restored: refuse it here, where the user can be told.
    if (! isUsableReferenceRate (reader->sampleRate))
    {
        warn ("invalid-reference-sample-rate", "EQ match reference sample rate out of valid range: " + juce::String (reader->sampleRate)
                                                   + " Hz for " + file.getFileName());
        return false;
    }

    ReferenceCandidate candidate;
    candidate.audio.setSize (channels, (int) length);
    reader->read (&candidate.audio, 0, (int) length, 0, true, true);
    candidate.sampleRate = reader->sampleRate;
    candidate.layout = reader->getChannelLayout();
    candidate.name = file.getFileName();
    candidate.path = file.getFullPathName();
    // Closes the file before the analysis, which can take a while.
    reader.reset();

    return commitReference (std::move (candidate), true, "empty-reference-spectrum",
                            "EQ match reference analysis produced an empty spectrum for " + file.getFileName());
}

// The shared last step of loading from a file and from text. It takes the candidate by value so
// its samples can be moved in without a second copy.
bool EQMatcher::commitReference (ReferenceCandidate candidate, bool traceAnalysis, const char* emptySpectrumKey,
                                 const juce::String& emptySpectrumMessage)
{
    // Analysed into locals and committed together on success only, so a failed
    // load never leaves one reference's samples under another's name.
    auto raw = analyzeSpectrum (candidate.audio, candidate.sampleRate, candidate.layout, traceAnalysis);

    if (raw.empty())
    {
        warn (emptySpectrumKey, emptySpectrumMessage);
        return false;
    }

    {
        const juce::ScopedLock state (m_stateLock);
        // Made before raw is moved into its member below.
        const auto floored = floorSpectrum (raw, std::pow (10.0f, noiseFloorDb.load() / 20.0f));

        m_referenceLayout = candidate.layout;
        m_rawReferenceSpectrum = std::move (raw);
        m_referenceAudio = std::move (candidate.audio);
        m_referenceSampleRate = candidate.sampleRate;

        const auto& record = currentRecord();
        publishSpectrumData (floored, record.inputSpectrum, record.correctionCurve, record.inputSampleRate);

        m_referenceName = candidate.name;
        m_referencePath = candidate.path;
        // Raised after samples, spectrum and name are in place, still under the lock.
        m_hasReference.store (true, std::memory_order_release);

        trace ("  Reference loaded successfully:");
        trace ("    Spectrum size: " + juce::String ((int) floored.size()));
        trace ("    Raw spectrum stored for dynamic noise floor");
        trace ("    Audio buffer channels: " + juce::String (m_referenceAudio.getNumChannels()));
        trace ("    Audio buffer samples: " + juce::String (m_referenceAudio.getNumSamples()));
        trace ("    Sample rate: " + juce::String (m_referenceSampleRate));
        trace (juce::String ("    m_hasReference: ") + flagWord (m_hasReference.load()));
        trace (juce::String ("    m_hasInputSpectrum: ") + flagWord (m_hasInputSpectrum.load()));
        trace (juce::String ("    m_isInitialized: ") + flagWord (m_isInitialized.load()));

        updateReadyFlag();
    }

    // Runs on the calling thread and outside the lock scope above: updateCorrectionCurve() takes
    // m_updateLock first, and asking for it while holding m_stateLock would reverse the lock
    // order.
    if (m_hasInputSpectrum.load (std::memory_order_acquire))
        updateCorrectionCurve (false);

    return true;
}

// Removes the reference and the loaded filter. Both locks are held across the change, so a curve
// update cannot load a response for the reference that is being removed.
void EQMatcher::clearReference()
{
    const juce::ScopedLock update (m_updateLock);
    const juce::ScopedLock state (m_stateLock);

    const auto& record = currentRecord();
    // The input spectrum is passed on unchanged, so the next reference can be matched without
    // analysing the input again.
    publishSpectrumData ({}, record.inputSpectrum, {}, record.inputSampleRate);

    m_rawReferenceSpectrum.clear();
    m_referenceName.clear();
    m_referencePath.clear();
    m_referenceAudio.clear();
    m_referenceSampleRate = preparedSampleRate.load() > 0.0 ? preparedSampleRate.load() : 48000.0;
    m_hasReference.store (false, std::memory_order_release);

    invalidateAndRebuildConvolutions();
    readyToProcess.store (false, std::memory_order_release);
}

juce::String EQMatcher::getReferenceAudioAsBase64() const
{
    const juce::ScopedLock state (m_stateLock);

    if (! m_hasReference.load() || m_referenceAudio.getNumChannels() < 1 || m_referenceAudio.getNumSamples() < 1)
        return {};

    const auto channels = m_referenceAudio.getNumChannels();
    const auto frames = m_referenceAudio.getNumSamples();
    // Two channels of 3 frames need 16 + 4 * 6 = 40 bytes. The product is formed in size_t,
    // because 8 channels at the maximum length exceed the range of a 32-bit int.
    juce::MemoryBlock block ((size_t) referenceHeaderBytes + sizeof (float) * (size_t) channels * (size_t) frames);
    auto* bytes = static_cast<char*> (block.getData());

    const auto channelsLE = juce::ByteOrder::swapIfBigEndian ((juce::uint32) channels);
    const auto framesLE = juce::ByteOrder::swapIfBigEndian ((juce::uint32) frames);
    juce::uint64 rateBits = 0;
    // The bits are copied with memcpy, since the byte swap works on integers and a pointer cast
    // would break the aliasing rules.
    std::memcpy (&rateBits, &m_referenceSampleRate, sizeof (rateBits));
    rateBits = juce::ByteOrder::swapIfBigEndian (rateBits);
    std::memcpy (bytes, &channelsLE, 4);
    std::memcpy (bytes + 4, &framesLE, 4);
    std::memcpy (bytes + 8, &rateBits, 8);

    auto* samples = reinterpret_cast<juce::uint32*> (bytes + referenceHeaderBytes);

    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* source = m_referenceAudio.getReadPointer (ch);

        for (int i = 0; i < frames; ++i)
        {
            juce::uint32 bits = 0;
            std::memcpy (&bits, source + i, sizeof (bits));
            bits = juce::ByteOrder::swapIfBigEndian (bits);
            // Channels are stored one after the other: with 3 frames, frame 2 of channel 1 is
            // sample 5.
            std::memcpy (samples + (size_t) ch * (size_t) frames + (size_t) i, &bits, sizeof (bits));
        }
    }

    return block.toBase64Encoding();
}

// Rebuilds a reference from the text written by getReferenceAudioAsBase64(). Header, counts, rate
// and size are checked in turn before the sample buffer is allocated, and a failure leaves the
// current reference untouched. sampleRate is a fallback for an unusable rate in the header.
bool EQMatcher::loadReferenceFromBase64 (const juce::String& data, const juce::String& fileName, double sampleRate)
{
    if (data.isEmpty())
    {
        warn ("base64-empty", "EQ match reference data is empty for preset reference '" + fileName + "'");
        return false;
    }

    // Preset text is outside input: the checked reader refuses a count that the
    // text cannot fill before anything is allocated for it.
    juce::MemoryBlock block;

    if (! LumoraSerialization::readMemoryBlockText (data, block))
    {
        warn ("base64-decode-failed", "Failed to decode EQ match reference data for '" + fileName + "'");
        return false;
    }

    if (block.getSize() < (size_t) referenceHeaderBytes)
    {
        warn ("base64-header-too-small", "EQ match reference data for '" + fileName + "' is too small for header: "
                                             + juce::String ((juce::int64) block.getSize()) + " bytes (need at least "
                                             + juce::String (referenceHeaderBytes) + ")");
        return false;
    }

    const auto* bytes = static_cast<const char*> (block.getData());
    juce::uint32 channelBits = 0, frameBits = 0;
    juce::uint64 rateBits = 0;
    std::memcpy (&channelBits, bytes, 4);
    std::memcpy (&frameBits, bytes + 4, 4);
    std::memcpy (&rateBits, bytes + 8, 8);
    // Read as signed, so a count with its top bit set becomes negative and fails the lower bound
    // below.
    const auto channels = (std::int32_t) juce::ByteOrder::swapIfBigEndian (channelBits);
    const auto frames = (std::int32_t) juce::ByteOrder::swapIfBigEndian (frameBits);
    rateBits = juce::ByteOrder::swapIfBigEndian (rateBits);
    double headerRate = 0.0;
    std::memcpy (&headerRate, &rateBits, sizeof (headerRate));

    if (channels < 1 || channels > maxReferenceChannels)
    {
        warn ("base64-invalid-channel-count", "Invalid EQ match reference channel count for '" + fileName + "': " + juce::String (channels));
        return false;
    }

    if (frames < 1 || frames > maxReferenceSamples)
    {
        warn ("base64-invalid-sample-count", "Invalid EQ match reference sample count for '" + fileName + "': " + juce::String (frames));
        return false;
    }

    double rate = headerRate;

    // The stored rate has priority. The caller's rate passes the same test before it may replace
    // it, which also keeps NaN out.
    if (! isUsableReferenceRate (headerRate))
    {
        if (! isUsableReferenceRate (sampleRate))
        {
            warn ("base64-invalid-sample-rate", "Invalid EQ match reference sample rate for '" + fileName + "': " + juce::String (headerRate)
                                                    + " (fallback also invalid: " + juce::String (sampleRate) + ")");
            return false;
        }

        rate = sampleRate;
        trace ("EQMatcher::loadReferenceFromBase64 - Using fallback sample rate: " + juce::String (sampleRate)
               + " (stored was invalid: " + juce::String (headerRate) + ")");
    }

    // Computed in 64 bits from counts that are already limited, so it cannot overflow. A block
    // longer than this is accepted and the surplus ignored.
    const auto expected = (juce::int64) referenceHeaderBytes + (juce::int64) sizeof (float) * channels * (juce::int64) frames;

    if ((juce::int64) block.getSize() < expected)
    {
        warn ("base64-size-mismatch", "EQ match reference data size mismatch for '" + fileName + "': got "
                                          + juce::String ((juce::int64) block.getSize()) + " bytes, expected " + juce::String (expected));
        return false;
    }

    ReferenceCandidate candidate;
    candidate.audio.setSize (channels, frames);
    const auto* samples = bytes + referenceHeaderBytes;

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* dest = candidate.audio.getWritePointer (ch);

        for (int i = 0; i < frames; ++i)
        {
            juce::uint32 bits = 0;
            // Reads through memcpy at a byte offset, so the sample data needs no particular
            // alignment.
            std::memcpy (&bits, samples + sizeof (float) * ((size_t) ch * (size_t) frames + (size_t) i), sizeof (bits));
            bits = juce::ByteOrder::swapIfBigEndian (bits);
            std::memcpy (dest + i, &bits, sizeof (bits));
        }
    }

    // Frees the decoded bytes before the analysis; otherwise a long reference would be in memory
    // twice.
    block.reset();
    candidate.sampleRate = rate;
    // The text holds no speaker layout, so the standard one for the channel count is assumed. No
    // path is set either, so getReferencePath() is empty for such a reference.
    candidate.layout = juce::AudioChannelSet::canonicalChannelSet (channels);
    candidate.name = fileName;
    return commitReference (std::move (candidate), false, "base64-empty-spectrum",
                            "EQ match reference analysis produced an empty spectrum for preset reference '" + fileName + "'");
}

juce::String EQMatcher::getReferenceFileName() const
{
    const juce::ScopedLock state (m_stateLock);
    return m_referenceName;
}

juce::String EQMatcher::getReferencePath() const
{
    const juce::ScopedLock state (m_stateLock);
    return m_referencePath;
}

double EQMatcher::getReferenceSampleRate() const
{
    const juce::ScopedLock state (m_stateLock);
    return m_referenceSampleRate;
}

int EQMatcher::getReferenceNumSamples() const
{
    const juce::ScopedLock state (m_stateLock);
    return m_referenceAudio.getNumSamples();
}
} // namespace LumoraAudio
