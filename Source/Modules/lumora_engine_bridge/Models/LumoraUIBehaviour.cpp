#include "lumora_engine_bridge/Models/LumoraUIBehaviour.h"

LumoraUIBehaviour::LumoraUIBehaviour() = default;
LumoraUIBehaviour::~LumoraUIBehaviour() = default;

void LumoraUIBehaviour::showWarningAlert (const juce::String& title, const juce::String& message)
{
    lumora::engine::UIBehaviour::showWarningAlert (title, message);
}

void LumoraUIBehaviour::showInfoMessage (const juce::String& message)
{
    lumora::engine::UIBehaviour::showInfoMessage (message);
}

void LumoraUIBehaviour::runTaskWithProgressBar (lumora::engine::ThreadPoolJobWithProgress& job)
{
    // The engine layer's own hook is already the plain run on the calling
    // thread (no window, no thread, no message loop); engine tasks that would
    // show a progress window are short, and the caller keeps its order of events.
    lumora::engine::UIBehaviour::runTaskWithProgressBar (job);
}
