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

#include "engine/EngineUtilities.h"
#include "engine/EngineBehaviour.h"
#include "engine/UIBehaviour.h"
#include "engine/PropertyStorage.h"
#include "engine/TemporaryFileManager.h"
#include "engine/AudioFile.h"
#include "engine/BackgroundJobManager.h"
#include "engine/ClipResampler.h"
#include "engine/Engine.h"

#include "devices/WaveDevices.h"
#include "devices/DeviceManager.h"

#include "plugins/Plugin.h"
#include "plugins/PluginManager.h"
#include "plugins/VolumeAndPanPlugin.h"

#include "edit/ProjectItemID.h"
#include "edit/TempoSequence.h"
#include "edit/Clip.h"
#include "edit/PluginList.h"
#include "edit/Track.h"
#include "edit/ActiveEdits.h"
#include "edit/Edit.h"

#include "playback/TransportControl.h"
#include "playback/EditPlaybackContext.h"
#include "playback/ProcessState.h"
#include "playback/CreateNodeParams.h"
