#pragma once

// The application's services as the core sees them: non-owning pointers, all
// null by default. Every consumer accepts a null context and null entries.
// Built on the message thread before any consumer runs and not changed
// afterwards, except that the graphical application fills undoHost once during
// its audio-side start-up, before the graph exists.

class TokenRegistry; // the built-in naming tokens

namespace lumora
{
class ILumoraAppServices;
class ISettingsStore;
class IPluginLifecycleHost;
class IUndoHost;
class IKnownPluginList;

struct LumoraCoreContext
{
    ILumoraAppServices* appServices = nullptr;
    ISettingsStore* settingsStore = nullptr;
    IPluginLifecycleHost* pluginLifecycleHost = nullptr;
    IUndoHost* undoHost = nullptr;             // null in headless runs
    const TokenRegistry* tokenRegistry = nullptr;
    IKnownPluginList* knownPluginList = nullptr;
};
} // namespace lumora
