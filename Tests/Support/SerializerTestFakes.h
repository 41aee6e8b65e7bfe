/*
 * Supplies fixtures for storing graphs and checking the result: a factory that gives chosen node
 * types an unusual or failing state, a graph to fill, a logger that collects messages, and a
 * comparison of parsed JSON. A test puts type names into the factory's two sets before the nodes
 * are created. The factory reads the sets on each call, and a node keeps the behaviour it was made
 * with, so later changes to the sets affect only new nodes.
 */
#pragma once

// Test doubles and helpers of the graph stored-form tests.

#include <juce_core/juce_core.h>

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraVisualNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/IUndoHost.h"

#include <memory>
#include <set>
#include <stdexcept>

namespace lumora::test
{
/** Structural equality of JSON-shaped values: objects by key set and values,
    arrays element by element, numbers by value whatever their var type. */
inline bool deepEquals (const juce::var& a, const juce::var& b)
{
    // Each kind is settled before the next is tried, and one side being of a kind requires the
    // other to be too. So the array [1] against the string "1" ends here as different and never
    // reaches the text comparison at the end.
    if (a.isArray() || b.isArray())
    {
        if (! a.isArray() || ! b.isArray() || a.size() != b.size())
            return false;

        for (int i = 0; i < a.size(); ++i)
            if (! deepEquals (a[i], b[i]))
                return false;

        return true;
    }

    auto* objectA = a.getDynamicObject();
    auto* objectB = b.getDynamicObject();

    if (objectA != nullptr || objectB != nullptr)
    {
        if (objectA == nullptr || objectB == nullptr)
            return false;

        const auto& propsA = objectA->getProperties();
        const auto& propsB = objectB->getProperties();

        // Names are unique within an object, so equal counts plus each name of A being found in B
        // prove equal key sets. Order does not matter: {"a":1,"b":2} equals {"b":2,"a":1}.
        if (propsA.size() != propsB.size())
            return false;

        for (int i = 0; i < propsA.size(); ++i)
        {
            const auto name = propsA.getName (i);

            // The contains test must come first, because getVarPointer gives null for a missing
            // name.
            if (! propsB.contains (name) || ! deepEquals (propsA.getValueAt (i), *propsB.getVarPointer (name)))
                return false;
        }

        return true;
    }

    const bool numberA = a.isInt() || a.isInt64() || a.isDouble();
    const bool numberB = b.isInt() || b.isInt64() || b.isDouble();

    // An int 1 equals a double 1.0, but not the boolean true, which is not counted as a number.
    if (numberA || numberB)
        return numberA && numberB && static_cast<double> (a) == static_cast<double> (b);

    if (a.isBool() || b.isBool())
        return a.isBool() && b.isBool() && static_cast<bool> (a) == static_cast<bool> (b);

    // JSON null is void. It must not fall through to the text comparison, where it would equal an
    // empty string.
    if (a.isVoid() || b.isVoid())
        return a.isVoid() == b.isVoid();

    return a.toString() == b.toString();
}

/** Parses JSON text the test wrote itself. */
inline juce::var parseJson (const juce::String& text)
{
    juce::var out;
    const auto result = juce::JSON::parse (text, out);
    jassert (result.wasOk());
    juce::ignoreUnused (result);
    return out;
}

/** Keeps the log lines written through juce::Logger while it exists. */
class ScopedCapturingLogger : public juce::Logger
{
public:
    ScopedCapturingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    // The previous logger must still exist here, and nested instances must end in reverse order
    // for the right one to come back.
    ~ScopedCapturingLogger() override { juce::Logger::setCurrentLogger (previous); }

    bool contains (const juce::String& text) const
    {
        const juce::ScopedLock sl (lock);

        for (const auto& line : lines)
            if (line.contains (text))
                return true;

        return false;
    }

    // Returns a copy, so a caller can walk through the lines while other threads go on logging.
    juce::StringArray getLines() const
    {
        const juce::ScopedLock sl (lock);
        return lines;
    }

protected:
    // Runs on whichever thread logs, hence the lock around each use of the lines. Messages are not
    // passed on to the previous logger.
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }

private:
    juce::Logger* previous = nullptr;
    juce::CriticalSection lock;
    juce::StringArray lines;
};

/** An annotation node whose state carries an array property, or throws. */
class ScriptedVisualNode : public LumoraNodes::LumoraVisualNode
{
public:
    ScriptedVisualNode (unsigned int id, const juce::String& type, bool throwOnSave)
        : LumoraVisualNode (id, type), throws (throwOnSave)
    {
    }

    juce::ValueTree saveState() const override
    {
        if (throws)
            throw std::runtime_error ("state unavailable");

        auto state = LumoraVisualNode::saveState();
        // Added on top of what the base class saves, so the rest of the state stays that of a
        // plain node.
        state.setProperty ("points", juce::Array<juce::var> { 1, 2, 3 }, nullptr);
        return state;
    }

private:
    const bool throws;
};

/** Makes plain annotation nodes, and scripted ones for chosen type names. */
class ScriptedAnnotationFactory final : public lumora::INodeFactory
{
public:
    std::shared_ptr<LumoraNodes::LumoraNode> createVisualNode (const juce::String& type, NodeID id) override
    {
        // This test comes before the sets, so a name listed there has an effect only if it is a
        // visual node type; others give a null pointer.
        if (! lumora::isVisualNodeType (type))
            return {};

        // Checked first, so a type named in both sets throws.
        if (throwingTypes.count (type) != 0)
            return std::make_shared<ScriptedVisualNode> (id, type, true);

        if (arrayStateTypes.count (type) != 0)
            return std::make_shared<ScriptedVisualNode> (id, type, false);

        return std::make_shared<LumoraNodes::LumoraVisualNode> (id, type);
    }

    bool isVisualNodeType (const juce::String& type) const override { return lumora::isVisualNodeType (type); }

    std::set<juce::String> throwingTypes;
    std::set<juce::String> arrayStateTypes;
};

/** An empty graph (no default nodes) for the life of the object. */
class EmptyGraph
{
public:
    explicit EmptyGraph (lumora::LumoraCoreContext* context = nullptr)
        : headless ("LUMORA_HEADLESS", "1"),
          graph (std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), context))
    {
    }

    LumoraNodeGraph& operator*() const noexcept { return *graph; }
    LumoraNodeGraph* operator->() const noexcept { return graph.get(); }

private:
    // Must stay declared before the graph: members are built in this order, so the setting is in
    // place when the graph is constructed, and it is destroyed after the graph.
    ScopedEnv headless;
    std::unique_ptr<LumoraNodeGraph> graph;
};
} // namespace lumora::test
