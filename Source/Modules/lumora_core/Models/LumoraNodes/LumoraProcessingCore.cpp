/*
 * Holds a node's parameters, bypass flag and saved state, and keeps audio calls apart from changes
 * to the core. A call enters through ScopedProcessAdmission, which counts it in
 * activeProcessCount; PrepareScope and beginDestruction raise preparing and wait for that count to
 * reach zero. The wiring methods rebuild the pair lists under such a scope.
 * syncFromSourceParameters reads those lists without a lock, so it has to run inside an admission.
 * wireSourceParameters also drops the mapped pairs, so it comes before wireMappedSourceParameters
 * when both are used.
 */
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
constexpr auto maximumWaitForCallsInside = std::chrono::milliseconds (500); // reported beyond this
constexpr auto pollIntervalWhileWaiting = std::chrono::microseconds (100);

// Saving and loading both build the tree type here, so they agree: "PitchShift" gives
// "PitchShiftCore".
juce::Identifier stateTypeFor (const juce::String& coreType)
{
    return juce::Identifier (coreType + "Core");
}
} // namespace

//==============================================================================
LumoraProcessingCore::PrepareScope::PrepareScope (LumoraProcessingCore& coreToGuard) : core (coreToGuard)
{
    // The mutex comes first, so a second thread that wants to prepare blocks here until the first
    // scope ends. It is recursive, so the same thread may open a scope inside another.
    core.prepareMutex.lock();
    core.raisePreparingAndWait();
}

LumoraProcessingCore::PrepareScope::~PrepareScope()
{
    // fetch_sub returns the depth before the subtraction, so 1 marks the outermost scope. With two
    // nested scopes the inner one reads 2 and leaves the flag up, and audio calls stay out until
    // the outer one ends.
    if (core.prepareDepth.fetch_sub (1, std::memory_order_acq_rel) == 1)
        core.preparing.store (false, std::memory_order_release);

    core.prepareMutex.unlock();
}

LumoraProcessingCore::ScopedProcessAdmission::ScopedProcessAdmission (LumoraProcessingCore& coreToEnter) noexcept
    : core (coreToEnter)
{
    // A call that arrives during a preparation leaves without touching the count, so it does not
    // prolong the wait in raisePreparingAndWait.
    if (core.preparing.load (std::memory_order_acquire))
        return;

    // The count has to go up before the flag is read again. In the reverse order a preparation
    // could start between the two steps, read a count of zero and go on while this call enters.
    core.activeProcessCount.fetch_add (1, std::memory_order_seq_cst);
    counted = true;
    // If the flag went up after the first test, the call is refused but stays counted until the
    // destructor takes it back. That is why counted and admitted are separate.
    admitted = ! core.preparing.load (std::memory_order_seq_cst);
}

LumoraProcessingCore::ScopedProcessAdmission::~ScopedProcessAdmission() noexcept
{
    // The release order makes the call's writes visible to the preparing thread once it reads the
    // lowered count.
    if (counted)
        core.activeProcessCount.fetch_sub (1, std::memory_order_release);
}

//==============================================================================
LumoraProcessingCore::LumoraProcessingCore (uint32_t id, juce::AudioProcessorValueTreeState::ParameterLayout layout)
    : nodeId (id),
      dummyProcessor (std::make_unique<LumoraNodes::DummyProcessor>())
{
    // The adapter is built on the dummy processor, which therefore has to exist first. The
    // destructor takes them down in the opposite order.
    parameterAdapter = std::make_unique<LumoraNodes::LumoraParameterAdapter> (*dummyProcessor, std::move (layout), nullptr, true);
}

LumoraProcessingCore::~LumoraProcessingCore()
{
    // Returns at once when a derived destructor has already run it, because the depth is then no
    // longer zero.
    beginDestruction();

    sourceWiringActive.store (false, std::memory_order_release);
    directSourcePairs.clear();
    directSourcePairs.shrink_to_fit();
    mappedSourcePairs.clear();
    mappedSourcePairs.shrink_to_fit();

    releaseParameterAdapter();
    dummyProcessor.reset();
}

// Destroys the adapter on the message thread or while holding its lock. With no message manager
// there is no such thread to respect, so it is destroyed directly.
void LumoraProcessingCore::releaseParameterAdapter()
{
    if (parameterAdapter == nullptr)
        return;

    auto* manager = juce::MessageManager::getInstanceWithoutCreating();

    if (manager == nullptr || manager->isThisTheMessageThread())
    {
        parameterAdapter.reset();
        return;
    }

    // The wait for the lock is interruptible and can end without it, so the result has to be
    // tested before the adapter is destroyed.
    lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::Interruptible);

    if (lock.lockWasGained() || manager->isThisTheMessageThread())
    {
        parameterAdapter.reset();
        return;
    }

    // The adapter's JUCE objects must not be destroyed off the message thread
    // without its lock; leaving them allocated is the lesser harm.
    lumora_logCurrentAssertion (__FILE__, __LINE__);
    [[maybe_unused]] auto* leaked = parameterAdapter.release();
}

void LumoraProcessingCore::raisePreparingAndWait() noexcept
{
    // A previous depth other than 0 means an outer entry has already raised the flag and does the
    // waiting.
    if (prepareDepth.fetch_add (1, std::memory_order_acq_rel) != 0)
        return;

    // Sequentially consistent on both sides: the admission raises the count and
    // then reads `preparing`, this side raises `preparing` and then reads the
    // count, so at least one of the two sees the other.
    preparing.store (true, std::memory_order_seq_cst);

    const auto start = std::chrono::steady_clock::now();
    bool reported = false;

    // Buffers, nodes and wiring are about to change under the scope: never go on
    // while a call is still inside. A call that outlasts the usual wait is
    // reported once and then waited for all the same.
    while (activeProcessCount.load (std::memory_order_seq_cst) != 0)
    {
        if (! reported && std::chrono::steady_clock::now() - start >= maximumWaitForCallsInside)
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            reported = true;
        }

        std::this_thread::sleep_for (pollIntervalWhileWaiting);
    }
}

// Nothing lowers the depth raised here, so preparing stays set even if a PrepareScope ends later.
// Derived destructors call it first because their own members are gone by the time the base
// destructor runs, and a call still inside could be using them.
void LumoraProcessingCore::beginDestruction() noexcept
{
    raisePreparingAndWait();
}

// The rate and block size are plain fields written before the release store, so a thread that sees
// isPrepared() return true also sees these values.
void LumoraProcessingCore::markPrepared (double sampleRate, int blockSize) noexcept
{
    preparedSampleRate = sampleRate;
    preparedBlockSize = blockSize;
    prepared.store (true, std::memory_order_release);
}

// The caller has to keep the returned scope in a variable; the guard ends as soon as the object is
// destroyed.
LumoraProcessingCore::PrepareScope LumoraProcessingCore::enterPrepareScope()
{
    return PrepareScope (*this);
}

//==============================================================================
bool LumoraProcessingCore::prepareProcessing (double sampleRate, int blockSize, int)
{
    return prepareProcessing (sampleRate, blockSize);
}

void LumoraProcessingCore::setInputConnections (const std::vector<uint32_t>& nodeIds) { inputConnections = nodeIds; }
void LumoraProcessingCore::setResolvedInputChannelCount (int) {}
bool LumoraProcessingCore::isChannelTransformCore() const { return false; }

void LumoraProcessingCore::processChannelTransform (const lumora::graph::ConstAudioView& input,
                                                    const lumora::graph::AudioView& output)
{
    // With 2 channels of 256 frames in and 4 channels of 512 out, channels 0 and 1 get 256 copied
    // frames and 256 zeros, and channels 2 and 3 get 512 zeros.
    const auto commonChannels = std::min (input.getNumChannels(), output.getNumChannels());
    const auto commonFrames = std::min (input.getNumSamples(), output.getNumSamples());
    const auto outputFrames = output.getNumSamples();

    if (outputFrames == 0)
        return;

    for (size_t ch = 0; ch < commonChannels; ++ch)
    {
        auto* dest = output.getChannelPointer (ch);

        if (commonFrames > 0)
            juce::FloatVectorOperations::copy (dest, input.getChannelPointer (ch), (int) commonFrames);

        if (commonFrames < outputFrames)
            juce::FloatVectorOperations::clear (dest + commonFrames, (int) (outputFrames - commonFrames));
    }

    for (size_t ch = commonChannels; ch < output.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (output.getChannelPointer (ch), (int) outputFrames);
}

void LumoraProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (parameterId, value);
}

float LumoraProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterAdapter != nullptr)
        return parameterAdapter->getParameterValue (parameterId);

    return LumoraNodes::LumoraParameterAdapter::unknownParameterValue;
}

void LumoraProcessingCore::beginParameterChangeGesture (const juce::String&) {}
void LumoraProcessingCore::endParameterChangeGesture (const juce::String&) {}
int LumoraProcessingCore::getLatencySamples() const { return 0; }
uint32_t LumoraProcessingCore::getSidechainNodeId() const { return 0; }
bool LumoraProcessingCore::isBypassed() const { return bypassed.load (std::memory_order_acquire); }
void LumoraProcessingCore::setBypassed (bool shouldBeBypassed) { bypassed.store (shouldBeBypassed, std::memory_order_release); }
juce::String LumoraProcessingCore::getDescription() const { return getCoreType() + " Core"; }
// A count of -1, meaning as many as the input, is not zero, so such a core is neither a source nor
// a sink.
bool LumoraProcessingCore::isSourceCore() const { return getNumInputChannels() == 0; }
bool LumoraProcessingCore::isSinkCore() const { return getNumOutputChannels() == 0; }
bool LumoraProcessingCore::isVisualizationCore() const { return false; }
bool LumoraProcessingCore::isRoutingCore() const { return false; }
int LumoraProcessingCore::getMinimumOutputChannels() const { return 0; }
bool LumoraProcessingCore::supportsMultiOutputFanOut() const { return false; }
void LumoraProcessingCore::onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode>) {}
void LumoraProcessingCore::propagateResolvedInputsToUnifiedNode (const std::vector<lumora::graph::Node*>&, uint64_t) {}
void LumoraProcessingCore::disconnectFromUnifiedNode() {}
void LumoraProcessingCore::saveAdditionalState (juce::ValueTree&) const {}
void LumoraProcessingCore::loadAdditionalState (const juce::ValueTree&) {}

//==============================================================================
juce::ValueTree LumoraProcessingCore::saveParameterState() const
{
    juce::ValueTree tree (stateTypeFor (getCoreType()));
    tree.setProperty ("nodeId", (int) nodeId, nullptr);

    if (parameterAdapter != nullptr)
    {
        for (auto* parameter : dummyProcessor->getParameters())
        {
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            {
                const auto id = ranged->getParameterID();

                // The raw value is in the parameter's own units, not 0..1, and loadParameterState
                // hands it back to the adapter in the same form.
                if (auto* raw = parameterAdapter->valueTreeState.getRawParameterValue (id))
                    tree.setProperty (id, (double) raw->load(), nullptr);
            }
        }
    }

    saveAdditionalState (tree);
    return tree;
}

juce::ValueTree LumoraProcessingCore::saveState() const
{
    auto tree = saveParameterState();
    tree.setProperty ("bypassed", isBypassed(), nullptr);
    return tree;
}

// Checks that the tree is valid but not its type, which loadState does. Parameters the tree does
// not name keep their current values.
bool LumoraProcessingCore::loadParameterState (const juce::ValueTree& state)
{
    if (! state.isValid())
        return false;

    if (parameterAdapter != nullptr)
    {
        for (auto* parameter : dummyProcessor->getParameters())
        {
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            {
                const auto id = ranged->getParameterID();

                if (state.hasProperty (id))
                    parameterAdapter->setParameterValue (id, (float) (double) state.getProperty (id));
            }
        }
    }

    loadAdditionalState (state);
    return true;
}

bool LumoraProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! state.isValid() || ! state.hasType (stateTypeFor (getCoreType())))
        return false;

    loadParameterState (state);

    // A tree without this property, such as one from saveParameterState, leaves the bypass flag as
    // it is.
    if (state.hasProperty ("bypassed"))
        setBypassed ((bool) state.getProperty ("bypassed"));

    return true;
}

//==============================================================================
void LumoraProcessingCore::syncFromSourceParameters() noexcept
{
    // The acquire load pairs with the release store at the end of the wiring methods, so a raised
    // flag means the pair lists are complete.
    if (! sourceWiringActive.load (std::memory_order_acquire))
        return;

    for (const auto& pair : directSourcePairs)
    {
        if (pair.source == nullptr || pair.own == nullptr)
            continue;

        const auto value = pair.source->load (std::memory_order_relaxed);
        pair.own->store (value, std::memory_order_relaxed);

        // setValue takes a 0..1 value and does not notify the host, so the raw value and the
        // parameter object are each written here.
        if (pair.ownParameter != nullptr)
            pair.ownParameter->setValue (pair.ownParameter->convertTo0to1 (value));
    }

    // Mapped pairs run after the direct ones, so where both target the same parameter the mapped
    // value stays.
    for (const auto& pair : mappedSourcePairs)
    {
        if (pair.source == nullptr || pair.own == nullptr)
            continue;

        // A source of 0.5 with scale 2 and offset 1 gives 2; clamped to a range of 0..1 it becomes
        // 1.
        auto value = std::fma (pair.source->load (std::memory_order_relaxed), pair.scale, pair.offset);

        if (pair.clampToTargetRange && pair.ownParameter != nullptr && ! std::isnan (value))
        {
            // The range ends are put in order first because jlimit needs the lower limit before
            // the upper one.
            const auto& range = pair.ownParameter->getNormalisableRange();
            value = juce::jlimit (std::min (range.start, range.end), std::max (range.start, range.end), value);
        }

        pair.own->store (value, std::memory_order_relaxed);

        if (pair.ownParameter != nullptr)
            pair.ownParameter->setValue (pair.ownParameter->convertTo0to1 (value));
    }
}

void LumoraProcessingCore::wireSourceParameters (juce::AudioProcessorValueTreeState* source)
{
    auto scope = enterPrepareScope();

    // Lowered before the lists are cleared and raised again only if a pair was bound, so a null
    // source or no shared id leaves the wiring inactive.
    sourceWiringActive.store (false, std::memory_order_release);
    directSourcePairs.clear();
    mappedSourcePairs.clear();

    if (source == nullptr || parameterAdapter == nullptr)
        return;

    for (auto* parameter : dummyProcessor->getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

        if (ranged == nullptr)
            continue;

        const auto id = ranged->getParameterID();
        auto* sourceValue = source->getParameter (id) != nullptr ? source->getRawParameterValue (id) : nullptr;
        // These pointers are kept and read on later blocks without a lookup, so the source tree
        // has to outlive the wiring or be unwired first with a null source.
        auto* ownValue = parameterAdapter->valueTreeState.getRawParameterValue (id);

        if (sourceValue != nullptr && ownValue != nullptr)
            directSourcePairs.push_back ({ sourceValue, ownValue, ranged });
    }

    if (! directSourcePairs.empty())
        sourceWiringActive.store (true, std::memory_order_release);
}

void LumoraProcessingCore::wireMappedSourceParameters (juce::AudioProcessorValueTreeState* source,
                                                       const std::vector<SourceParameterMapping>& mappings)
{
    auto scope = enterPrepareScope();

    sourceWiringActive.store (false, std::memory_order_release);
    // The direct pairs are kept, which lets mapped bindings be added to those made by
    // wireSourceParameters.
    mappedSourcePairs.clear();

    if (source == nullptr || parameterAdapter == nullptr)
        return;

    {
        auto& own = parameterAdapter->valueTreeState;

        for (const auto& mapping : mappings)
        {
            auto* sourceValue = source->getRawParameterValue (mapping.sourceParameterId);
            auto* ownValue = own.getRawParameterValue (mapping.targetParameterId);
            auto* ownParameter = own.getParameter (mapping.targetParameterId);

            // A mapping with an unknown id on either side is skipped and the others still apply.
            if (sourceValue != nullptr && ownValue != nullptr && ownParameter != nullptr)
                mappedSourcePairs.push_back ({ sourceValue, ownValue, ownParameter,
                                               mapping.scale, mapping.offset, mapping.clampToTargetRange });
        }
    }

    if (! directSourcePairs.empty() || ! mappedSourcePairs.empty())
        sourceWiringActive.store (true, std::memory_order_release);
}
