/*
 * Builds the audio engine and returns it in a context that owns it, together with an optional
 * device adapter and a borrowed plug-in manager pointer. The property storage and behaviours are
 * made first because the engine takes them over in its constructor; the folder check, plug-in
 * types, plug-in cache and device adapter then work on the finished engine. The helpers for the
 * folder, cache and adapter log a warning when something fails and return normally, so the later
 * steps still run. Because the adapter refers to the engine, a context lets go of its adapter
 * before its engine.
 */
#include "lumora_engine_bridge/Models/LumoraInitialization.h"

#include "lumora_core/render/RenderInfrastructure.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_engine_bridge/Models/LumoraOfflineEngine.h"
#include "lumora_engine_bridge/Models/LumoraSharedPropertyStorage.h"
#include "lumora_engine_bridge/Models/LumoraUIBehaviour.h"

#include <iostream>

namespace lumora
{
namespace
{
constexpr const char* kCategory = "LumoraInitialization";

void warn (const juce::String& message)
{
    logging::write (logging::Severity::Warn, kCategory, message);
}

bool startupTraceOn()
{
    return logging::isTraceEnabled ("LUMORA_STARTUP_TRACE");
}

/** The engine's temporary folder must exist before anything renders into it;
    when it cannot be made, the reason is logged and start-up goes on. */
void checkTemporaryFolder (lumora::engine::Engine& engine)
{
    const auto folder = engine.getTemporaryFileManager().getTempDirectory();
    // Stays ok when the folder already exists, so an error text can only come from an attempt to
    // create it.
    auto created = juce::Result::ok();

    if (! folder.isDirectory())
        created = folder.createDirectory();

    // The disk is asked a second time, so a folder that is still absent is logged even when
    // creation reported no error; the text after the colon is then empty.
    if (created.failed() || ! folder.isDirectory())
        warn ("Failed to create Tracktion Engine temp directory " + folder.getFullPathName() + ": "
              + created.getErrorMessage());
}

/** Fills the engine's list of known plug-ins from "PluginList.xml" in the
    program's data folder. */
void loadPluginCache (lumora::engine::Engine& engine, bool warnOnConsole,
                      const std::function<juce::File (juce::KnownPluginList&)>& source)
{
    auto& known = engine.getPluginManager().knownPluginList;
    // A given source fills the list itself during this call; the file it returns is used below
    // only for the existence check and the log lines.
    const auto cache = source ? source (known) : paths::getAppDataFolder().getChildFile ("PluginList.xml");

    if (cache.getFullPathName().isEmpty() || ! cache.existsAsFile())
    {
        warn ("No plugin cache found at " + cache.getFullPathName()
              + "; external plugins unavailable until plugins are scanned");

        if (warnOnConsole)
        {
            std::cout << "WARNING: No plugin cache found. External plugins won't be available." << std::endl;
            std::cout << "         Run the GUI app first to scan plugins, or use --scan-plugin." << std::endl;
        }
        return;
    }

    // With a source the list is already filled, and parsing the file here would replace those
    // entries.
    if (! source)
    {
        const auto xml = juce::parseXML (cache);

        if (xml == nullptr)
        {
            warn ("Failed to parse plugin cache XML: " + cache.getFullPathName());
            return;
        }

        // Replaces whatever the list held. A file that cannot be parsed has returned above, so it
        // leaves the list as it was.
        known.recreateFromXml (*xml);
    }

    const int count = known.getNumTypes(); // read under the list's own lock

    if (logging::isTraceEnabled ("LUMORA_PLUGIN_SCAN_TRACE"))
        logging::write (logging::Severity::Trace, kCategory,
                        "Loaded " + juce::String (count) + " plugin(s) from cache: " + cache.getFullPathName());
}

// Needs context.engine to be set, since the adapter is built on a reference to it.
void createDeviceAdapter (InfrastructureContext& context, const InitializationOptions& options)
{
    // The fallback store holds no user settings: a batch neither restores nor
    // stores a device.
    context.deviceAdapter = std::make_unique<TracktionDeviceAdapter> (*context.engine, &DefaultSettingsStore::shared());
    const auto code = context.deviceAdapter->initialize (options.numInputChannels, options.numOutputChannels);
    const auto text = TracktionDeviceAdapter::errorCodeToString (code);

    // The adapter stays in the context whatever the code says, so a non-null deviceAdapter does
    // not prove that its initialisation succeeded.
    if (code != TracktionDeviceAdapter::Success)
        warn ("Device adapter: " + text + " (may be normal for offline processing)");
    else if (startupTraceOn())
        logging::write (logging::Severity::Trace, kCategory, "Device adapter: " + text);
}
} // namespace

InfrastructureContext& InfrastructureContext::operator= (InfrastructureContext&& other) noexcept
{
    // The adapter refers to the engine: it goes first, as in the destructor.
    deviceAdapter.reset();
    // Destroys the engine held until now, which the old adapter no longer refers to.
    engine = std::move (other.engine);
    deviceAdapter = std::move (other.deviceAdapter);
    // Copied rather than taken over: neither context owns the manager, so other keeps the same
    // pointer.
    pluginManager = other.pluginManager;
    return *this;
}

InfrastructureContext::~InfrastructureContext()
{
    // Spelled out so that the order does not rest on how the members are declared.
    deviceAdapter.reset();
    engine.reset();
}

InfrastructureContext initializeInfrastructure (const InitializationOptions& options)
{
    InfrastructureContext context;

    auto storage = std::make_unique<LumoraSharedPropertyStorage> (options.applicationName, true, juce::File());
    std::unique_ptr<lumora::engine::UIBehaviour> ui;
    if (! options.headless)
        ui = std::make_unique<LumoraUIBehaviour>();

    if (startupTraceOn())
        logging::write (logging::Severity::Trace, kCategory,
                        "Initializing Tracktion Engine for " + options.applicationName
                            + (options.headless ? " (headless)" : " (GUI)"));

    // Ownership of storage and ui passes to the engine here. In a headless run ui is a null
    // pointer.
    context.engine = std::make_unique<lumora::engine::Engine> (std::move (storage), std::move (ui),
                                                               std::make_unique<LumoraEngineBehaviour>());

    checkTemporaryFolder (*context.engine);
    bridge::registerEnginePluginTypes (*context.engine);

    if (options.loadPluginCache)
        loadPluginCache (*context.engine, options.warnIfPluginCacheMissing, options.pluginCacheSource);

    if (options.createDeviceAdapter)
        createDeviceAdapter (context, options);

    // Without a provider the pointer keeps its default of null.
    if (options.pluginManagerProvider)
        context.pluginManager = options.pluginManagerProvider();

    runInterimOrphanSweep();
    return context;
}
} // namespace lumora
