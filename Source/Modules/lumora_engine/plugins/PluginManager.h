#pragma once

#include "lumora_engine/plugins/Plugin.h"

#include <functional>
#include <mutex>
#include <vector>

namespace lumora::engine
{
/** The engine's registry of built-in plug-in types and its list of known
    external plug-ins (filled by the program from its cache; hosting is the
    program's own business). */
class PluginManager
{
public:
    explicit PluginManager (Engine&);
    ~PluginManager();

    /** Called once by the engine when it starts. */
    void initialise();

    using CreateFunction = std::function<Plugin::Ptr (const PluginCreationInfo&)>;

    /** Registers a type under a type string. The first registration of a string
        wins; later ones are ignored and return false. */
    bool registerBuiltInType (const juce::String& typeName, CreateFunction create);

    /** Registers PluginClass under its type string PluginClass::xmlTypeName;
        PluginClass is constructed from a const PluginCreationInfo&. */
    template <typename PluginClass>
    bool createBuiltInType()
    {
        return registerBuiltInType (juce::String (PluginClass::xmlTypeName),
                                    [] (const PluginCreationInfo& info) -> Plugin::Ptr { return new PluginClass (info); });
    }

    bool isBuiltInType (const juce::String& typeName) const;
    juce::StringArray getBuiltInTypes() const;

    /** Creates a plug-in of the type named by the state's "type" property, or
        null for an unknown type. Exceptions from the plug-in's constructor pass
        through. */
    Plugin::Ptr createPlugin (const PluginCreationInfo&) const;

    /** A fresh state tree ("PLUGIN") for a plug-in of the given type. */
    static juce::ValueTree createPluginState (const juce::String& typeName, const juce::PluginDescription&);

    juce::KnownPluginList knownPluginList;

private:
    struct BuiltInType
    {
        juce::String name;
        CreateFunction create;
    };

    Engine& engine;
    mutable std::mutex typesLock;
    std::vector<BuiltInType> builtInTypes;
};
} // namespace lumora::engine
