/*
 * Builds the shared store on first use; C++11 makes that thread-safe.
 */
#include "lumora_core/utils/DefaultSettingsStore.h"

namespace lumora
{
DefaultSettingsStore& DefaultSettingsStore::shared()
{
    static DefaultSettingsStore instance;
    return instance;
}
} // namespace lumora
