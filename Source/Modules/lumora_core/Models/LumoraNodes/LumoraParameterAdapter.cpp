/*
 * Gives access by id, in plain units, to the parameters of a JUCE value tree state, and saves and
 * loads them as value trees. The constructor builds a map of slots (parameter, raw value, kind),
 * and reads, writes and loads then follow the rules of the slot's kind. A load first turns the
 * given tree into a cleaned one, then writes it through the ordinary setter with change callbacks
 * held back, and finally reports once with an empty id. Loading writes on the message thread,
 * under its lock, or, where no message manager exists, on a running headless worker or the calling
 * thread.
 */
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"

#include "lumora_core/Models/LumoraNodes/ParameterConversionHelpers.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/ValueTreeKeys.h"

#include <cmath>
#include <optional>
#include <utility>

namespace LumoraNodes
{
namespace
{
namespace keys = ParameterSerializationHelpers;
using lumora::logging::Severity;

constexpr const char* kCategory = "LumoraParameterAdapter";
constexpr const char* kTraceSwitch = "LUMORA_PARAMETER_TRACE";
// Passed to the rate limiter along with a key made of the failed check and the parameter id, so
// different parameters and different checks are limited separately.
constexpr int kWarningIntervalMs = 60000;
// Limits how long loadState and initializeParametersToDefaults wait for the headless worker to
// take up their task.
constexpr int kHeadlessTimeoutMs = 5000;

//==============================================================================
bool parameterTraceEnabled()
{
    // The debug level, then "LUMORA_PARAMETER_TRACE", "LUMORA_TRACE_LOGS" and
    // "LUMORA_VERBOSE_LOGS", read afresh on every call.
    return lumora::logging::isTraceEnabled (kTraceSwitch);
}

/** One trace line: the switch is tested before the line is composed and again
    before it is written. */
template <typename Compose>
void traceParameter (Compose&& compose)
{
    if (! parameterTraceEnabled())
        return;

    const juce::String line = compose();

    if (parameterTraceEnabled())
        lumora::logging::write (Severity::Trace, kCategory, line);
}

/** Warnings are written on the message thread, or anywhere while no message
    manager exists; processing and worker threads drop them. */
bool warningsAllowedOnThisThread() noexcept
{
    // Asks without creating, so that a mere warning never brings a message manager into being and
    // ties it to the calling thread.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}

void logParameterWarningRateLimited (const juce::String& key, const juce::String& message)
{
    if (! warningsAllowedOnThisThread())
        return;

    lumora::logging::warningRateLimited (kCategory, key, message, kWarningIntervalMs);
}

/** Builds the key and message (only once a check has failed and the thread may
    write) and logs them; compose returns the pair. */
template <typename Compose>
void warnParameter (Compose&& compose)
{
    if (! warningsAllowedOnThisThread())
        return;

    const auto [key, message] = compose();
    logParameterWarningRateLimited (key, message);
}

juce::String numberText (float value)
{
    return juce::String ((double) value);
}

/** A whole number as decimal digits; a value that is not finite or too large for
    an integer keeps the double form. */
juce::String integerText (double value)
{
    // The bound lies just under the largest 64-bit integer (about 9.22e18), so the cast stays
    // defined. A choice index of 3.0 is printed as "3".
    if (std::isfinite (value) && std::abs (value) < 9.0e18)
        return juce::String ((juce::int64) value);

    return juce::String (value);
}

/** A rounded value as int, saturating; NaN gives -1 (no valid index). */
int toIntSaturating (double value) noexcept
{
    // NaN has to be caught first: both comparisons below are false for it, and it would reach the
    // cast, where the conversion to int is undefined.
    if (std::isnan (value))
        return -1;

    if (value <= (double) std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();

    if (value >= (double) std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();

    return (int) value;
}

/** A loaded "choiceIndex" as int: numbers are truncated (saturating, NaN gives
    -1, which selects nothing), anything else converts as juce::var does. */
int choiceIndexFrom (const juce::var& value)
{
    // A double of 2.9 gives 2 and one of -0.5 gives 0. Going through toIntSaturating keeps huge
    // values and NaN away from a plain cast.
    if (value.isDouble())
        return toIntSaturating (std::trunc ((double) value));

    return (int) value;
}

// Used when stored values are read. In the default rounding mode ties go to the even neighbour:
// 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
float roundHalfEven (float value) noexcept
{
    return std::nearbyint (value);
}

// Used when values are written or loaded. Ties go outwards, so 0.5 gives 1 and 2.5 gives 3, unlike
// roundHalfEven.
float roundHalfAwayFromZero (float value) noexcept
{
    return std::round (value);
}

// NaN comes out as NaN, because both comparisons are false for it, so a caller that needs a real
// number must test beforehand. Infinities end at the nearer bound.
float clampInto (float value, float low, float high) noexcept
{
    return std::min (std::max (value, low), high);
}

/** A loaded "value": int, 64-bit int, bool, double or text (read as a number),
    narrowed to float. Anything else, or a number that is not finite as a float,
    counts as absent. */
std::optional<float> loadableNumber (const juce::var& value)
{
    if (! (value.isInt() || value.isInt64() || value.isBool() || value.isDouble() || value.isString()))
        return std::nullopt;

    // Text that does not begin with a number reads as 0 and so counts as present, not as absent.
    const double number = value.isString() ? value.toString().getDoubleValue() : (double) value;

    // Tested before narrowing, since converting a double beyond the float range is undefined. 1e39
    // is finite as a double but above the float maximum of about 3.4e38, so it counts as absent.
    if (! std::isfinite (number) || std::abs (number) > (double) std::numeric_limits<float>::max())
        return std::nullopt;

    return (float) number;
}

// Loading accepts whatever child types isParamType recognises, while the trees built here use
// CANONICAL_PARAM_TYPE alone.
bool isParameterChild (const juce::ValueTree& child)
{
    return keys::isParamType (child.getType());
}

// This and the three functions below build their identifier once, because constructing a
// juce::Identifier from text looks the text up in a shared string pool, and these names are needed
// for every node of a tree.
const juce::Identifier& idProperty()
{
    static const juce::Identifier id (keys::PARAM_ID_PROPERTY);
    return id;
}

const juce::Identifier& valueProperty()
{
    static const juce::Identifier id (keys::PARAM_VALUE_PROPERTY);
    return id;
}

const juce::Identifier& choiceIndexProperty()
{
    static const juce::Identifier id (keys::PARAM_CHOICE_INDEX_PROPERTY);
    return id;
}

const juce::Identifier& choiceNameProperty()
{
    static const juce::Identifier id (keys::PARAM_CHOICE_NAME_PROPERTY);
    return id;
}

/** The ranged parameters of the processor with a non-empty id, in list order. */
template <typename Visit>
void forEachIdentifiedParameter (const juce::AudioProcessor& processor, Visit&& visit)
{
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (ranged->paramID.isNotEmpty())
                visit (*ranged);
}

std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const juce::String& parameterID,
                                                               const juce::String& name,
                                                               const juce::NormalisableRange<float>& range,
                                                               float defaultValue,
                                                               const juce::String& unit,
                                                               int unitDecimals)
{
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withLabel ({})
                          .withCategory (juce::AudioProcessorParameter::genericParameter);

    // The unit becomes part of the displayed text, which is why the label above stays empty:
    // 3.14159 with two decimals and the unit "Hz" shows as "3.14 Hz". Unit and decimals are
    // captured by value because the parameter outlives this call. Without a unit JUCE's own text
    // conversion applies.
    if (unit.isNotEmpty())
        attributes = std::move (attributes).withStringFromValueFunction ([unit, unitDecimals] (float value, int)
        {
            return juce::String (value, unitDecimals) + " " + unit;
        });

    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { parameterID, 1 },
                                                        name,
                                                        range,
                                                        defaultValue,
                                                        attributes);
}

// Anything not finite gives low, so even positive infinity ends at the bottom of the range and not
// at the top.
float sanitisedDefault (float defaultValue, float low, float high) noexcept
{
    if (! std::isfinite (defaultValue))
        return low;

    if (defaultValue < low)
        return low;

    if (defaultValue > high)
        return high;

    return defaultValue;
}
} // namespace

//==============================================================================
LumoraParameterAdapter::LumoraParameterAdapter (juce::AudioProcessor& processor,
                                                juce::AudioProcessorValueTreeState::ParameterLayout layout,
                                                juce::UndoManager* undoManager,
                                                bool initializeDefaultsNow)
    : constructionLock (lockMessageThreadForConstruction()),
      valueTreeState (processor, nullptr, juce::Identifier (keys::PARAMETER_STATE_TYPE), std::move (layout)),
      booleanParameterIds (std::make_shared<const StringSet>())
{
    juce::ignoreUnused (undoManager);
    registeredParameterIds.max_load_factor (1.0f);

    forEachIdentifiedParameter (processor, [this] (juce::RangedAudioParameter& parameter)
    {
        const auto& parameterID = parameter.paramID;

        // A slot is made only for the very object that the value tree state returns for this id,
        // and only once per id. A second parameter with the same id therefore can't replace the
        // slot or pair its own object with another parameter's raw value.
        if (valueTreeState.getParameter (parameterID) == &parameter && parameterSlots.count (parameterID) == 0)
        {
            // The pointer to the raw value is kept in the slot, so later reads need one map lookup
            // and one atomic load.
            auto* rawValue = valueTreeState.getRawParameterValue (parameterID);
            parameterSlots.emplace (parameterID, ParameterSlot { &parameter, rawValue, kindOf (parameter) });

            // The value tree state reports the first write of every parameter as a
            // change, even of an unchanged value. Letting it see the current value
            // once, before anyone listens, makes later writes report real changes
            // only (a state load that changes nothing then notifies nobody). The raw
            // value it keeps is put back as it was built.
            const float builtRawValue = rawValue->load();
            parameter.sendValueChangedMessageToListeners (parameter.getValue());
            rawValue->store (builtRawValue);
        }

        // Added after the priming message above, so this adapter gets no change callback for it.
        // The id is recorded even where no slot was made, because the destructor has to undo
        // exactly these registrations.
        valueTreeState.addParameterListener (parameterID, this);
        listenedParameterIds.add (parameterID);
    });

    ensureStateTreeInitialized();
    // That timer periodically copies parameter values into the state tree. Nothing here depends on
    // the copy: saveState reads the parameters themselves.
    stopStateTimer();

    // Where a message thread lock was needed and gained in the initialiser list, it is still held
    // here, hence the variant that takes no lock itself.
    if (initializeDefaultsNow)
        initializeParametersToDefaultsUnlocked();

    // The lock covers construction only. Kept as a member without this reset, it would block the
    // message thread for the adapter's whole life.
    constructionLock.reset();
}

LumoraParameterAdapter::~LumoraParameterAdapter()
{
    // valueTreeState is a member and still exists while the destructor body runs, so the listeners
    // can be taken off before it goes.
    for (const auto& parameterID : listenedParameterIds)
        valueTreeState.removeParameterListener (parameterID, this);
}

// juce::AudioProcessorValueTreeState derives privately from juce::Timer; the
// explicit conversion to that base is the one way to reach it from outside.
void LumoraParameterAdapter::stopStateTimer() noexcept
{
    ((juce::Timer&) valueTreeState).stopTimer();
}

bool LumoraParameterAdapter::isStateTimerRunning() const noexcept
{
    return ((const juce::Timer&) valueTreeState).isTimerRunning();
}

// Null stands for two cases: no lock is needed, because there is no message manager or this is
// already its thread, or the lock was not gained, which is logged as an assertion.
std::unique_ptr<lumora::message_loop::ScopedMessageThreadLock> LumoraParameterAdapter::lockMessageThreadForConstruction()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->isThisTheMessageThread())
        return nullptr;

    // Held by pointer because the lock is taken in the constructor's initialiser list, before the
    // value tree state is built, and has to last until the end of the constructor body.
    auto lock = std::make_unique<lumora::message_loop::ScopedMessageThreadLock> (lumora::message_loop::Interruptibility::Interruptible);

    if (lock->lockWasGained() || mm->isThisTheMessageThread())
        return lock;

    lumora_logCurrentAssertion (__FILE__, __LINE__);
    return nullptr;
}

// Runs once per slot, so reads and writes switch on the stored kind and need no dynamic_cast. The
// static_casts to the choice and int types elsewhere rely on this answer. A type not tested here
// becomes Other, which is handled like Float.
LumoraParameterAdapter::ParameterKind LumoraParameterAdapter::kindOf (const juce::RangedAudioParameter& parameter) noexcept
{
    if (dynamic_cast<const juce::AudioParameterFloat*> (&parameter) != nullptr)
        return ParameterKind::Float;

    if (dynamic_cast<const juce::AudioParameterChoice*> (&parameter) != nullptr)
        return ParameterKind::Choice;

    if (dynamic_cast<const juce::AudioParameterBool*> (&parameter) != nullptr)
        return ParameterKind::Bool;

    if (dynamic_cast<const juce::AudioParameterInt*> (&parameter) != nullptr)
        return ParameterKind::Integer;

    return ParameterKind::Other;
}

//==============================================================================
void LumoraParameterAdapter::parameterChanged (const juce::String& parameterID, float newValue)
{
    // During a load a change is only noted, and notifyAfterLoad then reports once: five changed
    // parameters give one callback, not five. The flag belongs to the whole adapter, so a change
    // made by another thread during the load is folded into the same report.
    if (notificationsSuppressed.load (std::memory_order_acquire))
    {
        changePendingWhileSuppressed.store (true);
        return;
    }

    ParameterChangedCallback callback;
    {
        // The callback is copied under the lock and called outside it, so it may run long, or
        // replace itself, without holding up another thread on the spin lock.
        const juce::SpinLock::ScopedLockType lock (callbackLock);
        callback = parameterChangedCallback;
    }

    if (callback)
        callback (parameterID, newValue);
}

//==============================================================================
std::unique_ptr<juce::AudioParameterFloat> LumoraParameterAdapter::createFloatParameter (const juce::String& parameterID,
                                                                                         const juce::String& name,
                                                                                         float minValue,
                                                                                         float maxValue,
                                                                                         float defaultValue,
                                                                                         const juce::String& unit,
                                                                                         int unitDecimals)
{
    const auto sanitised = sanitisedDefault (defaultValue, minValue, maxValue);
    // An interval of 0 means no snapping and a skew of 1 means a linear mapping. With a range of
    // -60 to 6, a default of 10 has already become 6 on the line above.
    const juce::NormalisableRange<float> range (minValue, maxValue, 0.0f, 1.0f, false);
    const bool traceGain = parameterID == "gainDb";

    if (traceGain)
    {
        traceParameter ([] { return juce::String ("Creating gainDb parameter:"); });
        traceParameter ([&] { return "  Range: " + juce::String ((double) minValue) + " to " + juce::String ((double) maxValue); });
        // Logs the default as passed in, while the normalised default comes from the sanitised
        // value, so the two lines disagree when the default lay outside the range.
        traceParameter ([&] { return "  Default value: " + juce::String ((double) defaultValue); });
        traceParameter ([&] { return "  Normalized default: " + juce::String ((double) range.convertTo0to1 (sanitised)); });
    }

    auto parameter = makeFloatParameter (parameterID, name, range, sanitised, unit, unitDecimals);

    if (traceGain)
        traceParameter ([&] { return "  After creation: value=" + juce::String ((double) parameter->get()); });

    return parameter;
}

std::unique_ptr<juce::AudioParameterFloat> LumoraParameterAdapter::createFloatParameter (const juce::String& parameterID,
                                                                                         const juce::String& name,
                                                                                         const juce::NormalisableRange<float>& range,
                                                                                         float defaultValue,
                                                                                         const juce::String& unit,
                                                                                         int unitDecimals)
{
    // The caller's range is used whole, with its skew and interval; only the default is brought
    // between its ends.
    return makeFloatParameter (parameterID, name, range, sanitisedDefault (defaultValue, range.start, range.end), unit,
                               unitDecimals);
}

std::unique_ptr<juce::AudioParameterChoice> LumoraParameterAdapter::createChoiceParameter (const juce::String& parameterID,
                                                                                           const juce::String& name,
                                                                                           const juce::StringArray& choices,
                                                                                           int defaultIndex)
{
    // An index past the end becomes the last choice: 7 with three choices gives 2. An empty list
    // gives 0, where size() - 1 would be -1.
    const int index = choices.isEmpty() ? 0 : std::min (defaultIndex, choices.size() - 1);
    return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { parameterID, 1 }, name, choices, index);
}

//==============================================================================
const LumoraParameterAdapter::ParameterSlot* LumoraParameterAdapter::findSlot (const juce::String& parameterID) const noexcept
{
    // The map is filled in the constructor and only read by the methods here, so a lookup takes no
    // lock.
    const auto found = parameterSlots.find (parameterID);
    return found != parameterSlots.end() ? &found->second : nullptr;
}

// Gives the value in plain units, unrounded and unclamped; the callers apply the rules of the
// kind. A relaxed load is enough because no other data is read on the strength of this value.
float LumoraParameterAdapter::storedValue (const ParameterSlot& slot) const noexcept
{
    if (slot.rawValue != nullptr)
        return slot.rawValue->load (std::memory_order_relaxed);

    return slot.parameter->convertFrom0to1 (slot.parameter->getValue());
}

// Registered ids are integer parameters that act as switches. Reads, writes and loads ask here
// before they treat an Integer slot as a number.
bool LumoraParameterAdapter::isRegisteredBooleanParameter (const juce::String& parameterID) const
{
    const juce::SpinLock::ScopedLockType lock (booleanIdsLock);
    return booleanParameterIds != nullptr && booleanParameterIds->count (parameterID) > 0;
}

void LumoraParameterAdapter::registerBooleanParameter (const juce::String& parameterID)
{
    std::shared_ptr<const StringSet> previous;
    {
        const juce::SpinLock::ScopedLockType lock (booleanIdsLock);

        // The set is replaced by an extended copy, not edited, since the shared pointer refers to
        // a const set. Holding the lock from the copy to the exchange keeps two registrations at
        // the same time from losing one another's id.
        auto next = std::make_shared<StringSet>();

        if (booleanParameterIds != nullptr)
        {
            next->max_load_factor (booleanParameterIds->max_load_factor());
            // Taking over the bucket count before the insertion means that copying the old ids
            // causes no rehash on the way.
            next->rehash (booleanParameterIds->bucket_count());
            next->insert (booleanParameterIds->begin(), booleanParameterIds->end());
        }

        next->insert (parameterID);
        previous = std::exchange (booleanParameterIds, std::move (next));
    }
    // The old set is released here, outside the lock.
}

// Corrects only the returned value and leaves the stored one as it is. An unknown id gives the
// marker unknownParameterValue without a warning, so callers have to compare against it.
float LumoraParameterAdapter::getParameterValue (const juce::String& parameterID) const
{
    const auto* slot = findSlot (parameterID);

    if (slot == nullptr)
        return unknownParameterValue;

    const float stored = storedValue (*slot);

    switch (slot->kind)
    {
        case ParameterKind::Float:
        case ParameterKind::Other:
        {
            const auto& range = slot->parameter->getNormalisableRange();

            // Tested before the clamp because NaN would pass through it, and because positive
            // infinity would end at the range's end instead of its start.
            if (! std::isfinite (stored))
            {
                warnParameter ([&]
                {
                    return std::pair ("get-invalid-float:" + parameterID,
                                      "Invalid value from parameter '" + parameterID + "': " + numberText (stored) + " (using range start)");
                });
                return range.start;
            }

            const float clamped = clampInto (stored, range.start, range.end);

            if (clamped != stored)
                warnParameter ([&]
                {
                    return std::pair ("get-out-of-range-float:" + parameterID,
                                      "Out-of-range value from parameter '" + parameterID + "': " + numberText (stored)
                                          + " (clamped to " + numberText (clamped) + ")");
                });

            return clamped;
        }

        case ParameterKind::Choice:
        {
            const auto numChoices = static_cast<const juce::AudioParameterChoice*> (slot->parameter)->choices.size();
            const float index = roundHalfEven (stored);

            // NaN fails both comparisons and so falls through to the warning as well. An index
            // past the end gives the first choice here: with four choices a stored 7 reads as 0,
            // while silentRead gives 3.
            if (index >= 0.0f && index < (float) numChoices)
                return index;

            warnParameter ([&]
            {
                return std::pair ("get-invalid-choice-index:" + parameterID,
                                  "Invalid choice index for '" + parameterID + "': " + integerText (index)
                                      + " (numChoices: " + juce::String (numChoices) + ")");
            });
            return 0.0f;
        }

        case ParameterKind::Bool:
            // Here 0.5 counts as on, whereas setParameterValue and sanitiseForLoad turn an
            // incoming 0.5 into off.
            return stored >= 0.5f ? 1.0f : 0.0f;

        case ParameterKind::Integer:
            // A switch is judged by its place in the range, not by its plain value: in a range of
            // 0 to 10 a stored 6 is 0.6 normalised and reads as 1, and a stored 4 reads as 0.
            if (isRegisteredBooleanParameter (parameterID))
                return slot->parameter->getValue() > 0.5f ? 1.0f : 0.0f;

            return roundHalfEven (stored);
    }

    return stored;
}

// Follows the rules of getParameterValue but writes no warnings and takes an index past the end to
// the last choice. Saving uses it, and so does a load whose entry has no usable value.
float LumoraParameterAdapter::silentRead (const ParameterSlot& slot) const noexcept
{
    const float stored = storedValue (slot);

    switch (slot.kind)
    {
        case ParameterKind::Float:
        case ParameterKind::Other:
        {
            const auto& range = slot.parameter->getNormalisableRange();
            return std::isfinite (stored) ? clampInto (stored, range.start, range.end) : range.start;
        }

        case ParameterKind::Choice:
        {
            const auto numChoices = static_cast<const juce::AudioParameterChoice*> (slot.parameter)->choices.size();
            const float index = roundHalfEven (stored);

            // With no choices the upper bound below would be -1, and NaN would pass through the
            // clamp, so both give 0 here.
            if (numChoices == 0 || std::isnan (index))
                return 0.0f;

            return clampInto (index, 0.0f, (float) (numChoices - 1));
        }

        case ParameterKind::Bool:
            return stored >= 0.5f ? 1.0f : 0.0f;

        case ParameterKind::Integer:
            if (isRegisteredBooleanParameter (slot.parameter->paramID))
                return slot.parameter->getValue() > 0.5f ? 1.0f : 0.0f;

            return roundHalfEven (stored);
    }

    return stored;
}

float LumoraParameterAdapter::getDenormalizedParameterValue (const juce::RangedAudioParameter& parameter) const
{
    // The address is compared as well as the id, because a parameter of another processor can
    // carry the same id, and the slot would then supply the wrong value.
    if (const auto* slot = findSlot (parameter.paramID); slot != nullptr && slot->parameter == &parameter)
        return silentRead (*slot);

    // A parameter that is not part of this value tree state: read its own value.
    const ParameterSlot own { const_cast<juce::RangedAudioParameter*> (&parameter), nullptr, kindOf (parameter) };
    // The temporary slot has no raw value pointer, so storedValue converts the parameter's own
    // 0..1 value to plain units.
    return silentRead (own);
}

// Takes a plain value, makes it legal for the parameter's kind and converts it to the 0..1 form
// that JUCE parameters accept. An unknown id, or a choice parameter without choices, changes
// nothing beyond a possible warning.
void LumoraParameterAdapter::setParameterValue (const juce::String& parameterID, float value)
{
    const auto* slot = findSlot (parameterID);

    if (slot == nullptr)
    {
        warnParameter ([&]
        {
            return std::pair ("set-missing-parameter:" + parameterID, "Parameter '" + parameterID + "' not found");
        });
        return;
    }

    float normalised = 0.0f;

    switch (slot->kind)
    {
        case ParameterKind::Float:
        case ParameterKind::Other:
        {
            const auto& range = slot->parameter->getNormalisableRange();

            if (! std::isfinite (value))
            {
                warnParameter ([&]
                {
                    return std::pair ("set-invalid-float:" + parameterID,
                                      "Invalid value for '" + parameterID + "': " + numberText (value) + " (using range start)");
                });
                value = range.start;
            }

            value = clampInto (value, range.start, range.end);
            normalised = LumoraUtils::ParameterConversionHelpers::floatToNormalized (value, range);

            // Clamping the plain value does not bound what the conversion returns, so the result
            // is checked on its own.
            if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            {
                warnParameter ([&]
                {
                    return std::pair ("set-invalid-normalized:" + parameterID,
                                      "Invalid normalized value for '" + parameterID + "': " + numberText (normalised) + " (using 0.0)");
                });
                normalised = 0.0f;
            }
            break;
        }

        case ParameterKind::Choice:
        {
            const auto numChoices = static_cast<const juce::AudioParameterChoice*> (slot->parameter)->choices.size();

            // Nothing can be selected, and the division below would be by -1, so the parameter is
            // left untouched.
            if (numChoices == 0)
            {
                warnParameter ([&]
                {
                    return std::pair ("set-empty-choice-list:" + parameterID,
                                      "Choice parameter '" + parameterID + "' has no choices available");
                });
                return;
            }

            if (! std::isfinite (value))
            {
                warnParameter ([&]
                {
                    return std::pair ("set-invalid-choice-index:" + parameterID,
                                      "Invalid choice index for '" + parameterID + "': " + numberText (value) + " (using 0)");
                });
                value = 0.0f;
            }

            // With one choice the divisor below would be 0 and the result NaN.
            if (numChoices == 1)
            {
                normalised = 0.0f;
            }
            else
            {
                // The choices are spread evenly over 0..1. With four of them, last is 3: a value
                // of 1.5 rounds to 2 and gives 2/3, and a value of 9 is clamped to 3 and gives 1.
                const float last = (float) (numChoices - 1);
                normalised = clampInto (roundHalfAwayFromZero (value), 0.0f, last) / last;
            }
            break;
        }

        case ParameterKind::Bool:
            if (! std::isfinite (value))
            {
                warnParameter ([&]
                {
                    return std::pair ("set-invalid-bool:" + parameterID,
                                      "Invalid boolean value for '" + parameterID + "': " + numberText (value) + " (using false)");
                });
                value = 0.0f;
            }

            normalised = value > 0.5f ? 1.0f : 0.0f;
            break;

        case ParameterKind::Integer:
        {
            // A registered switch goes to one end of its range: with a range of 0 to 10, a value
            // of 1 stores 10 and a value of 0.5 stores 0.
            if (isRegisteredBooleanParameter (parameterID))
            {
                normalised = value > 0.5f ? 1.0f : 0.0f;
                break;
            }

            const auto range = static_cast<const juce::AudioParameterInt*> (slot->parameter)->getRange();
            const float low = (float) range.getStart();
            const float high = (float) range.getEnd();

            if (! std::isfinite (value))
            {
                warnParameter ([&]
                {
                    return std::pair ("set-invalid-int:" + parameterID,
                                      "Invalid integer value for '" + parameterID + "': " + numberText (value) + " (using range start)");
                });
                value = low;
            }

            // Equal ends would make the division below 0/0.
            if (high - low <= 0.0f)
            {
                normalised = 0.0f;
                break;
            }

            // With a range of -12 to 12, a value of 3.4 rounds to 3 and gives (3 + 12) / 24 =
            // 0.625.
            normalised = (clampInto (roundHalfAwayFromZero (value), low, high) - low) / (high - low);

            if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            {
                warnParameter ([&]
                {
                    return std::pair ("set-invalid-normalized-int:" + parameterID,
                                      "Invalid normalized integer value for '" + parameterID + "': " + numberText (normalised) + " (using 0.0)");
                });
                normalised = 0.0f;
            }
            break;
        }
    }

    // Tells the host and the listeners, and through the value tree state a real change comes back
    // to parameterChanged, which either calls the callback or, during a load, only notes it.
    slot->parameter->setValueNotifyingHost (normalised);
}

//==============================================================================
void LumoraParameterAdapter::ensureStateTreeInitialized()
{
    if (! valueTreeState.state.isValid())
        valueTreeState.state = juce::ValueTree (juce::Identifier (keys::PARAMETER_STATE_TYPE));
}

// Builds a new tree from the processor's parameters in their list order and does not copy
// valueTreeState.state, so the result holds current values even though the state's timer is
// stopped.
juce::ValueTree LumoraParameterAdapter::saveState() const
{
    const auto rootType = valueTreeState.state.isValid() ? valueTreeState.state.getType()
                                                         : juce::Identifier (keys::PARAMETER_STATE_TYPE);
    juce::ValueTree root (rootType);
    const juce::Identifier childType (keys::CANONICAL_PARAM_TYPE);

    forEachIdentifiedParameter (valueTreeState.processor, [&] (const juce::RangedAudioParameter& parameter)
    {
        juce::ValueTree child (childType);
        child.setProperty (idProperty(), parameter.paramID, nullptr);
        // Goes through the silent read, so saving logs no warnings, and a value outside its range
        // is saved clamped while the parameter itself stays unchanged.
        child.setProperty (valueProperty(), (double) getDenormalizedParameterValue (parameter), nullptr);
        root.appendChild (child, nullptr);
    });

    annotateChoiceMetadata (root);
    return root;
}

// A juce::ValueTree is a handle to shared data, so although it is passed by value, the properties
// set here appear in the caller's tree.
void LumoraParameterAdapter::annotateChoiceMetadata (juce::ValueTree tree) const
{
    if (tree.isValid())
        annotateNode (tree);
}

void LumoraParameterAdapter::annotateNode (juce::ValueTree& node) const
{
    if (node.hasProperty (idProperty()))
    {
        const auto* slot = findSlot (node.getProperty (idProperty()).toString());

        if (slot != nullptr && slot->kind == ParameterKind::Choice)
        {
            const auto& choices = static_cast<const juce::AudioParameterChoice*> (slot->parameter)->choices;
            // The index comes from the parameter's current value, not from the value in the node.
            // With the choices "Off", "Low" and "High" and a stored 1, the node gets index 1 and
            // the name "Low". For an index outside the list the name is left unset.
            const int index = toIntSaturating (roundHalfEven (storedValue (*slot)));

            node.setProperty (choiceIndexProperty(), index, nullptr);

            if (index >= 0 && index < choices.size())
                node.setProperty (choiceNameProperty(), choices[index], nullptr);
        }
    }

    for (auto child : node)
        annotateNode (child);
}

void LumoraParameterAdapter::applyChoiceMetadataForLoad (juce::ValueTree tree)
{
    if (tree.isValid())
        resolveChoiceNode (tree);
}

// Settles a choice entry to a plain index in its value property, trying the name first, then the
// index, then the value. The name comes first because it still finds the right choice when the
// list's order differs: "High" saved at index 2 loads as 3 where the list has it at 3.
void LumoraParameterAdapter::resolveChoiceNode (juce::ValueTree& node)
{
    if (node.hasProperty (idProperty()))
    {
        const auto* slot = findSlot (node.getProperty (idProperty()).toString());

        if (slot != nullptr && slot->kind == ParameterKind::Choice)
        {
            const auto& choices = static_cast<const juce::AudioParameterChoice*> (slot->parameter)->choices;
            const int numChoices = choices.size();
            int index = -1;

            if (node.hasProperty (choiceNameProperty()))
                index = choices.indexOf (node.getProperty (choiceNameProperty()).toString(), false);

            if (index < 0 && node.hasProperty (choiceIndexProperty()))
                index = choiceIndexFrom (node.getProperty (choiceIndexProperty()));

            if (index >= 0 && numChoices >= 1)
            {
                // An index past the end selects the last choice: 7 with four choices gives 3.
                node.setProperty (valueProperty(), (double) std::min (index, numChoices - 1), nullptr);
            }
            else if (numChoices >= 1)
            {
                if (const auto loaded = loadableNumber (node.getProperty (valueProperty())))
                {
                    const float v = *loaded;
                    const float rounded = roundHalfAwayFromZero (v);
                    const float last = (float) (numChoices - 1);
                    // A bare value may be an index or a 0..1 fraction of the list, and only one
                    // clearly between 0 and 1 is taken as a fraction. With five choices 0.5 gives
                    // 0.5 * 4 = 2, while 1.0 means index 1 and not the last choice. With two
                    // choices both readings round to the same index, so the test starts at three.
                    const bool fractionOfRange = numChoices >= 3 && v >= 0.0f && v <= 1.0f && std::abs (v - rounded) >= 0.001f;
                    const float choiceIndex = fractionOfRange ? roundHalfAwayFromZero (v * last) : rounded;

                    node.setProperty (valueProperty(), (double) clampInto (choiceIndex, 0.0f, last), nullptr);
                }
            }
        }
    }

    for (auto child : node)
        resolveChoiceNode (child);
}

// Brings a loaded value to one that the parameter can hold, by the rounding and thresholds of
// setParameterValue. Doing so before the write lets buildFinalLoadTree trace what was altered.
float LumoraParameterAdapter::sanitiseForLoad (const ParameterSlot& slot, const juce::String& parameterID, float value) const
{
    switch (slot.kind)
    {
        case ParameterKind::Float:
        case ParameterKind::Other:
        {
            const auto& range = slot.parameter->getNormalisableRange();
            return clampInto (value, range.start, range.end);
        }

        case ParameterKind::Choice:
        {
            const auto numChoices = static_cast<const juce::AudioParameterChoice*> (slot.parameter)->choices.size();
            return numChoices == 0 ? 0.0f : clampInto (roundHalfAwayFromZero (value), 0.0f, (float) (numChoices - 1));
        }

        case ParameterKind::Bool:
            return value > 0.5f ? 1.0f : 0.0f;

        case ParameterKind::Integer:
        {
            if (isRegisteredBooleanParameter (parameterID))
                return value > 0.5f ? 1.0f : 0.0f;

            const auto& range = slot.parameter->getNormalisableRange();
            const float low = std::trunc (range.start);
            // Truncating the ends gives whole bounds, and taking the larger of the two keeps the
            // upper one from falling below the lower.
            const float high = std::max (low, std::trunc (range.end));
            return clampInto (roundHalfAwayFromZero (value), low, high);
        }
    }

    return value;
}

// Writes no parameter, so it can run on the calling thread before any lock is taken. Entries with
// unknown ids are dropped, and a parameter the state does not mention gets no entry and so keeps
// its value.
juce::ValueTree LumoraParameterAdapter::buildFinalLoadTree (const juce::ValueTree& state)
{
    // A deep copy: the steps below rewrite properties, and the caller's tree has to stay as it was
    // given.
    auto copy = state.createCopy();
    applyChoiceMetadataForLoad (copy);

    for (auto child : copy)
    {
        if (! isParameterChild (child))
            continue;

        const auto parameterID = child.getProperty (idProperty()).toString();
        const auto* slot = parameterID.isNotEmpty() ? findSlot (parameterID) : nullptr;

        if (slot == nullptr)
            continue;

        const auto given = loadableNumber (child.getProperty (valueProperty()));
        // An entry without a usable number stands for the parameter's current value, so a damaged
        // entry does not reset the parameter.
        const float wanted = given ? *given : silentRead (*slot);
        const float sanitised = sanitiseForLoad (*slot, parameterID, wanted);

        if (sanitised != wanted || ! given)
            traceParameter ([&]
            {
                return "LumoraParameterAdapter::loadState - Sanitized parameter '" + parameterID + "' from "
                       + juce::String ((double) wanted) + " to " + juce::String ((double) sanitised);
            });

        child.setProperty (valueProperty(), (double) sanitised, nullptr);
    }

    const auto rootType = valueTreeState.state.isValid() ? valueTreeState.state.getType()
                                                         : juce::Identifier (keys::PARAMETER_STATE_TYPE);
    juce::ValueTree finalTree (rootType);
    const juce::Identifier childType (keys::CANONICAL_PARAM_TYPE);

    forEachIdentifiedParameter (valueTreeState.processor, [&] (const juce::RangedAudioParameter& parameter)
    {
        if (findSlot (parameter.paramID) == nullptr)
            return;

        // Entries are rebuilt with id and value alone, in the processor's order, so the choice
        // metadata and duplicates of the given state do not reach applyLoadedState.
        for (int i = copy.getNumChildren(); --i >= 0;)
        {
            const auto child = copy.getChild (i);

            if (isParameterChild (child) && child.getProperty (idProperty()).toString() == parameter.paramID)
            {
                juce::ValueTree entry (childType);
                entry.setProperty (idProperty(), parameter.paramID, nullptr);
                entry.setProperty (valueProperty(), child.getProperty (valueProperty()), nullptr);
                finalTree.appendChild (entry, nullptr);
                return; // the last child with this id wins
            }
        }
    });

    return finalTree;
}

bool LumoraParameterAdapter::applyLoadedState (const juce::ValueTree& finalTree)
{
    ensureStateTreeInitialized();

    // Cleared before suppression starts, so that a mark left from earlier can't make a load that
    // changes nothing report a change.
    changePendingWhileSuppressed.store (false);
    notificationsSuppressed.store (true, std::memory_order_release);

    for (const auto& child : finalTree)
    {
        if (! isParameterChild (child))
            continue;

        const auto parameterID = child.getProperty (idProperty()).toString();

        if (parameterID.isEmpty())
            continue;

        // The result is dropped; what the call can still do is warn about a bad stored value
        // before the next line overwrites it.
        juce::ignoreUnused (getParameterValue (parameterID));
        setParameterValue (parameterID, (float) (double) child.getProperty (valueProperty()));
    }

    // Lifted before notifyAfterLoad runs, so parameter changes that the callback itself makes are
    // reported one by one as usual.
    notificationsSuppressed.store (false, std::memory_order_release);
    // The constant true lets the headless path tell a task that ran from one that never started.
    return true;
}

void LumoraParameterAdapter::notifyAfterLoad()
{
    // Reading and clearing in one step means a noted change is reported once. A load that altered
    // nothing ends here without a callback.
    if (! changePendingWhileSuppressed.exchange (false))
        return;

    ParameterChangedCallback callback;
    {
        const juce::SpinLock::ScopedLockType lock (callbackLock);
        callback = parameterChangedCallback;
    }

    // The empty id tells the receiver that several parameters may have changed, so it has to read
    // them afresh; the 0 carries no value.
    if (callback)
        callback (juce::String(), 0.0f);
}

// Prepares the final tree first and then picks the thread that writes it. An invalid state is
// ignored, and where the needed thread can't be had, no parameter is changed and no callback is
// made.
void LumoraParameterAdapter::loadState (const juce::ValueTree& state)
{
    if (! state.isValid())
        return;

    traceParameter ([&]
    {
        return "LumoraParameterAdapter::loadState - Loading " + juce::String (state.getNumChildren())
               + " parameters from " + state.getType().toString();
    });

    // Shared, so that the closure handed to the headless worker holds the tree by its own
    // reference.
    const auto finalTree = std::make_shared<const juce::ValueTree> (buildFinalLoadTree (state));

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
    {
        if (mm->isThisTheMessageThread())
        {
            applyLoadedState (*finalTree);
            notifyAfterLoad();
            return;
        }

        const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::Interruptible);

        // Without the lock nothing is written: the parameters keep their values and only the
        // assertion is logged.
        if (! lock.lockWasGained() && ! mm->isThisTheMessageThread())
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            return;
        }

        applyLoadedState (*finalTree);
        // The lock is still held here, so the callback runs with the message thread stopped.
        notifyAfterLoad();
        return;
    }

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    // Without a running worker the calling thread applies the state itself. The worker does the
    // same when it is the caller, because waiting for its own queue would never end.
    if (! headless || ! headless.isWorkerRunning() || headless.isCallerWorker())
    {
        applyLoadedState (*finalTree);
        notifyAfterLoad();
        return;
    }

    // A task that has not started when the time runs out never runs, and one that
    // has started is waited for, so the task cannot outlive this adapter call.
    const bool applied = headless.invokeBlocking ([this, finalTree] { return applyLoadedState (*finalTree); },
                                                  kHeadlessTimeoutMs);

    if (! applied)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        return;
    }

    // On this path the values are written by the worker, but the callback runs on the thread that
    // called loadState.
    notifyAfterLoad();
}

//==============================================================================
void LumoraParameterAdapter::initializeParametersToDefaults()
{
    // Chooses the thread as loadState does: directly on the message thread, under its lock from
    // another thread, and otherwise on the headless worker or right here.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
    {
        if (mm->isThisTheMessageThread())
        {
            initializeParametersToDefaultsUnlocked();
            return;
        }

        const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::Interruptible);

        if (! lock.lockWasGained() && ! mm->isThisTheMessageThread())
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            return;
        }

        initializeParametersToDefaultsUnlocked();
        return;
    }

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (! headless || ! headless.isWorkerRunning() || headless.isCallerWorker())
    {
        initializeParametersToDefaultsUnlocked();
        return;
    }

    // The closure returns true merely to show that it ran; false means the worker did not take it
    // up in time.
    const bool ran = headless.invokeBlocking ([this]
    {
        initializeParametersToDefaultsUnlocked();
        return true;
    }, kHeadlessTimeoutMs);

    if (! ran)
        lumora_logCurrentAssertion (__FILE__, __LINE__);
}

// Writes no parameter value; it only composes trace lines, so the parameters keep the defaults
// they were built with. It takes no lock, so callers arrange the thread first, as the constructor
// and initializeParametersToDefaults do.
void LumoraParameterAdapter::initializeParametersToDefaultsUnlocked()
{
    const auto& processor = valueTreeState.processor;
    const int parameterCount = processor.getParameters().size();

    traceParameter ([] { return juce::String ("CRITICAL INIT: initializeParametersToDefaults() called - fixing JUCE APVTS default value bug"); });
    traceParameter ([&] { return "  Processor type: " + processor.getName(); });
    traceParameter ([&] { return "  Total parameters from processor: " + juce::String (parameterCount); });

    // The state tree is listed only for a processor without parameters.
    if (parameterCount != 0)
        return;

    traceParameter ([] { return juce::String ("  No parameters in processor, checking APVTS state directly..."); });

    for (int n = 1; n <= 8; ++n)
    {
        traceParameter ([n] { return "  Checking for parameter: gain" + juce::String (n); });

        // The children are the same for every n, so they are listed once, in the first round; the
        // other seven rounds trace just their own line.
        if (n != 1)
            continue;

        traceParameter ([] { return juce::String ("  APVTS state tree children:"); });

        const auto& stateTree = valueTreeState.state;

        for (int i = 0; i < stateTree.getNumChildren(); ++i)
        {
            traceParameter ([&]
            {
                const auto child = stateTree.getChild (i);
                const auto childID = child.hasProperty (idProperty()) ? child.getProperty (idProperty()).toString()
                                                                      : juce::String ("none");
                return "    Child " + juce::String (i) + ": " + child.getType().toString() + " with ID: " + childID;
            });
        }
    }
}
} // namespace LumoraNodes
