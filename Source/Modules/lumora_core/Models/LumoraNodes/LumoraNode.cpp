/*
 * Keeps a node's name, position, size, selection, stacking order and custom data, tells listeners
 * about changes, and saves and restores all of it through a ValueTree. Name, geometry and custom
 * data are guarded by propertyLock, while selection and stacking order are atomics. Setters store
 * under the lock, release it and only then notify, so listeners run without this call holding it.
 * Custom data that is an object or array is stored as prefixed JSON text, with blocks of bytes
 * turned into strings on the way out and back into bytes on the way in.
 */
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"

#include "lumora_core/Models/LumoraNodes/LumoraNodeStateKeys.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/UntrustedText.h"
#include "lumora_core/utils/ValueTreeKeys.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace LumoraNodes
{
namespace
{
using ScopedPropertyLock = LumoraNode::PropertyLock::ScopedLockType;

// One counter for all nodes; the first stamp handed out is 1.
std::atomic<std::uint64_t> nextCreationStamp { 1 };

/** Removes the top-level type marker from the object the var refers to (the
    object itself, so every var sharing it sees the change). */
void removeTopLevelTypeMarker (const juce::var& value)
{
    // Null for arrays and plain values, which are left alone. Markers in nested objects stay.
    if (auto* object = value.getDynamicObject())
        object->removeProperty (juce::Identifier (LumoraSerialization::kTypeMarker));
}

/** Blocks of bytes are looked for down to this level of custom data; the JSON
    reader refuses deeper text anyway. */
constexpr int kMaxCustomDataDepth = lumora::json::kMaxNestingDepth;

/** Rewrites the leaves of `value` that `transform` changes (it returns true and
    sets its output for those), copying each array or object on the way to such a
    leaf. True, with `out` set, when something changed; `value` itself is never
    changed. */
template <typename LeafTransform>
bool rewriteNestedLeaves (const juce::var& value, int depth, LeafTransform& transform, juce::var& out)
{
    // Bounds the recursion. Leaves below this level stay as they are, which the caller sees as no
    // change.
    if (depth >= kMaxCustomDataDepth)
        return false;

    if (auto* array = value.getArray())
    {
        // Filled at the first changed element, so an array without changes costs no copy. Elements
        // are replaced one for one, so index i means the same place in both arrays.
        std::optional<juce::Array<juce::var>> copy;

        for (int i = 0; i < array->size(); ++i)
        {
            juce::var rewritten;

            // The transform gets the element first; only one that it declines is searched for
            // nested leaves.
            if (transform (array->getReference (i), rewritten)
                || rewriteNestedLeaves (array->getReference (i), depth + 1, transform, rewritten))
            {
                if (! copy.has_value())
                    copy = *array;

                copy->set (i, rewritten);
            }
        }

        if (copy.has_value())
            out = juce::var (std::move (*copy));

        // On false, `out` has not been set, so callers must go on using the original value.
        return copy.has_value();
    }

    if (auto* object = value.getDynamicObject())
    {
        juce::DynamicObject::Ptr copy;

        // Walks the original's properties while the writes go to the copy, so the loop's container
        // never changes under it.
        for (const auto& property : object->getProperties())
        {
            juce::var rewritten;

            if (transform (property.value, rewritten) || rewriteNestedLeaves (property.value, depth + 1, transform, rewritten))
            {
                // A shallow copy: nested objects stay shared with the original, and just the
                // properties that changed are then replaced by rewritten ones.
                if (copy == nullptr)
                    copy = new juce::DynamicObject (*object);

                copy->setProperty (property.name, rewritten);
            }
        }

        if (copy != nullptr)
            out = juce::var (copy.get());

        return copy != nullptr;
    }

    return false;
}

/** Blocks of bytes inside an object or array become binary storage strings. */
juce::var encodeNestedBinary (const juce::var& value)
{
    // The walk tests the children of a value, not the value itself, so custom data that is one
    // bare block of bytes comes back unchanged.
    auto toStorageString = [] (const juce::var& leaf, juce::var& out)
    {
        if (! leaf.isBinaryData())
            return false;

        out = LumoraSerialization::sanitizeVarForXml (leaf);
        return true;
    };

    juce::var encoded;
    return rewriteNestedLeaves (value, 0, toStorageString, encoded) ? encoded : value;
}

/** Binary storage strings inside an object or array become blocks of bytes. */
juce::var decodeNestedBinary (const juce::var& value)
{
    auto toBlock = [] (const juce::var& leaf, juce::var& out)
    {
        // Strings without the binary prefix are ordinary text and stay so.
        if (! LumoraSerialization::hasStoragePrefix (leaf, LumoraSerialization::kBinaryPrefix))
            return false;

        out = LumoraSerialization::decodeBinaryVarFromStorage (leaf);
        return true;
    };

    juce::var decoded;
    return rewriteNestedLeaves (value, 0, toBlock, decoded) ? decoded : value;
}

/** Rounds half to even, clamped to the int range; NaN gives 0. */
int roundedToInt (double value) noexcept
{
    if (std::isnan (value))
        return 0;

    // With the default rounding mode, 2.5 gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint (value);

    // The limits are tested before the cast, because converting a double outside the int range is
    // undefined. Infinities end here or in the next test.
    if (rounded >= static_cast<double> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();

    if (rounded <= static_cast<double> (std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();

    return static_cast<int> (rounded);
}

/** The first of the two properties that the tree has, as a double; `fallback`
    when it has neither. */
double readDoubleProperty (const juce::ValueTree& tree, const char* name, const char* olderName, double fallback)
{
    const juce::Identifier key (name);

    // A value that is no finite number within the canvas bounds keeps the fallback.
    const auto checked = [fallback] (const juce::var& value)
    {
        return lumora::untrusted::numberWithin (value, -lumora::untrusted::kMaxCanvasCoordinate,
                                                lumora::untrusted::kMaxCanvasCoordinate).value_or (fallback);
    };

    // Presence decides, not validity: when the newer property exists but holds no usable number,
    // the result is the fallback and the older property is not consulted.
    if (tree.hasProperty (key))
        return checked (tree.getProperty (key));

    const juce::Identifier olderKey (olderName);

    if (tree.hasProperty (olderKey))
        return checked (tree.getProperty (olderKey));

    return fallback;
}
} // namespace

//==============================================================================
LumoraNode::LumoraNode (unsigned int id, NodeType type, const juce::String& name)
    : nodeId (id),
      nodeType (type),
      creationStamp (allocateCreationStamp()),
      displayName (name),
      customData (new juce::DynamicObject())
{
}

LumoraNode::~LumoraNode() = default;

std::uint64_t LumoraNode::allocateCreationStamp() noexcept
{
    // The atomic increment gives nodes built on different threads different stamps.
    return nextCreationStamp.fetch_add (1);
}

//==============================================================================
juce::String LumoraNode::getDisplayName() const
{
    const ScopedPropertyLock lock (propertyLock);
    return displayName;
}

void LumoraNode::setDisplayName (const juce::String& newName)
{
    {
        const ScopedPropertyLock lock (propertyLock);

        // An equal name returns early, so listeners hear of real changes only.
        if (displayName == newName)
            return;

        displayName = newName;
    }

    // Outside the inner scope, so the lock is already released when listeners run and may read
    // this node.
    notifyDisplayNameChanged();
}

juce::Point<double> LumoraNode::getPosition() const
{
    const ScopedPropertyLock lock (propertyLock);
    return position;
}

void LumoraNode::storePositionWithoutNotification (const juce::Point<double>& newPosition)
{
    const ScopedPropertyLock lock (propertyLock);
    position = newPosition;
}

void LumoraNode::storeSizeWithoutNotification (const juce::Point<double>& newSize)
{
    const ScopedPropertyLock lock (propertyLock);
    size = newSize;
}

void LumoraNode::setPosition (const juce::Point<double>& newPosition)
{
    {
        const ScopedPropertyLock lock (propertyLock);

        if (position == newPosition)
            return;

        position = newPosition;
    }

    notifyPositionChanged();
}

juce::Point<double> LumoraNode::getSize() const
{
    const ScopedPropertyLock lock (propertyLock);
    return size;
}

void LumoraNode::setSize (const juce::Point<double>& newSize)
{
    {
        const ScopedPropertyLock lock (propertyLock);

        if (size == newSize)
            return;

        size = newSize;
    }

    notifySizeChanged();
}

juce::Rectangle<double> LumoraNode::getBounds() const
{
    // Both values are read under one lock, so the rectangle never mixes the old position with the
    // new size of a concurrent setBounds.
    const ScopedPropertyLock lock (propertyLock);
    return { position.x, position.y, size.x, size.y };
}

void LumoraNode::setBounds (const juce::Rectangle<double>& newBounds)
{
    const juce::Point<double> newPosition { newBounds.getX(), newBounds.getY() };
    const juce::Point<double> newSize { newBounds.getWidth(), newBounds.getHeight() };
    // The flags carry the outcome out of the locked scope, since notifications must wait until the
    // lock is released. Moving a 100 by 50 node without resizing it sets only positionChanged.
    bool positionChanged = false;
    bool sizeChanged = false;

    {
        // Position and size are stored together, so a listener told about the position already
        // finds the new size.
        const ScopedPropertyLock lock (propertyLock);

        if (position != newPosition)
        {
            position = newPosition;
            positionChanged = true;
        }

        if (size != newSize)
        {
            size = newSize;
            sizeChanged = true;
        }
    }

    if (positionChanged)
        notifyPositionChanged();

    if (sizeChanged)
        notifySizeChanged();
}

juce::Point<int> LumoraNode::getPreferredSize() const
{
    const ScopedPropertyLock lock (propertyLock);
    return { roundedToInt (size.x), roundedToInt (size.y) };
}

void LumoraNode::setSelected (bool shouldBeSelected)
{
    // exchange stores the value and returns the previous one in a single step, so when two threads
    // set the same new state, just one of them notifies.
    if (selected.exchange (shouldBeSelected) != shouldBeSelected)
        notifySelectionChanged();
}

void LumoraNode::setZOrder (int newZOrder)
{
    if (zOrder.exchange (newZOrder) != newZOrder)
        notifyZOrderChanged();
}

//==============================================================================
juce::var LumoraNode::getCustomData() const
{
    const ScopedPropertyLock lock (propertyLock);
    // Copying a var that holds an object copies a reference, so the caller gets the node's own
    // object. getCustomDataCopy gives an independent one.
    return customData;
}

juce::var LumoraNode::getCustomData (const juce::String& key) const
{
    const ScopedPropertyLock lock (propertyLock);

    // A missing key and custom data that is no object both end in a void var, so callers cannot
    // tell the two apart.
    if (auto* object = customData.getDynamicObject())
        return object->getProperty (juce::Identifier (key));

    return {};
}

void LumoraNode::setCustomData (const juce::var& data)
{
    {
        // Stored without a comparison, so listeners are told even when the same data is set again.
        const ScopedPropertyLock lock (propertyLock);
        customData = data;
    }

    notifyCustomDataChanged();
}

void LumoraNode::setCustomData (const juce::String& key, const juce::var& value)
{
    juce::var updated;
    bool changed = false;

    {
        const ScopedPropertyLock lock (propertyLock);
        const juce::Identifier property (key);
        juce::DynamicObject::Ptr object;

        if (customData.isObject())
        {
            object = customData.getDynamicObject();

            if (object == nullptr)
                return; // an object of some other kind: left alone

            // A missing property reads as void, so setting a void value on an absent key counts as
            // no change and adds nothing.
            if (! (object->getProperty (property) == value))
            {
                // Changes the object in place, so vars obtained earlier from getCustomData see the
                // new value too.
                object->setProperty (property, value);
                changed = true;
            }
        }
        else
        {
            // Data that is no object, such as void, a number or text, is replaced by a new object
            // holding just this property.
            object = new juce::DynamicObject();
            object->setProperty (property, value);
            changed = true;
        }

        // The var holds its own reference, which keeps the object alive once the lock is released.
        updated = juce::var (object.get());
    }

    // Called after the scope above has released the lock, as setCustomData takes it again. It
    // stores the object and sends the one notification.
    if (changed)
        setCustomData (updated);
}

void LumoraNode::setCustomDataWithoutCallback (const juce::var& data)
{
    setCustomData (data);
}

juce::DynamicObject::Ptr LumoraNode::getCustomDataCopy() const
{
    const ScopedPropertyLock lock (propertyLock);

    // clone also duplicates nested objects and arrays, so the caller may edit the result freely
    // without the lock.
    if (auto* object = customData.getDynamicObject())
        return object->clone();

    // Custom data of another kind gives an empty object, so callers need no null check.
    return juce::DynamicObject::Ptr (new juce::DynamicObject());
}

//==============================================================================
void LumoraNode::addListener (Listener* listener)
{
    // The list is created with the first listener; until then the pointer is null, which
    // removeListener and callListeners both check.
    if (listeners == nullptr)
        listeners = std::make_unique<ListenerListType>();

    listeners->add (listener);
}

void LumoraNode::removeListener (Listener* listener)
{
    if (listeners != nullptr)
        listeners->remove (listener);
}

template <typename Callback>
void LumoraNode::callListeners (Callback&& callback)
{
    if (listeners != nullptr)
        listeners->call (std::forward<Callback> (callback));
}

void LumoraNode::notifyDisplayNameChanged()
{
    callListeners ([this] (Listener& l) { l.nodeDisplayNameChanged (this); });
}

void LumoraNode::notifyPositionChanged()
{
    callListeners ([this] (Listener& l) { l.nodePositionChanged (this); });
}

void LumoraNode::notifySizeChanged()
{
    callListeners ([this] (Listener& l) { l.nodeSizeChanged (this); });
}

void LumoraNode::notifySelectionChanged()
{
    callListeners ([this] (Listener& l) { l.nodeSelectionChanged (this); });
}

void LumoraNode::notifyZOrderChanged()
{
    callListeners ([this] (Listener& l) { l.nodeZOrderChanged (this); });
}

void LumoraNode::notifyCustomDataChanged()
{
    callListeners ([this] (Listener& l) { l.nodeCustomDataChanged (this); });
}

//==============================================================================
juce::ValueTree LumoraNode::saveState() const
{
    namespace Keys = NodeStateKeys;

    juce::ValueTree tree (Keys::kNodeTreeType);

    // Held for the rest of the save, so name, geometry and custom data come from the same moment.
    const ScopedPropertyLock lock (propertyLock);

    // The id and the type are written but not read back by loadState: a loaded node keeps those it
    // was constructed with.
    tree.setProperty (Keys::kNodeId, static_cast<int> (nodeId), nullptr);
    // Saved as the enum's number, so renumbering NodeType would change the meaning of trees
    // already saved.
    tree.setProperty (Keys::kNodeType, static_cast<int> (nodeType), nullptr);
    tree.setProperty (Keys::kDisplayName, displayName, nullptr);
    tree.setProperty (Keys::kPositionX, position.x, nullptr);
    tree.setProperty (Keys::kPositionY, position.y, nullptr);
    tree.setProperty (Keys::kSizeX, size.x, nullptr);
    tree.setProperty (Keys::kSizeY, size.y, nullptr);
    tree.setProperty (Keys::kSelected, selected.load(), nullptr);
    tree.setProperty (Keys::kZOrder, zOrder.load(), nullptr);
    // The same position and size again under the older names, which loadState reads when the newer
    // ones are absent.
    tree.setProperty (Keys::kLegacyX, position.x, nullptr);
    tree.setProperty (Keys::kLegacyY, position.y, nullptr);
    tree.setProperty (Keys::kLegacyWidth, size.x, nullptr);
    tree.setProperty (Keys::kLegacyHeight, size.y, nullptr);
    tree.setProperty (Keys::kCustomData, serializeCustomDataForStorage (customData), nullptr);

    return tree;
}

bool LumoraNode::loadState (const juce::ValueTree& tree)
{
    namespace Keys = NodeStateKeys;

    // A foreign or invalid tree is refused before anything is touched, and no notification is
    // sent.
    if (! tree.isValid() || ! tree.hasType (Keys::kNodeTreeType))
        return false;

    {
        const ScopedPropertyLock lock (propertyLock);

        // The newer name property wins over the older; with neither, the current name stays.
        if (tree.hasProperty (Keys::kDisplayName))
            displayName = tree.getProperty (Keys::kDisplayName).toString();
        else if (tree.hasProperty (Keys::kLegacyName))
            displayName = tree.getProperty (Keys::kLegacyName).toString();

        // Each number falls back to its current value on its own, so a tree with only a valid x
        // moves the node horizontally and keeps the rest.
        position.x = readDoubleProperty (tree, Keys::kPositionX, Keys::kLegacyX, position.x);
        position.y = readDoubleProperty (tree, Keys::kPositionY, Keys::kLegacyY, position.y);
        size.x = readDoubleProperty (tree, Keys::kSizeX, Keys::kLegacyWidth, size.x);
        size.y = readDoubleProperty (tree, Keys::kSizeY, Keys::kLegacyHeight, size.y);

        if (tree.hasProperty (Keys::kCustomData))
            customData = deserializeCustomDataFromStorage (tree.getProperty (Keys::kCustomData));
    }

    // Stored directly: the six notifications below are the only ones a load sends.
    selected.store (static_cast<bool> (tree.getProperty (Keys::kSelected, false)));

    // A missing or unusable order keeps the current one, whereas a missing selection above resets
    // to unselected.
    if (tree.hasProperty (Keys::kZOrder))
        if (const auto z = lumora::untrusted::intWithinRange (tree.getProperty (Keys::kZOrder)))
            zOrder.store (*z);

    // Sent whether or not the values differ, and only after everything is stored, so the first
    // listener called already sees the complete new state.
    notifyDisplayNameChanged();
    notifyPositionChanged();
    notifySizeChanged();
    notifySelectionChanged();
    notifyZOrderChanged();
    notifyCustomDataChanged();
    return true;
}

//==============================================================================
juce::var LumoraNode::serializeCustomDataForStorage (const juce::var& value)
{
    // Plain values are stored as they are, without the prefix, and take the unprefixed route on
    // loading.
    if (! value.isObject() && ! value.isArray())
        return value;

    const juce::String prefix (LumoraSerialization::kCustomJsonPrefix);

    // JUCE's writer can only write objects that are juce::DynamicObjects; another
    // kind of object would give no text (and a failed assertion), so it is stored
    // as an empty object straight away.
    if (value.isObject() && ! value.isArray() && value.getDynamicObject() == nullptr)
        return prefix + "{}";

    // Acts on the object passed in, so saving a node also drops the marker from its live data.
    removeTopLevelTypeMarker (value);

    // Bytes become strings first, since JSON has no type for them.
    const auto text = juce::JSON::toString (encodeNestedBinary (value));
    // Empty text is replaced by an empty object, so there is always JSON after the prefix.
    return prefix + (text.isEmpty() ? juce::String ("{}") : text);
}

juce::var LumoraNode::customDataForJson (const juce::var& value)
{
    return encodeNestedBinary (value);
}

juce::var LumoraNode::deserializeCustomDataFromStorage (const juce::var& stored)
{
    // The prefix tells JSON text written by serializeCustomDataForStorage from a string that is
    // itself the custom data.
    const char* prefix = LumoraSerialization::kCustomJsonPrefix;

    if (LumoraSerialization::hasStoragePrefix (stored, prefix))
    {
        // strlen counts bytes and substring counts characters, so the prefix must stay plain ASCII
        // for the cut to fall in the right place.
        const auto payload = stored.toString().substring (static_cast<int> (std::strlen (prefix)));
        juce::var parsed;

        // A failed parse does not fail the load; control falls through to the code below.
        if (lumora::json::parseUntrusted (payload, parsed))
        {
            removeTopLevelTypeMarker (parsed);
            // The reverse of saving: the text is parsed first, then the marked strings inside
            // become bytes again.
            return decodeNestedBinary (parsed);
        }
    }

    // Reached by unprefixed values and by prefixed text that did not parse; the latter is returned
    // as the stored string, prefix included.
    juce::var result (stored);
    removeTopLevelTypeMarker (result);
    return decodeNestedBinary (result);
}
} // namespace LumoraNodes
