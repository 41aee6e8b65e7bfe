#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include "lumora_core/Models/LumoraNodes/OrderedListenerList.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace LumoraNodes
{
/** The base of every node a graph holds, audio and annotation nodes alike.

    It carries what every node has: a numeric id and a node type fixed at
    construction, a process-wide unique creation stamp, the layout of its box on
    the canvas (display name, position, size, selection, z-order, dragging), one
    open-ended custom-data value, listeners told of each change, and its own state
    tree of type "LumoraNode".

    Display name, position, size and custom data are guarded by the property lock
    (a recursive mutex with priority inheritance), so their getters and setters
    may be called from any thread; selection, z-order and dragging are lock-free
    atomics. Notifications are sent synchronously on the thread that made the
    change, always after the property lock has been released.

    Listeners are called in the order they were added and may add or remove
    listeners during a call. The listener list has no lock: adding, removing and
    notifying must happen on one thread at a time (the message thread for nodes
    of a graph). */
class LumoraNode
{
public:
    enum class NodeType : std::int32_t
    {
        Audio = 0,
        Visual = 1
    };

    using PropertyLock = lumora::threading::PriorityInheritingRecursiveMutex;

    /** Told of changes of a node; each call receives the node that changed. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        virtual void nodePositionChanged (LumoraNode*) {}
        virtual void nodeSizeChanged (LumoraNode*) {}
        virtual void nodeSelectionChanged (LumoraNode*) {}
        virtual void nodeDisplayNameChanged (LumoraNode*) {}
        virtual void nodeCustomDataChanged (LumoraNode*) {}
        virtual void nodeZOrderChanged (LumoraNode*) {}
    };

    /** Notifies nobody. Position (0, 0), size (120, 80), not selected, z-order 0,
        not dragging, custom data an empty object. */
    LumoraNode (unsigned int nodeId, NodeType type, const juce::String& displayName);

    /** Releases listeners, custom data and name without notifying anybody. */
    virtual ~LumoraNode();

    //==============================================================================
    unsigned int getNodeId() const noexcept { return nodeId; }
    NodeType getNodeType() const noexcept { return nodeType; }

    /** The stamp drawn for this node at construction: 1 for the first node of the
        process, then 2, 3 ... never shared by two nodes of one process. */
    std::uint64_t getCreationStamp() const noexcept { return creationStamp; }

    /** Draws the next creation stamp of the process (atomic; the first is 1). */
    static std::uint64_t allocateCreationStamp() noexcept;

    /** Guards display name, position, size and custom data. Recursive: a holder
        may call any getter or setter of the node. */
    const PropertyLock& getPropertyLock() const noexcept { return propertyLock; }

    //==============================================================================
    // Layout. Setters compare under the lock, store, release the lock and only then
    // notify; an equal value notifies nobody. Values are stored without range checks.

    juce::String getDisplayName() const;
    void setDisplayName (const juce::String& newName);

    juce::Point<double> getPosition() const;
    void setPosition (const juce::Point<double>& newPosition);

    /** x is the width, y the height. */
    juce::Point<double> getSize() const;
    void setSize (const juce::Point<double>& newSize);

    juce::Rectangle<double> getBounds() const;

    /** Store the position or size under the property lock without telling the
        listeners (the graph keeps its records and the node in step this way). */
    void storePositionWithoutNotification (const juce::Point<double>& newPosition);
    void storeSizeWithoutNotification (const juce::Point<double>& newSize);

    /** Stores the changed parts under one hold of the lock, then sends
        nodePositionChanged and nodeSizeChanged for the parts that changed. */
    void setBounds (const juce::Rectangle<double>& newBounds);

    /** The size rounded to whole numbers (halves to even): x the width, y the height.
        Values beyond the int range are clamped to it, and a NaN gives 0. */
    virtual juce::Point<int> getPreferredSize() const;

    bool isSelected() const noexcept { return selected.load(); }
    void setSelected (bool shouldBeSelected);

    int getZOrder() const noexcept { return zOrder.load(); }
    void setZOrder (int newZOrder);

    bool isDragging() const noexcept { return dragging.load(); }

    /** Notifies nobody. */
    void setDragging (bool isBeingDragged) noexcept { dragging.store (isBeingDragged); }

    //==============================================================================
    // Custom data

    /** A copy of the custom data; an object or array in it is shared with the node,
        so changing it changes the node's data without a notification. */
    virtual juce::var getCustomData() const;

    /** The property `key` of the custom-data object; void when the key is absent or
        the custom data is not an object holding a juce::DynamicObject. */
    virtual juce::var getCustomData (const juce::String& key) const;

    /** Replaces the custom data, then always sends nodeCustomDataChanged. */
    virtual void setCustomData (const juce::var& data);

    /** Sets one property of the custom-data object. Custom data that is not an
        object is replaced by a new object holding just this key; an object without
        a juce::DynamicObject is left alone silently. When something changed, the
        virtual setCustomData stores the object and sends one notification. */
    virtual void setCustomData (const juce::String& key, const juce::var& value);

    /** Stores the data and tells the listeners. Here it calls setCustomData (data);
        subclasses whose setCustomData does more than store and notify override it
        to call LumoraNode::setCustomData directly. */
    virtual void setCustomDataWithoutCallback (const juce::var& data);

    /** A deep copy of the custom-data object, or a new empty object when the custom
        data is not an object holding a juce::DynamicObject. Never null. */
    juce::DynamicObject::Ptr getCustomDataCopy() const;

    //==============================================================================
    // Listeners

    /** A null listener is refused (a failed assertion) and one already added is
        ignored. */
    void addListener (Listener* listener);

    /** Removing a listener that was never added does nothing. */
    void removeListener (Listener* listener);

    // Call the matching operation on every listener in the order they were added,
    // synchronously on the calling thread.
    void notifyDisplayNameChanged();
    void notifyPositionChanged();
    void notifySizeChanged();
    void notifySelectionChanged();
    void notifyZOrderChanged();
    void notifyCustomDataChanged();

    //==============================================================================
    // State

    /** A tree of type "LumoraNode" with, in this order: "nodeId", "nodeType",
        "displayName", "positionX", "positionY", "sizeX", "sizeY", "selected",
        "zOrder", "x", "y", "width", "height" and "customData" (the custom data in
        its storage encoding). Subclasses add their own properties and children. */
    virtual juce::ValueTree saveState() const;

    /** Reads a "LumoraNode" tree; returns false and changes nothing for an invalid
        tree or one of another type. The node keeps its own id and type. Missing
        properties keep their current values, except "selected", which becomes
        false. Afterwards all six notifications are sent once each, in the order
        display name, position, size, selection, z-order, custom data. */
    virtual bool loadState (const juce::ValueTree& tree);

    //==============================================================================
    // Removal

    /** Stops every timer the node runs for itself. The registry calls it when the
        node leaves the graph, before the node waits out its retirement, so that a
        removed node costs nothing while it waits to be deleted. Message thread or
        the graph's exclusive access; may be called more than once. Does nothing
        here. */
    virtual void stopOwnTimers();

    //==============================================================================
    // Storage encoding of custom data inside a state tree

    /** An object or array becomes "__lumora_custom_json__:" followed by its JSON text
        ("{}" when the writer gives none); any other value is returned unchanged.
        A top-level "$$type$$" property is removed from the object itself first.
        Blocks of bytes anywhere inside the object or array (down to the nesting
        limit of the JSON reader) are written as binary storage strings
        ("__lumora_binary__:" + block text, see ValueTreeStorage.h), so that the
        text stays JSON and every value comes back on reading. A string value that
        itself begins with that prefix reads back as a block, as in value trees. */
    static juce::var serializeCustomDataForStorage (const juce::var& value);

    /** The reverse: a string with the prefix (any letter case) whose remainder parses
        becomes the parsed value; anything else, broken JSON included, comes back as
        it was stored. A top-level "$$type$$" of a resulting object is removed.
        Binary storage strings inside a resulting (or directly passed) object or
        array become blocks of bytes again; an object passed in that holds some is
        copied rather than changed. Text stored as plain JSON reads as before. */
    static juce::var deserializeCustomDataFromStorage (const juce::var& stored);

    /** Custom data in the form a JSON document carries it, the form the stored text
        parses to: blocks of bytes inside an object or array become binary storage
        strings (containers holding one are copied); anything else is returned as it is. */
    static juce::var customDataForJson (const juce::var& value);

private:
    using ListenerListType = OrderedListenerList<Listener>;

    template <typename Callback>
    void callListeners (Callback&& callback);

    const unsigned int nodeId;
    const NodeType nodeType;
    const std::uint64_t creationStamp;
    PropertyLock propertyLock;
    juce::String displayName;
    juce::Point<double> position { 0.0, 0.0 };
    juce::Point<double> size { 120.0, 80.0 };
    std::atomic<bool> selected { false };
    std::atomic<int> zOrder { 0 };
    std::atomic<bool> dragging { false };
    juce::var customData;
    std::unique_ptr<ListenerListType> listeners;

    JUCE_DECLARE_NON_COPYABLE (LumoraNode)
};
} // namespace LumoraNodes
