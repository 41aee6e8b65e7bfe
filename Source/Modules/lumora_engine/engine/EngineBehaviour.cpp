/*
 * Supplies the default start-up answers: all three questions get true, so only a subclass can keep
 * the engine off audio hardware.
 */
#include "lumora_engine/engine/EngineBehaviour.h"

namespace lumora::engine
{
EngineBehaviour::~EngineBehaviour() = default;
bool EngineBehaviour::autoInitialiseDeviceManager()             { return true; }
bool EngineBehaviour::shouldOpenAudioInputByDefault()           { return true; }
bool EngineBehaviour::allowDeviceManagerHardwareAccess() const  { return true; }
} // namespace lumora::engine
