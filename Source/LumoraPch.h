#pragma once

// Precompiled for Lumora's own targets; JUCE's module sources never use it.
// The assertion hook comes first so that every jassert reports through it.
#include "Support/LumoraAssertionHook.h"
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
