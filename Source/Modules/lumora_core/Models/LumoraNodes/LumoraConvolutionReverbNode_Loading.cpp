// Loading, editing and handing impulse responses to the convolution.

#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"

#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNodeInternals.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <cmath>
#include <cstring>

namespace LumoraNodes
{
namespace
{
const juce::String noIRName ("No IR Loaded");
const juce::String customIRName ("Custom IR");

const lumora::SafeAudioIngestor& sharedIngestor()
{
    // Built on the first call and then shared by the loads in this file; C++ makes the
    // initialisation of a local static thread-safe.
    static const lumora::SafeAudioIngestor ingestor (lumora::LumoraFormatManager::shared(),
                                                     lumora::SafeAudioIngestor::ReaderSource::SharedRegistry);
    return ingestor;
}

std::uint64_t bitsOf (float value) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof (bits));
    return (std::uint64_t) bits;
}

// A null flag means that the caller cannot be cancelled; the synchronous loads pass nullptr.
bool isCancelled (const std::atomic<bool>* cancel) noexcept
{
    return cancel != nullptr && cancel->load (std::memory_order_acquire);
}
} // namespace

/** Resets the whole impulse-response state when a load ends without committing. */
struct LumoraConvolutionReverbNode::IRLoadGuard
{
    explicit IRLoadGuard (LumoraConvolutionReverbNode& n) : node (n) {}

    // Runs on every return after the guard was built, so any early exit wipes the response, its
    // name and its source unless committed was set first. Returns placed before the guard leave
    // the current response alone.
    ~IRLoadGuard()
    {
        if (! committed)
            node.resetIRCacheState();
    }

    LumoraConvolutionReverbNode& node;
    bool committed = false;
};

//==============================================================================
// Edits

IRModParams LumoraConvolutionReverbNode::snapshotIRModParams() const
{
    IRModParams params;

    if (parameterAdapter != nullptr)
    {
        params.pitchShift = parameterAdapter->getParameterValue ("pitchShift");
        params.attack = parameterAdapter->getParameterValue ("attack");
        params.hold = parameterAdapter->getParameterValue ("hold");
        params.decay = parameterAdapter->getParameterValue ("decay");
        params.release = parameterAdapter->getParameterValue ("release");
        params.preDelay = parameterAdapter->getParameterValue ("preDelay");
    }

    params.reverse = isReversed();
    // The hash travels with the values it describes, so the finished response can later be
    // compared with the edits in force at that time.
    params.hash = computeIRModificationHash();
    return params;
}

// Condenses the seven edit values into one number, which cacheAndLoadProcessedIR mixes into the
// cache key and prepareProcessing compares to detect a stale response. Without an adapter the
// fallbacks describe an unedited response: hold and decay 1, the rest 0.
std::uint64_t LumoraConvolutionReverbNode::computeIRModificationHash() const
{
    auto value = [this] (const char* id, float fallback) {
        return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (juce::String (id)) : fallback;
    };

    const float values[] = { value ("pitchShift", 0.0f), value ("attack", 0.0f), value ("hold", 1.0f),
                             value ("decay", 1.0f), value ("release", 0.0f), value ("preDelay", 0.0f),
                             isReversed() ? 1.0f : 0.0f };

    std::uint64_t h = 0x9e3779b97f4a7c15ull;

    // Each step also mixes in shifted copies of the running hash, so the order counts: swapping
    // the values of attack and release changes the result.
    for (size_t i = 0; i < 6; ++i)
        h = h ^ (bitsOf (values[i]) + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));

    // The same step as in the loop, written out for the seventh value: 0x3f800000 is the bit
    // pattern of 1.0f, which stands for reversed, and 0 stands for forward.
    const std::uint64_t reverseBits = values[6] != 0.0f ? 0x3f800000ull : 0u;
    return h ^ (reverseBits + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}

// Works on a copy and uses only its arguments, no node state. The order of the stages matters: the
// envelope is laid over the length left by the pitch step, the pre-delay comes later so that its
// silence does not count towards that length, and reversing last moves this silence to the end. A
// cancelled run returns an empty buffer.
juce::AudioBuffer<float> LumoraConvolutionReverbNode::processIRWithModifications (const juce::AudioBuffer<float>& ir,
                                                                                  double sampleRate,
                                                                                  const IRModParams& params,
                                                                                  const std::atomic<bool>* cancel)
{
    if (isCancelled (cancel))
        return {};

    juce::AudioBuffer<float> buffer (ir);
    const int numChannels = buffer.getNumChannels();

    // 1. Pitch: resampling the response at speed r shifts it by pitchShift semitones.
    if (std::abs (params.pitchShift) > 0.01f && buffer.getNumSamples() > 0)
    {
        // +12 semitones give a ratio of 2, so 48000 samples become 24000; -12 give 0.5 and 96000
        // samples. The jmax keeps one sample when the division would truncate to zero.
        const float ratio = std::pow (2.0f, params.pitchShift / 12.0f);
        const int length = buffer.getNumSamples();
        const int newLength = juce::jmax (1, (int) ((float) length / ratio));

        juce::AudioBuffer<float> shifted (numChannels, newLength);
        // Sixteen zero samples follow the response, so reads just past its end find silence. A
        // single sample at ratio 2 still yields one output sample, which advances two input
        // samples.
        juce::AudioBuffer<float> padded (1, length + 16);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            padded.clear();
            padded.copyFrom (0, 0, buffer, ch, 0, length);

            // An interpolator carries history between calls, so each channel gets its own; a
            // shared one would let the end of one channel bleed into the start of the next.
            juce::Interpolators::WindowedSinc interpolator;
            interpolator.reset();
            interpolator.process ((double) ratio, padded.getReadPointer (0), shifted.getWritePointer (ch), newLength);

            if (isCancelled (cancel))
                return {};
        }

        buffer = std::move (shifted);
    }

    // 2. Envelope: attack ramp, hold at full level, exponential decay to about
    //    -40 dB, silence after; the release fades the decay region's end linearly.
    const bool hasEnvelope = params.attack > 0.0f || params.hold < 1.0f || params.decay < 1.0f || params.release > 0.0f;

    // With attack 0, hold 1, decay 1 and release 0 the loop is skipped and the samples stay
    // bit-identical.
    if (hasEnvelope && buffer.getNumSamples() > 0)
    {
        const int length = buffer.getNumSamples();
        const float n = (float) length;
        const float rate = (float) sampleRate;
        // Hold takes a share of what attack leaves, and decay a share of what both leave. Example
        // with 48000 samples at 48 kHz, attack 10 ms, hold 0.5, decay 0.5, release 100 ms: attack
        // 480, hold 23760, decay 11880, so the hold ends at 24240, the decay at 36120, and the
        // release starts at 43200, where the response is already silent.
        const float attackLength = juce::jmin (params.attack * 0.001f * rate, n);
        const float holdLength = params.hold * (n - attackLength);
        const float decayLength = params.decay * (n - attackLength - holdLength);
        const float holdEnd = attackLength + holdLength;
        const float decayEnd = holdEnd + decayLength;
        const float releaseLength = juce::jmin (params.release * 0.001f * rate, n);
        // The release never cuts into the hold, but its slope is still measured from the end of
        // the buffer. With attack 0, hold 0.5 and a release as long as the response, the fade
        // joins at the halfway point with a factor of 0.5.
        const float releaseStart = juce::jmax (holdEnd, n - releaseLength);

        for (int i = 0; i < length; ++i)
        {
            const float t = (float) i;
            float g;

            // The divisions cannot meet a zero length: the attack branch is only reached when
            // attackLength is above t, hence above 0, and the decay branch only when decayEnd lies
            // beyond holdEnd. At the end of the decay exp(-4.6) is about 0.01.
            if (t < attackLength)
                g = t / attackLength;
            else if (t < holdEnd)
                g = 1.0f;
            else if (t < decayEnd)
                g = std::exp (-4.6f * (t - holdEnd) / decayLength);
            else
                g = 0.0f;

            if (releaseLength > 0.0f && t >= releaseStart)
                g *= juce::jlimit (0.0f, 1.0f, (n - t) / releaseLength);

            // Gains below -120 dB become exact zeros, so the tail does not carry minute values
            // into the convolution.
            if (g < 0.000001f)
                g = 0.0f;

            if (g != 1.0f)
                for (int ch = 0; ch < numChannels; ++ch)
                    buffer.getWritePointer (ch)[i] *= g;
        }
    }

    if (isCancelled (cancel))
        return {};

    // 3. Pre-delay: silence before the response.
    if (params.preDelay > 0.0f)
    {
        // Truncated to whole samples: 20 ms at 48 kHz give 960, while 0.01 ms gives 0 and leaves
        // the buffer as it is.
        const int delaySamples = (int) (sampleRate * (double) (params.preDelay * 0.001f));

        if (delaySamples > 0)
        {
            const int length = buffer.getNumSamples();
            juce::AudioBuffer<float> delayed (numChannels, length + delaySamples);
            // A new AudioBuffer holds undefined samples, so the gap before the copied response has
            // to be zeroed.
            delayed.clear();

            for (int ch = 0; ch < numChannels; ++ch)
                delayed.copyFrom (ch, delaySamples, buffer, ch, 0, length);

            buffer = std::move (delayed);
        }
    }

    if (isCancelled (cancel))
        return {};

    // 4. Reverse, pre-delay silence included.
    if (params.reverse && numChannels >= 1 && buffer.getNumSamples() >= 2)
        buffer.reverse (0, buffer.getNumSamples());

    return buffer;
}

//==============================================================================
// Public load entries

void LumoraConvolutionReverbNode::notifyMetadataChanged()
{
    // Does nothing when the node has no graph services or while the graph is being torn down.
    if (auto* services = getNodeGraphServices())
        if (! services->isNodeGraphBeingDestroyed())
            services->notifyNodeMetadataChanged();
}

void LumoraConvolutionReverbNode::requestTopologyRebuild()
{
    if (auto* services = getNodeGraphServices())
        if (! services->isNodeGraphBeingDestroyed() && ! services->isOfflineRenderingMode())
            services->requestGraphTopologyRebuild ({});
}

// Only queues the change. The caller has to trigger messageThreadInvoker afterwards;
// applyQueuedParameterChanges then takes the whole queue at once.
void LumoraConvolutionReverbNode::enqueueLoad (ParameterChange change)
{
    const juce::ScopedLock lock (parameterChangeQueueLock);
    parameterChangeQueue.push_back (std::move (change));
}

void LumoraConvolutionReverbNode::keepRestorePoint()
{
    // Caller holds irStateLock. The first change after the last commit is kept:
    // that is the source of the response that sounds.
    if (pendingRestore != nullptr)
        return;

    // Copies the fields as they are now, so callers have to call this before they overwrite any of
    // them.
    pendingRestore = std::make_unique<PendingRestore>();
    // Byte blocks are copied by construction throughout: JUCE's copy assignment
    // of an empty block hands a null pointer to memcpy.
    pendingRestore->sourceData = juce::MemoryBlock (irSourceData);
    pendingRestore->name = irName;
    pendingRestore->identity = m_irIdentity;
    pendingRestore->sourceHash = irSourceHash;
}

// Validates the file and keeps its bytes as the node's source at once, but leaves decoding to the
// request drain. A result of true therefore means accepted, not yet audible. The queued change
// carries the path, so loadIRFromFile checks and reads the file again.
bool LumoraConvolutionReverbNode::loadImpulseResponse (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return false;

    // The header is checked under the ingest limits before the file is read.
    if (! sharedIngestor().inspect (file, getIngestLimits()).ok)
        return false;

    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes) || bytes.isEmpty())
        return false;

    {
        const juce::ScopedLock lock (irStateLock);
        keepRestorePoint();
        irSourceData = std::move (bytes);
        irName = file.getFileNameWithoutExtension();
    }

    notifyMetadataChanged();

    ParameterChange change;
    change.type = ParameterChange::Type::LoadIR;
    change.file = file.getFullPathName();
    change.keepSourceData = true;
    // The change is queued before the update is triggered; a drain that ran in between would
    // otherwise find an empty queue.
    enqueueLoad (std::move (change));

    requestTopologyRebuild();
    messageThreadInvoker->triggerAsyncUpdate();
    return true;
}

// The same deferred path for encoded bytes in memory. The unnamed last argument has no effect.
bool LumoraConvolutionReverbNode::loadImpulseResponse (const void* data, size_t numBytes, bool)
{
    if (data == nullptr || numBytes == 0)
        return false;

    juce::MemoryBlock bytes (data, numBytes);

    {
        const juce::ScopedLock lock (irStateLock);
        keepRestorePoint();
        // Copied rather than moved, because the same bytes go into the queued change below.
        irSourceData = juce::MemoryBlock (bytes);

        // Only an empty or placeholder name is replaced; a name that is already set stays.
        if (irName.isEmpty() || irName == noIRName)
            irName = customIRName;
    }

    notifyMetadataChanged();

    ParameterChange change;
    change.type = ParameterChange::Type::LoadIR;
    change.data = std::move (bytes);
    change.keepSourceData = true;
    enqueueLoad (std::move (change));

    requestTopologyRebuild();
    messageThreadInvoker->triggerAsyncUpdate();
    return true;
}

// Unlike the other two overloads this one finishes before it returns: the samples are edited and
// handed to the convolution on the calling thread. The WAV copy only serves as the source for
// later reprocessing; what sounds now comes from the float samples themselves.
bool LumoraConvolutionReverbNode::loadImpulseResponse (const juce::AudioBuffer<float>& ir, double sampleRate)
{
    if (ir.getNumChannels() < 1 || ir.getNumSamples() < 1)
        return false;

    {
        juce::MemoryBlock encoded;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::MemoryOutputStream (encoded, false), sampleRate,
                                 (unsigned int) ir.getNumChannels(), 24, {}, 0));

        if (writer != nullptr)
        {
            writer->writeFromAudioSampleBuffer (ir, 0, ir.getNumSamples());
            // Destroying the writer completes the WAV header and flushes the stream into the
            // block; hashing the bytes before that would cover an unfinished file.
            writer.reset();

            const auto hash = lumora::IRCache::hashEncodedBytes (encoded);
            const juce::ScopedLock lock (irStateLock);
            irSourceData = std::move (encoded);
            irSourceHash = hash;
            // The new source takes effect in this very call, so there is no earlier one left to go
            // back to.
            pendingRestore.reset();
        }
    }

    // Raised only on the message thread, and only if nobody else holds the suspension, so that the
    // lowerSuspension below never ends one that a caller raised.
    const bool raised = lumora::message_loop::isJuceMessageThread() && ! processingSuspended.load() && isProcessingPrepared()
                     && raiseSuspension();

    const auto params = snapshotIRModParams();
    auto edited = processIRWithModifications (ir, sampleRate, params, nullptr);

    irNumChannels.store (ir.getNumChannels());
    irSampleRate.store (sampleRate);

    cacheAndLoadProcessedIR (std::move (edited), sampleRate, params.hash, IRConvolutionLoadMode::Default);

    {
        const juce::ScopedLock lock (irStateLock);
        irName = customIRName;
    }

    if (raised)
        lowerSuspension();

    return true;
}

//==============================================================================
// Loads run by the request drain, the state loader and the preparation

bool LumoraConvolutionReverbNode::acceptEncodedIR (const juce::MemoryBlock& bytes)
{
    // Reads the header only. Channel count and rate are published on success and stay untouched on
    // refusal; finishIRLoad relies on this rate when the node has not been prepared yet.
    const auto inspection = sharedIngestor().inspectMemory (bytes, getIngestLimits());

    if (! inspection.ok)
        return false;

    irNumChannels.store (inspection.value.numChannels);
    irSampleRate.store (inspection.value.sampleRate);
    return true;
}

// Last step of both load paths. An rvalue is moved into the background request, while a const
// reference is copied, so the caller's block survives.
template <typename Bytes>
void LumoraConvolutionReverbNode::finishIRLoad (IRLoadGuard& guard, Bytes&& bytes, bool background,
                                                bool alreadySuspended, const juce::String& name)
{
    if (! background)
    {
        decodeAndLoadIRSync (bytes, alreadySuspended);
        // decodeAndLoadIRSync returns nothing, so its success is read back from the node.
        guard.committed = hasLoadedIR();
        return;
    }

    // Before the first preparation there is no target rate, so the response's own rate, set by
    // acceptEncodedIR, is used.
    const double target = getPreparedSampleRate() > 0.0 ? getPreparedSampleRate() : irSampleRate.load();
    postBackgroundRequest (std::forward<Bytes> (bytes), target, name);
    // Committed as soon as the request is posted: the guard must not wipe the new source while the
    // worker is still busy with it. A later failure is covered by the restore point.
    guard.committed = true;
}

void LumoraConvolutionReverbNode::loadIRFromFile (const juce::File& file, bool storeCopyInState)
{
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return;

    const bool alreadySuspended = processingSuspended.load();
    const bool async = detail::shouldUseAsyncIRProcessingOnCurrentThread (servesInteractiveRun());
    // From here on a failure clears the whole response; the path checks above only return.
    IRLoadGuard guard (*this);

    if (! sharedIngestor().inspect (file, getIngestLimits()).ok)
        return;

    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes) || bytes.isEmpty())
        return;

    if (! acceptEncodedIR (bytes))
        return;

    const auto identity = lumora::FileIdentity::of (file, true);
    const auto identityHash = identity.toHash();
    // A caller that already holds the suspension expects the response to be in place on return, so
    // its load stays synchronous even on the interactive message thread.
    const bool background = async && ! alreadySuspended;

    {
        const juce::ScopedLock lock (irStateLock);

        // The synchronous path needs no restore point: decodeAndLoadIRSync drops it on success,
        // and its guard resets everything on failure.
        if (background)
            keepRestorePoint();

        if (storeCopyInState)
            irSourceData = juce::MemoryBlock (bytes);

        irName = file.getFileNameWithoutExtension();
        m_irIdentity = identity;
        // A file's source hash comes from its identity and that of a memory load from its bytes,
        // so the same audio loaded both ways can end up under different cache keys.
        irSourceHash = identityHash;
    }

    finishIRLoad (guard, std::move (bytes), background, alreadySuspended, file.getFileNameWithoutExtension());
}

void LumoraConvolutionReverbNode::loadIRFromMemoryData (const juce::MemoryBlock& data, bool storeCopyInState)
{
    if (data.isEmpty())
        return;

    const bool alreadySuspended = processingSuspended.load();
    const bool async = detail::shouldUseAsyncIRProcessingOnCurrentThread (servesInteractiveRun());
    IRLoadGuard guard (*this);

    if (! acceptEncodedIR (data))
        return;

    const auto contentHash = lumora::IRCache::hashEncodedBytes (data);
    const bool background = async && ! alreadySuspended;
    juce::String name;

    {
        const juce::ScopedLock lock (irStateLock);

        if (background)
            keepRestorePoint();

        // prepareProcessing passes false, because its data is itself a copy of irSourceData.
        if (storeCopyInState)
            irSourceData = juce::MemoryBlock (data);

        irSourceHash = contentHash;
        // Copied under the lock, as finishIRLoad uses the name after the lock is released.
        name = irName;
    }

    finishIRLoad (guard, data, background, alreadySuspended, name);
}

void LumoraConvolutionReverbNode::decodeAndLoadIRSync (const juce::MemoryBlock& data, bool alreadySuspended)
{
    if (nodeBeingDestroyed.load())
        return;

    // The node's destruction is checked before this, so a node that is going away does not have
    // its state reset here.
    IRLoadGuard guard (*this);

    auto decoded = sharedIngestor().loadWholeFromMemory (data, getIngestLimits(), nullptr);

    if (! decoded.ok)
        return;

    const double rate = decoded.value.sampleRate;
    // Raised only after the decode, so audio keeps running during the slow part and pauses just
    // for the edit and the hand-over.
    const bool raised = ! alreadySuspended && raiseSuspension();

    const auto params = snapshotIRModParams();
    auto edited = processIRWithModifications (decoded.value.buffer, rate, params, nullptr);
    cacheAndLoadProcessedIR (std::move (edited), rate, params.hash, IRConvolutionLoadMode::Default);
    guard.committed = true;

    {
        const juce::ScopedLock lock (irStateLock);
        pendingRestore.reset();
    }

    if (raised)
        lowerSuspension();
}

void LumoraConvolutionReverbNode::postBackgroundRequest (juce::MemoryBlock bytes, double targetRate, const juce::String& name)
{
    // The edits are captured on the calling thread, so the request is complete in itself and the
    // worker need not ask the node for them.
    const auto params = snapshotIRModParams();
    // Set before the hand-over, so the flag is already up by the time the worker can see the
    // request.
    irProcessingInFlight.store (true);
    backgroundRequestCount.fetch_add (1);
    irProcessingThread->postRequest (std::move (bytes), targetRate, name, params);
}

void LumoraConvolutionReverbNode::requestBackgroundIRReprocess()
{
    juce::MemoryBlock copy;
    juce::String name;
    {
        const juce::ScopedLock lock (irStateLock);
        // Starts from the encoded source, not from the processed response, so successive edits
        // replace each other instead of piling up.
        copy = juce::MemoryBlock (irSourceData);
        name = irName;
    }

    if (copy.isEmpty())
        return;

    postBackgroundRequest (std::move (copy), getPreparedSampleRate(), name);
}

//==============================================================================
// Hand-over to the convolution

void LumoraConvolutionReverbNode::cacheAndLoadProcessedIR (juce::AudioBuffer<float>&& ir, double sampleRate,
                                                           std::uint64_t modificationHash, IRConvolutionLoadMode mode)
{
    // Has to come before the buffer is moved into the cache below, since it reads the same
    // samples.
    loadProcessedIRIntoConvolution (ir, sampleRate, mode);
    // fetch_add returns the old value, so the 1 gives this response its own number. Resetting and
    // clearing also advance the counter, which lets prepareProcessing recognise a result that has
    // been overtaken.
    const int generation = irGeneration.fetch_add (1) + 1;

    std::uint64_t sourceHash = 0;
    {
        const juce::ScopedLock lock (irStateLock);
        // Falls back to hashing the bytes when no hash was recorded, and to 0 when there is no
        // source at all.
        sourceHash = irSourceHash != 0 ? irSourceHash
                   : irSourceData.isEmpty() ? 0u
                                            : lumora::IRCache::hashEncodedBytes (irSourceData);
    }

    // Rounded to the nearest whole rate under the default rounding mode, ties to even: 44100.4 and
    // 44100.5 both give 44100, so tiny differences do not split cache entries.
    const auto roundedRate = (std::int64_t) (std::int32_t) std::nearbyint (sampleRate);
    const std::uint64_t key = modificationHash ^ sourceHash ^ (std::uint64_t) roundedRate;

    auto shared = std::make_shared<const juce::AudioBuffer<float>> (std::move (ir));
    auto entry = lumora::IRCache::instance().insert (key, std::move (shared), sampleRate, {});

    {
        const juce::ScopedLock lock (irStateLock);
        currentIREntry = entry;
        processedIR = entry != nullptr ? entry->buffer : nullptr;
        processedIRSampleRate = sampleRate;
        processedIRHash = modificationHash;
        processedIRGeneration = generation;
    }

    // Records the new response under the existing specification, so the next prepareProcessing
    // with the same rate, block size and channels can reuse it. In Default mode the specification
    // has just been cleared above.
    if (mode == IRConvolutionLoadMode::UpdatePreparedSpec && preparedSpecValid.load())
    {
        preparedWithIR = true;
        preparedIRHash = modificationHash;
        preparedIRGeneration = generation;
    }
}

void LumoraConvolutionReverbNode::loadProcessedIRIntoConvolution (const juce::AudioBuffer<float>& ir, double sampleRate,
                                                                  IRConvolutionLoadMode mode)
{
    // The audio thread only ever tries this lock, so holding it costs a block of reverb at worst
    // and does not stall the audio callback.
    const juce::ScopedLock lock (chainLock);

    if (mode == IRConvolutionLoadMode::Default)
        clearPreparedSpec();

    // The convolution takes ownership of its buffer, while the caller's samples may be the shared
    // cached response, hence the copy.
    juce::AudioBuffer<float> copy (ir);
    auto& convolution = processorChain.get<0>();
    // Trim::no matters for the edits: trimming would strip the pre-delay silence. Normalise::no
    // keeps the level as edited.
    convolution.loadImpulseResponse (std::move (copy), sampleRate, juce::dsp::Convolution::Stereo::yes,
                                     juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);

    m_hasValidIR.store (true);
    // The latency is read after the load and before the dry delay is updated, so that dry and wet
    // signals stay aligned.
    convolutionLatency.store (convolution.getLatency());
    updateDryDelayForLatency();
}

// Its callers hold chainLock. Without a mix control or without latency there is nothing to align,
// and the dry delay is set to zero.
void LumoraConvolutionReverbNode::updateDryDelayForLatency()
{
    const int latency = getLatencySamples();

    if (latency > 0 && hasMix())
    {
        dryDelay.prepare (juce::jmax (2, getProcessingChannelCount()), latency);
        dryDelay.setLatency (latency);
    }
    else
    {
        dryDelay.setLatency (0);
    }
}

// The next prepareProcessing then fails its sameSpec test and prepares the chain in full.
void LumoraConvolutionReverbNode::clearPreparedSpec() noexcept
{
    preparedSpecValid.store (false);
    preparedSpecSampleRate = 0.0;
    preparedSpecMaxBlockSize = 0;
    preparedSpecNumChannels = 0;
    preparedWithIR = false;
    preparedIRHash = 0;
    preparedIRGeneration = 0;
}

// The caller holds irStateLock. This covers the fields under that lock only; the valid flag, the
// generation and the prepared specification are left to the caller.
void LumoraConvolutionReverbNode::forgetIRWhileLocked()
{
    irSourceData.reset();
    currentIREntry.reset();
    processedIR.reset();
    processedIRGeneration = 0;
    processedIRSampleRate = 0.0;
    processedIRHash = 0;
    irName = noIRName;
    m_irIdentity = {};
    irSourceHash = 0;
    pendingRestore.reset();
}

void LumoraConvolutionReverbNode::resetIRCacheState()
{
    {
        const juce::ScopedLock lock (irStateLock);
        forgetIRWhileLocked();
    }

    m_hasValidIR.store (false);
    // Advancing the generation marks earlier processed responses as outdated for
    // prepareProcessing.
    irGeneration.fetch_add (1);
    clearPreparedSpec();
}

void LumoraConvolutionReverbNode::clearImpulseResponse()
{
    // The timer and the worker are stopped before the state is wiped, so that neither starts
    // bringing the old response back.
    debounceTimer->stopTimer();
    irProcessingThread->cancel();
    irProcessingInFlight.store (false);

    const bool raised = lumora::message_loop::isJuceMessageThread() && ! processingSuspended.load() && isProcessingPrepared()
                     && raiseSuspension();

    {
        const juce::ScopedLock lock (irStateLock);
        forgetIRWhileLocked();
    }

    m_hasValidIR.store (false);
    irSampleRate.store (44100.0);
    // Zeroed before updateDryDelayForLatency, which would otherwise work with the latency of the
    // response just removed.
    convolutionLatency.store (0);

    {
        const juce::ScopedLock lock (chainLock);
        updateDryDelayForLatency();
    }

    irGeneration.fetch_add (1);
    clearPreparedSpec();

    if (raised)
        lowerSuspension();

    notifyMetadataChanged();
}
} // namespace LumoraNodes
