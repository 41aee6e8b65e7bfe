/*
 * Runs an external plug-in inside the graph, with gains and a dry/wet mix around it. For each
 * block, processBuffer picks its target values, takes the delayed dry copy, applies the input gain
 * and hands a copy to the linked node; one of two closing paths then mixes and applies the output
 * gain. The link is shared between threads through atomics: linking publishes the generation
 * before the pointer, and unlinking invalidates the generation before clearing the pointer and
 * waiting. Buffers and ramps are set up in prepareProcessing, and until then blocks get gains
 * only.
 */
#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/dsp/DecibelConversion.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace
{
const juce::String inputGainId ("inputGain");
const juce::String outputGainId ("outputGain");
const juce::String pluginEnabledId ("pluginEnabled");
const juce::String sidechainEnabledId ("sidechainEnabled");
const juce::String mixId (LumoraNodes::ParameterIds::mix);

constexpr int minimumBufferFrames = 2048;
// Least length of the dry delay line. At 48000 Hz this holds four seconds of plug-in latency;
// takeDryCopy clamps a longer latency to the line.
constexpr int minimumDelayFrames = 192000;
// Sizes the pointer tables that crossfadeWithDry keeps on the stack, so mixing needs no
// allocation.
constexpr int maximumPointerChannels = 64;
constexpr double rampSeconds = 0.02;

// Tells the ids that createLayout registers as parameters from the rest. The mix is not among
// them: it lives in mixAmount and must not be sent to the base class as a parameter.
bool isLayoutId (const juce::String& id)
{
    return id == inputGainId || id == outputGainId || id == pluginEnabledId || id == sidechainEnabledId;
}

float toGain (float db) noexcept { return LumoraDSP::Decibels::dbToGain (db); }
float toDb (float gain) noexcept { return LumoraDSP::Decibels::levelToDb (gain); }

// Skips gains within 0.001 of unity, a difference of less than 0.01 dB, so a block at 0 dB keeps
// its samples bit for bit.
void multiply (const lumora::graph::AudioView& block, float gain) noexcept
{
    if (std::abs (gain - 1.0f) > 0.001f && block.getNumChannels() > 0 && block.getNumSamples() > 0)
        block.multiplyBy (gain);
}
} // namespace

ExternalPluginProcessingCore::ExternalPluginProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, createLayout())
{
    // The raw values are looked up once here so that processBuffer can read them without searching
    // by string. Without an adapter both pointers stay null, which processBuffer checks before
    // using them.
    if (auto* adapter = getParameterAdapter())
    {
        ownInputGain = adapter->valueTreeState.getRawParameterValue (inputGainId);
        ownOutputGain = adapter->valueTreeState.getRawParameterValue (outputGainId);
    }
}

ExternalPluginProcessingCore::~ExternalPluginProcessingCore()
{
    beginDestruction();
    // The plain pointer goes before the owning one, because the reset may destroy the node and
    // nothing may find its address after that.
    unifiedNode.store (nullptr);
    nodeKeepAlive.reset();
}

juce::AudioProcessorValueTreeState::ParameterLayout ExternalPluginProcessingCore::createLayout()
{
    // Decibels in steps of 0.1 with no skew. The default of 0 dB equals the linear 1.0 that
    // inputGainLinear and outputGainLinear start with.
    const juce::NormalisableRange<float> gainRange (-60.0f, 12.0f, 0.1f, 1.0f);
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID (inputGainId, 1), "Input Gain", gainRange, 0.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID (outputGainId, 1), "Output Gain", gainRange, 0.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID (pluginEnabledId, 1), "Plugin Enabled", true));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID (sidechainEnabledId, 1), "Sidechain Enabled", false));
    return layout;
}

//==============================================================================
lumora::IExternalPluginProcessingNode* ExternalPluginProcessingCore::currentNode() const noexcept
{
    // Both tests are needed: unlink raises the counter before it clears the pointer, so in between
    // the pointer is still set but the numbers differ, say generation 5 against counter 6, and the
    // result is already null.
    auto* node = unifiedNode.load();
    return node != nullptr && linkGeneration.load() == linkCounter.load() ? node : nullptr;
}

void ExternalPluginProcessingCore::unlink()
{
    // The cached pointers lead into values supplied by the node, so they are withdrawn along with
    // it. The flag drops first, which turns later blocks away from them.
    rawPointersValid.store (false);
    rawInputGain.store (nullptr);
    rawOutputGain.store (nullptr);
    rawMix.store (nullptr);

    linkCounter.fetch_add (1);
    unifiedNode.store (nullptr);

    // The block in flight may still use the old node: give it time to leave
    // before the caller lets the node go.
    const auto start = juce::Time::getMillisecondCounter();

    // Unsigned subtraction keeps the elapsed time right even when the millisecond counter wraps to
    // zero. Calling this from inside processBuffer would make the block wait for itself until the
    // limit.
    while (processingActive.load() && juce::Time::getMillisecondCounter() - start < 500)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void ExternalPluginProcessingCore::setUnifiedNode (lumora::IExternalPluginProcessingNode* node)
{
    // Unlinking first also covers a relink to another node: the old one is
    // out of every block before the new one is published.
    if (unifiedNode.load() != nullptr || node == nullptr)
        unlink();

    if (node == nullptr)
        return;

    cachedInputChannels.store (std::max (1, node->getNumInputChannels()));
    cachedOutputChannels.store (std::max (1, node->getNumOutputChannels()));

    // With the counter at 4, fetch_add returns 4 and leaves 5, and the generation becomes 5 too.
    // It is stored before the pointer so that a block that sees the new node also finds matching
    // numbers.
    linkGeneration.store (linkCounter.fetch_add (1) + 1);
    unifiedNode.store (node);

    // Has to follow the publication above, since it asks currentNode and would otherwise clear the
    // pointers.
    cacheParameterPointers();

    // A core that has not been prepared yet leaves this to prepareProcessing, which prepares
    // whichever node is linked by then.
    if (getPreparedSampleRate() > 0.0 && getPreparedBlockSize() >= 1)
        node->prepareForPlaybackWithSettings (getPreparedSampleRate(), getPreparedBlockSize());

    // Neutral starting values: a parameter the node doesn't offer leaves its 1.0 in place. The
    // stored copies are what processBuffer starts from when it has no cached pointers.
    float in = 1.0f, out = 1.0f, mix = 1.0f;

    if (getParametersFromUnifiedNode (in, out, mix))
    {
        inputGainLinear.store (in);
        outputGainLinear.store (out);
        mixAmount.store (mix);
    }
}

void ExternalPluginProcessingCore::onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node)
{
    // The cast shares ownership with the graph's pointer. A node of another kind gives null, and
    // the existing link then stays as it was.
    auto external = std::dynamic_pointer_cast<lumora::IExternalPluginProcessingNode> (node);

    if (external == nullptr)
        return;

    // The previous node stays owned until the relink has waited out its block.
    auto previous = std::move (nodeKeepAlive);
    nodeKeepAlive = external;
    setUnifiedNode (external.get());
    previous.reset();
}

void ExternalPluginProcessingCore::disconnectFromUnifiedNode()
{
    // Unlinking comes first because nodeKeepAlive may be the last owner, and releasing it could
    // destroy a node that a block is still using.
    unlink();
    nodeKeepAlive.reset();
}

void ExternalPluginProcessingCore::cacheParameterPointers()
{
    auto* node = currentNode();

    if (node == nullptr)
    {
        rawPointersValid.store (false);
        rawInputGain.store (nullptr);
        rawOutputGain.store (nullptr);
        rawMix.store (nullptr);
        return;
    }

    auto* in = node->getRawExternalPluginParameterValue (inputGainId);
    auto* out = node->getRawExternalPluginParameterValue (outputGainId);
    auto* mix = node->getRawExternalPluginParameterValue (mixId);
    rawInputGain.store (in);
    rawOutputGain.store (out);
    rawMix.store (mix);
    // Stored last, after the pointers it vouches for. If the node lacks even one of the three
    // values, the flag stays false and processBuffer takes its gains from the core's own
    // parameters.
    rawPointersValid.store (in != nullptr && out != nullptr && mix != nullptr);
}

// Gains are converted from decibels to linear, so 0 dB arrives as 1.0, while the mix is passed on
// unchanged. The link is checked again at the end: false means it changed during the reads, and
// the arguments may then be partly overwritten, so callers store them only on true.
bool ExternalPluginProcessingCore::getParametersFromUnifiedNode (float& inputGain, float& outputGain, float& mix) const
{
    auto* node = currentNode();

    if (node == nullptr)
        return false;

    if (auto* value = node->getRawExternalPluginParameterValue (inputGainId))
        inputGain = toGain (value->load());

    if (auto* value = node->getRawExternalPluginParameterValue (outputGainId))
        outputGain = toGain (value->load());

    if (auto* value = node->getRawExternalPluginParameterValue (mixId))
        mix = value->load();

    return currentNode() == node;
}

//==============================================================================
bool ExternalPluginProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    // With unchanged settings the buffers, delay line and ramps keep their contents, so the sound
    // isn't interrupted. Only a node that reports it isn't ready is prepared again.
    if (isPrepared() && sampleRate == getPreparedSampleRate() && blockSize == getPreparedBlockSize())
    {
        if (auto* node = unifiedNode.load(); node != nullptr && ! node->isReadyToProcess())
            node->prepareForPlaybackWithSettings (sampleRate, blockSize);

        return true;
    }

    // Room for four times the announced block size, but at least 2048 frames: a block size of 256
    // gives 2048 and one of 1024 gives 4096. Larger blocks fail the fitsBuffers test in
    // processBuffer.
    const int frames = std::max (minimumBufferFrames, 4 * std::max (1, blockSize));
    handoverBuffer.setSize (maximumChannels, frames, false, true, true);
    handoverBuffer.clear();
    dryCopyBuffer.setSize (maximumChannels, frames, false, true, true);
    dryCopyBuffer.clear();
    latencyDelayBuffer.setSize (maximumChannels, std::max (minimumDelayFrames, 4 * std::max (1, blockSize)), false, true, true);
    latencyDelayBuffer.clear();
    delayWritePosition = 0;
    delayLatency = 0;
    handoverMidi.clear();
    handoverMidi.ensureSize (2048);
    buffersReady.store (true);

    // The fallback keeps the ramp length meaningful when no rate is given: 0.02 s is 882 samples
    // at 44100 Hz and 960 at 48000 Hz.
    const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    mixRamp.reset (rate, rampSeconds);
    inputGainRamp.reset (rate, rampSeconds);
    outputGainRamp.reset (rate, rampSeconds);
    mixRamp.setCurrentAndTargetValue (mixAmount.load());
    inputGainRamp.setCurrentAndTargetValue (inputGainLinear.load());
    outputGainRamp.setCurrentAndTargetValue (outputGainLinear.load());

    cacheParameterPointers();
    float in = 1.0f, out = 1.0f, mix = 1.0f;

    if (getParametersFromUnifiedNode (in, out, mix))
    {
        inputGainLinear.store (in);
        outputGainLinear.store (out);
        mixAmount.store (mix);
    }

    // From here on a repeated call with the same settings takes the early return above, and a
    // newly linked node is prepared directly by setUnifiedNode.
    markPrepared (sampleRate, blockSize);

    if (auto* node = unifiedNode.load())
        node->prepareForPlaybackWithSettings (sampleRate, blockSize);

    return true;
}

//==============================================================================
void ExternalPluginProcessingCore::takeDryCopy (const lumora::graph::AudioView& block, float inputGain, int latency) noexcept
{
    const int C = (int) block.getNumChannels();
    const int N = (int) block.getNumSamples();
    // D is the part of the line in use, a ring of exactly as many samples as the delay.
    const int D = std::min (latency, latencyDelayBuffer.getNumSamples());

    if (latency != delayLatency)
    {
        // A new latency starts the line empty: the dry share is silent until
        // the line has refilled, rather than misaligned with the wet share.
        delayWritePosition = 0;

        if (D >= 1)
            for (int ch = 0; ch < C; ++ch)
                juce::FloatVectorOperations::clear (latencyDelayBuffer.getWritePointer (ch), D);

        // Keeps the latency as reported, not the clamped D. Storing D would make an overlong
        // latency look new on each block and restart the line every time.
        delayLatency = latency;
    }

    for (int ch = 0; ch < C; ++ch)
    {
        const float* input = block.getChannelPointer ((size_t) ch);
        float* dry = dryCopyBuffer.getWritePointer (ch);

        // Without latency the dry share is simply the gained input, and the delay line isn't
        // touched.
        if (D < 1)
        {
            juce::FloatVectorOperations::multiply (dry, input, inputGain, N);
            continue;
        }

        float* line = latencyDelayBuffer.getWritePointer (ch);
        int p = delayWritePosition;

        for (int i = 0; i < N; ++i)
        {
            // Reading before writing gives the delay: the slot holds what was written D samples
            // ago. With D = 3, sample 0 goes into slot 0 and comes out at sample 3, when p has
            // wrapped back to 0.
            dry[i] = line[p];
            // The gain is applied on the way in, so a delayed sample carries the input gain of its
            // own block, just as the plug-in's input did.
            line[p] = inputGain * input[i];

            if (++p == D)
                p = 0;
        }
    }

    // Moves on once, after the loop, because each channel starts from the same position. At
    // position 40 with D = 100 and N = 512 the next block starts at 552 % 100 = 52, where p ended.
    if (D >= 1)
        delayWritePosition = (int) ((delayWritePosition + (int64_t) N) % D);
}

void ExternalPluginProcessingCore::crossfadeWithDry (const lumora::graph::AudioView& block, float mix) noexcept
{
    const int C = std::min ((int) block.getNumChannels(), maximumPointerChannels);
    const float* dry[maximumPointerChannels];
    float* wet[maximumPointerChannels];

    for (int ch = 0; ch < C; ++ch)
    {
        dry[ch] = dryCopyBuffer.getReadPointer (ch);
        wet[ch] = block.getChannelPointer ((size_t) ch);
    }

    LumoraMix::applySmoothLinearCrossfade (dry, wet, C, (int) block.getNumSamples(), mixRamp, mix);
}

void ExternalPluginProcessingCore::processNoPluginPath (const lumora::graph::AudioView& block, float outputGain, float mix,
                                                        bool useDryPath) noexcept
{
    const int C = (int) block.getNumChannels();
    const int N = (int) block.getNumSamples();

    // Without the plug-in both shares are the dry copy: the gained input
    // delayed by the latency the core reports. Crossfading the delayed copy
    // with the undelayed block would comb for this block.
    if (useDryPath)
        for (int ch = 0; ch < C; ++ch)
            juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch), dryCopyBuffer.getReadPointer (ch), N);

    // Nothing is crossfaded here, but the mix ramp still has to follow the block's time, or the
    // next successful block would resume from an outdated mix.
    LumoraMix::skipSmoother (mixRamp, mix, N);

    multiply (block, outputGain);
}

void ExternalPluginProcessingCore::processPluginSuccessPath (const lumora::graph::AudioView& block, float outputGain, float mix,
                                                             bool useDryPath) noexcept
{
    const int C = (int) block.getNumChannels();
    const int N = (int) block.getNumSamples();

    // The mix decides the case: 0.5 with a dry copy crossfades, 0 replaces the block with the
    // delayed dry copy, and 1 leaves the plug-in's output as it is.
    if (useDryPath && mix > 0.001f)
    {
        crossfadeWithDry (block, mix);
    }
    else if (mix < 0.001f)
    {
        LumoraMix::skipSmoother (mixRamp, 0.0f, N);

        for (int ch = 0; ch < C; ++ch)
        {
            float* out = block.getChannelPointer ((size_t) ch);

            if (useDryPath)
                juce::FloatVectorOperations::copy (out, dryCopyBuffer.getReadPointer (ch), N);
            else
                juce::FloatVectorOperations::clear (out, N);
        }
    }
    else
    {
        LumoraMix::skipSmoother (mixRamp, mix, N);
    }

    multiply (block, outputGain);
}

void ExternalPluginProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Raised before the link is read and lowered by the destructor on every return path. unlink
    // waits on this flag, so an early return can't leave it set.
    struct ActiveFlag
    {
        std::atomic<bool>& flag;
        explicit ActiveFlag (std::atomic<bool>& f) : flag (f) { flag.store (true); }
        ~ActiveFlag() { flag.store (false); }
    } active { processingActive };

    // Comes first so that NaN or infinite input samples reach neither the delay line nor the
    // plug-in. It also applies to blocks that are bypassed or unlinked.
    LumoraDSP::Samples::zeroNonFinite (block);

    const int C = (int) block.getNumChannels();
    const int N = (int) block.getNumSamples();

    // Targets: the node's live values while its pointers are cached, else the
    // core's own parameters.
    float inputTarget = inputGainLinear.load();
    float outputTarget = outputGainLinear.load();
    float mix = mixAmount.load();

    if (rawPointersValid.load())
    {
        // Relaxed loads are enough, as each value stands alone and orders no other data.
        if (auto* value = rawInputGain.load())  inputTarget = toGain (value->load (std::memory_order_relaxed));
        if (auto* value = rawOutputGain.load()) outputTarget = toGain (value->load (std::memory_order_relaxed));
        if (auto* value = rawMix.load())        mix = value->load (std::memory_order_relaxed);
    }
    else if (ownInputGain != nullptr && ownOutputGain != nullptr && unifiedNode.load() != nullptr)
    {
        // Linked but without cached pointers, only the gains come from the core's parameters. The
        // mix has no such parameter and stays at mixAmount.
        inputTarget = toGain (ownInputGain->load (std::memory_order_relaxed));
        outputTarget = toGain (ownOutputGain->load (std::memory_order_relaxed));
    }

    // Must precede the clamp: comparisons with NaN are false, so jlimit would let it through.
    if (! std::isfinite (mix))
        mix = 1.0f;

    mix = juce::jlimit (0.0f, 1.0f, mix);

    LumoraMix::setSmootherTarget (inputGainRamp, inputTarget);
    LumoraMix::setSmootherTarget (outputGainRamp, outputTarget);

    auto* node = unifiedNode.load();

    if (node == nullptr || isBypassed())
    {
        // The ramps keep moving while the block passes by, so the values have settled when
        // processing resumes instead of gliding from old ones.
        LumoraMix::skipSmoother (mixRamp, mix, N);
        inputGainRamp.skip (N);
        outputGainRamp.skip (N);
        return;
    }

    // The whole block gets one gain, the ramp's value after N samples. Gliding from 1.0 to 0.5
    // over 960 samples with blocks of 480, the first block is multiplied by 0.75 and the second by
    // 0.5.
    const float g = inputGainRamp.skip (N);
    const bool fitsBuffers = buffersReady.load() && C <= maximumChannels && C <= handoverBuffer.getNumChannels()
                          && N <= handoverBuffer.getNumSamples() && N <= dryCopyBuffer.getNumSamples();

    bool dryTaken = false;

    // At a mix of 0.999 or more the block counts as fully wet, and the work of the dry copy is
    // saved.
    if (mix < 0.999f && fitsBuffers)
    {
        const auto* current = currentNode();
        takeDryCopy (block, g, current != nullptr ? std::max (0, current->getLatencySamples()) : 0);
        dryTaken = true;
    }

    // Has to come after takeDryCopy, which reads the ungained block and applies g itself; in the
    // other order the dry share would get the input gain twice.
    multiply (block, g);

    const float G = outputGainRamp.skip (N);
    const bool useDryPath = mix < 0.999f && dryTaken;

    // No dry copy was taken in this case, so useDryPath is false and the block gets its two gains
    // without any delay.
    if (! fitsBuffers)
    {
        processNoPluginPath (block, G, mix, useDryPath);
        return;
    }

    // The plug-in works on a copy, so if it fails halfway the block still holds the gained input
    // for processNoPluginPath.
    for (int ch = 0; ch < C; ++ch)
        juce::FloatVectorOperations::copy (handoverBuffer.getWritePointer (ch), block.getChannelPointer ((size_t) ch), N);

    // Events left in the buffer by the previous hand-over must not reach the plug-in a second
    // time.
    handoverMidi.clear();

    // Read again because the link may have changed since the bypass check above.
    auto* linked = unifiedNode.load();

    if (linked == nullptr || linkGeneration.load() != linkCounter.load())
    {
        // A stale link is cleared, but never one made after it was read.
        if (linked != nullptr)
            unifiedNode.compare_exchange_strong (linked, nullptr);

        processNoPluginPath (block, G, mix, useDryPath);
        return;
    }

    // A view of the first C channels and N frames of handoverBuffer, which is usually larger than
    // the block. It refers to existing memory and allocates no samples.
    juce::AudioBuffer<float> handover (handoverBuffer.getArrayOfWritePointers(), C, N);

    if (linked->processAudioBuffer (handover, handoverMidi))
    {
        for (int ch = 0; ch < C; ++ch)
            juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch), handoverBuffer.getReadPointer (ch), N);

        processPluginSuccessPath (block, G, mix, useDryPath);
        return;
    }

    // A plug-in that fails under a current link stays linked and is tried again with the next
    // block; only a link that went stale during the call is cleared.
    if (linkGeneration.load() != linkCounter.load())
        unifiedNode.compare_exchange_strong (linked, nullptr);

    processNoPluginPath (block, G, mix, useDryPath);
}

//==============================================================================
void ExternalPluginProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A gain is kept twice, in decibels as a parameter and below as a linear value for the audio
    // path. The two switches reach only the base class, the mix only mixAmount, and other ids have
    // no effect.
    if (isLayoutId (parameterId))
        LumoraProcessingCore::setParameterImpl (parameterId, value);

    if (parameterId == inputGainId)
        inputGainLinear.store (toGain (value));
    else if (parameterId == outputGainId)
        outputGainLinear.store (toGain (value));
    else if (parameterId == mixId)
        mixAmount.store (value);
}

float ExternalPluginProcessingCore::getParameter (const juce::String& parameterId) const
{
    // Gains are returned in decibels, as setParameterImpl takes them. Without an adapter there is
    // no parameter to ask, and the answer is 0.
    if (isLayoutId (parameterId))
        return getParameterAdapter() != nullptr ? LumoraProcessingCore::getParameter (parameterId) : 0.0f;

    if (parameterId == mixId)
        return mixAmount.load();

    return 0.0f;
}

int ExternalPluginProcessingCore::getNumInputChannels() const
{
    // Refreshes the cache while linked, so after unlinking the last known count is still reported.
    // The count is never below 1; getNumOutputChannels works the same way.
    if (auto* node = currentNode())
        cachedInputChannels.store (std::max (1, node->getNumInputChannels()));

    return cachedInputChannels.load();
}

int ExternalPluginProcessingCore::getNumOutputChannels() const
{
    if (auto* node = currentNode())
        cachedOutputChannels.store (std::max (1, node->getNumOutputChannels()));

    return cachedOutputChannels.load();
}

int ExternalPluginProcessingCore::getLatencySamples() const
{
    // The same value sets the dry delay in processBuffer, which keeps the dry share aligned with
    // what is reported here. Unlinked, the block isn't delayed and the latency is 0.
    auto* node = currentNode();
    return node != nullptr ? std::max (0, node->getLatencySamples()) : 0;
}

uint32_t ExternalPluginProcessingCore::getSidechainNodeId() const
{
    auto* node = currentNode();
    return node != nullptr ? node->getSidechainNodeId() : 0u;
}

bool ExternalPluginProcessingCore::isBypassed() const
{
    // Either the core's own bypass or the node's is enough.
    if (LumoraProcessingCore::isBypassed())
        return true;

    auto* node = unifiedNode.load();
    return node != nullptr && node->isBypassed();
}

//==============================================================================
juce::ValueTree ExternalPluginProcessingCore::saveState() const
{
    // The node's state takes precedence. The core's own tree is written only when there is no
    // current node or the node returns an invalid tree.
    if (auto* node = currentNode())
    {
        auto tree = node->saveState();

        if (tree.isValid())
            return tree;
    }

    const bool haveAdapter = getParameterAdapter() != nullptr;
    juce::ValueTree tree ("ExternalPluginCore");
    tree.setProperty ("nodeId", (int) getNodeId(), nullptr);
    // Saved in decibels either way, because loadState converts with toGain: a linear 1.0 is
    // written as 0.
    tree.setProperty (inputGainId, haveAdapter ? (double) getParameter (inputGainId) : (double) toDb (inputGainLinear.load()), nullptr);
    tree.setProperty (outputGainId, haveAdapter ? (double) getParameter (outputGainId) : (double) toDb (outputGainLinear.load()), nullptr);
    tree.setProperty (mixId, (double) mixAmount.load(), nullptr);
    return tree;
}

bool ExternalPluginProcessingCore::loadState (const juce::ValueTree& state)
{
    if (auto* node = currentNode())
    {
        if (node->loadState (state))
            return true;

        // A refusal by a node that is still linked is final. If the link changed during the call,
        // the state is applied to the core itself instead.
        if (currentNode() == node)
            return false;
    }

    if (getParameterAdapter() != nullptr)
    {
        if (state.hasProperty (inputGainId))
            LumoraProcessingCore::setParameterImpl (inputGainId, (float) (double) state[inputGainId]);

        if (state.hasProperty (outputGainId))
            LumoraProcessingCore::setParameterImpl (outputGainId, (float) (double) state[outputGainId]);
    }

    // The linear copies are set as well, since the parameter calls above go straight to the base
    // class and bypass the conversion in this class's setParameterImpl. A property missing from
    // the state leaves its value unchanged.
    if (state.hasProperty (inputGainId))
        inputGainLinear.store (toGain ((float) (double) state[inputGainId]));

    if (state.hasProperty (outputGainId))
        outputGainLinear.store (toGain ((float) (double) state[outputGainId]));

    if (state.hasProperty (mixId))
        mixAmount.store ((float) (double) state[mixId]);

    loadParameterState (state);
    return true;
}
