/*
  BEGIN_JUCE_MODULE_DECLARATION

   ID:                 lumora_engine
   vendor:             lumora
   version:            0.1.0
   name:               Lumora engine layer
   description:        Processing-graph framework, engine services, edits, devices and time stretching
   license:            Proprietary
   minimumCppStandard: 20

   dependencies:       juce_audio_basics, juce_audio_devices, juce_audio_formats, juce_audio_processors,
                       juce_audio_utils, juce_dsp, juce_events, juce_data_structures

  END_JUCE_MODULE_DECLARATION
*/

#pragma once

// The whole engine layer in one include. Project code usually writes
//   namespace tg = lumora::graph;
//   namespace te = lumora::engine;

#include "graph/AudioViews.h"
#include "graph/MidiMessageArray.h"
#include "graph/Node.h"
#include "graph/NodePlayer.h"
#include "graph/SummingNode.h"
#include "graph/LatencyProcessor.h"
#include "graph/PlayHead.h"

#include "timestretch/ResamplingQuality.h"
#include "timestretch/AudioFifo.h"
#include "timestretch/TimeStretcher.h"
