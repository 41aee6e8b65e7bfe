#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/utils/MessageLoopGate.h"

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace LumoraNodes
{
/** The parameter state of one audio node or one processing core.

    Wraps a juce::AudioProcessorValueTreeState built over a processor (usually a
    DummyProcessor), listens to every parameter of that processor and forwards
    each change to one replaceable callback. Values cross this interface in the
    parameters' own units: decibels, hertz and so on for float parameters, the
    index for choice parameters, 0 or 1 for booleans, the integer for integer
    parameters.

    Every read and write is validated: a bad value is replaced by a defined
    substitute and reported as a warning limited to one per key and minute,
    written only on the message thread (or on any thread while no message
    manager exists). Nothing is refused and nothing throws.

    Threads: construction, state load and the defaults pass may run on any
    thread; they put themselves on the message thread (or the headless message
    thread that stands in for it) where JUCE state is touched. A read of a valid
    value allocates nothing and takes no mutex, so processing code may read
    parameters every block. Writes call the parameter's listeners synchronously
    on the writing thread, and those take JUCE's own locks.

    Parameter tracing (TRACE lines, category "LumoraParameterAdapter") is on while
    the debug level is above 2 or one of "LUMORA_PARAMETER_TRACE",
    "LUMORA_TRACE_LOGS", "LUMORA_VERBOSE_LOGS" is on; tested afresh at every line. */
class LumoraParameterAdapter : public juce::AudioProcessorValueTreeState::Listener
{
public:
    /** The string's own 64-bit hash (juce::String::hashCode64). */
    struct JuceStringHasher
    {
        size_t operator() (const juce::String& text) const noexcept { return (size_t) text.hashCode64(); }
    };

    using StringSet = std::unordered_set<juce::String, JuceStringHasher, std::equal_to<juce::String>>;
    using ParameterChangedCallback = std::function<void (const juce::String& parameterID, float newValue)>;

    /** Result of a read of an id that no parameter has: the lowest finite float. */
    static constexpr float unknownParameterValue = std::numeric_limits<float>::lowest();

    /** Builds the value tree state (type "Parameters") over the processor, which
        receives and owns the parameters of the layout and must outlive the
        adapter. The state never has an undo manager: undoable edits are made by
        the callers' own undo actions, so the argument is accepted and ignored.
        Off the message thread the message-thread lock is held while the state is
        built; when it cannot be gained an assertion is reported and construction
        goes on without it. With initializeDefaultsNow the defaults pass runs
        before the constructor returns. */
    LumoraParameterAdapter (juce::AudioProcessor& processor,
                            juce::AudioProcessorValueTreeState::ParameterLayout layout,
                            juce::UndoManager* undoManager,
                            bool initializeDefaultsNow);

    ~LumoraParameterAdapter() override;

    /** Called by the value tree state on the thread that changed the parameter,
        with the value in the parameter's units. Forwards it to
        parameterChangedCallback (copied under callbackLock, called outside it);
        while notificationsSuppressed is set it only records
        changePendingWhileSuppressed. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    //==============================================================================
    // Parameter factories for the layouts of node and core types

    /** A float parameter over [minValue, maxValue] (interval 0, skew 1). A default
        that is not finite becomes the minimum; one outside the range is limited
        to it. With a unit, values read as unitDecimals decimals (two unless
        given), a space and the unit ("-6.00 dB"); without, JUCE's default text
        applies. */
    static std::unique_ptr<juce::AudioParameterFloat> createFloatParameter (const juce::String& parameterID,
                                                                             const juce::String& name,
                                                                             float minValue,
                                                                             float maxValue,
                                                                             float defaultValue,
                                                                             const juce::String& unit,
                                                                             int unitDecimals = 2);

    /** As above over a whole range (interval, skew and conversion functions kept). */
    static std::unique_ptr<juce::AudioParameterFloat> createFloatParameter (const juce::String& parameterID,
                                                                             const juce::String& name,
                                                                             const juce::NormalisableRange<float>& range,
                                                                             float defaultValue,
                                                                             const juce::String& unit,
                                                                             int unitDecimals = 2);

    /** A choice parameter; the default index is limited to the last choice (0 for
        an empty list). */
    static std::unique_ptr<juce::AudioParameterChoice> createChoiceParameter (const juce::String& parameterID,
                                                                               const juce::String& name,
                                                                               const juce::StringArray& choices,
                                                                               int defaultIndex);

    //==============================================================================
    // Validated access

    /** The parameter's value in its own units, validated: a float clamped into its
        range (the range start when not finite), a choice index within the
        choices (else 0), a boolean as 0 or 1, an integer rounded. An unknown id
        gives unknownParameterValue without a warning. Allocates nothing and takes
        no mutex for a valid value. */
    float getParameterValue (const juce::String& parameterID) const;

    /** Writes a value in the parameter's units, clamped or replaced as needed,
        through setValueNotifyingHost; an unknown id writes nothing. Problems only
        appear as warnings. */
    void setParameterValue (const juce::String& parameterID, float value);

    /** The read of getParameterValue without any warning, also clamping choice
        indices into the choices. Used by the state save and load. */
    float getDenormalizedParameterValue (const juce::RangedAudioParameter& parameter) const;

    /** Adds an integer parameter id that is to be read and written as a boolean.
        Swaps in a new set, so readers never see one that is being changed. */
    void registerBooleanParameter (const juce::String& parameterID);

    /** Whether the id has been registered with registerBooleanParameter. */
    bool isRegisteredBooleanParameter (const juce::String& parameterID) const;

    //==============================================================================
    // State tree: "Parameters" with one "PARAM" child ("id", "value" and, for
    // choice parameters, "choiceIndex" and "choiceName") per parameter

    /** The values of all parameters, in the processor's parameter order. */
    juce::ValueTree saveState() const;

    /** Restores the parameters named by the tree (children "PARAM" or
        "parameter" under a root of any type; the caller's tree is not changed).
        Choice parameters resolve by "choiceName", then "choiceIndex", then
        "value"; every value is clamped into its parameter's range; parameters the
        tree does not name keep their values. The values are written on the
        message thread in one batch, after which parameterChangedCallback is called
        once with an empty id and 0 when anything changed. */
    void loadState (const juce::ValueTree& state);

    /** Sets "choiceIndex" and "choiceName" on the node and every descendant whose
        "id" names a choice parameter. */
    void annotateChoiceMetadata (juce::ValueTree tree) const;

    /** Rewrites "value" of the node and every descendant whose "id" names a choice
        parameter from its "choiceName", "choiceIndex" or fractional "value". */
    void applyChoiceMetadataForLoad (juce::ValueTree tree);

    /** Gives the value tree state an empty "Parameters" tree when its tree is invalid. */
    void ensureStateTreeInitialized();

    //==============================================================================
    // The value tree state's own timer

    /** juce::AudioProcessorValueTreeState starts a timer of its own (10 Hz, slowing
        to 2 Hz while idle) that only copies parameter values into the "value"
        properties of its state tree. Nothing here reads those copies: saveState
        builds from the parameters, loads write the parameters, processing reads
        the live atomics. The constructor therefore stops that timer, so that a
        graph's idle cost does not grow with its node count; copyState() brings
        the tree's values into step for a reader that wants them. Any thread;
        stopping a stopped timer does nothing. */
    void stopStateTimer() noexcept;

    /** True while the value tree state's own timer runs. */
    bool isStateTimerRunning() const noexcept;

    //==============================================================================
    // Defaults pass: changes no value, traces the parameter state it finds

    /** From any thread: runs the pass on the message thread (or under its lock, or
        on the headless message thread). When the lock is refused or the headless
        thread does not answer in 5 seconds, an assertion is reported and the pass
        is not run. */
    void initializeParametersToDefaults();

    /** The pass itself; the caller is on the message thread, holds its lock, is
        the headless message thread, or neither exists. */
    void initializeParametersToDefaultsUnlocked();

    //==============================================================================
    /** While true, parameterChanged forwards nothing (set during a state load). */
    std::atomic<bool> notificationsSuppressed { false };

    /** Set when parameterChanged dropped a change because of the suppression. */
    std::atomic<bool> changePendingWhileSuppressed { false };

    /** The message-thread lock held while the constructor runs; null afterwards. */
    std::unique_ptr<lumora::message_loop::ScopedMessageThreadLock> constructionLock;

    /** The parameters of the layout over the processor; state type "Parameters". */
    juce::AudioProcessorValueTreeState valueTreeState;

    /** Ids of integer parameters read and written as booleans; guarded by
        booleanIdsLock and replaced whole, never changed in place. */
    std::shared_ptr<const StringSet> booleanParameterIds;
    juce::SpinLock booleanIdsLock;

    /** The one receiver of parameter changes; set and cleared under callbackLock. */
    ParameterChangedCallback parameterChangedCallback;
    juce::SpinLock callbackLock;

    /** Ids some node types record for themselves; the adapter never reads it. */
    StringSet registeredParameterIds;

    /** The ids the adapter listens to, in the processor's parameter order. */
    juce::StringArray listenedParameterIds;

private:
    enum class ParameterKind
    {
        Float,
        Choice,
        Bool,
        Integer,
        Other
    };

    /** What a read needs of one parameter of the value tree state, looked up once
        at construction (the set of parameters never changes afterwards). */
    struct ParameterSlot
    {
        juce::RangedAudioParameter* parameter = nullptr;
        std::atomic<float>* rawValue = nullptr;
        ParameterKind kind = ParameterKind::Other;
    };

    std::unordered_map<juce::String, ParameterSlot, JuceStringHasher> parameterSlots;

    static std::unique_ptr<lumora::message_loop::ScopedMessageThreadLock> lockMessageThreadForConstruction();
    static ParameterKind kindOf (const juce::RangedAudioParameter& parameter) noexcept;

    const ParameterSlot* findSlot (const juce::String& parameterID) const noexcept;
    float storedValue (const ParameterSlot& slot) const noexcept;
    float silentRead (const ParameterSlot& slot) const noexcept;
    float sanitiseForLoad (const ParameterSlot& slot, const juce::String& parameterID, float value) const;
    juce::ValueTree buildFinalLoadTree (const juce::ValueTree& state);
    bool applyLoadedState (const juce::ValueTree& finalTree);
    void notifyAfterLoad();
    void annotateNode (juce::ValueTree& node) const;
    void resolveChoiceNode (juce::ValueTree& node);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoraParameterAdapter)
};
} // namespace LumoraNodes
