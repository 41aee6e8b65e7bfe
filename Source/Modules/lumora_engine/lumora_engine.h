#pragma once

// The whole engine layer in one include. Project code usually writes
//   namespace tg = lumora::graph;
//   namespace te = lumora::engine;

#include "lumora_engine/graph/AudioViews.h"
#include "lumora_engine/graph/MidiMessageArray.h"
#include "lumora_engine/graph/Node.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/graph/SummingNode.h"
#include "lumora_engine/graph/LatencyProcessor.h"
#include "lumora_engine/graph/PlayHead.h"

#include "lumora_engine/timestretch/ResamplingQuality.h"
#include "lumora_engine/timestretch/AudioFifo.h"
#include "lumora_engine/timestretch/TimeStretcher.h"

#include "lumora_engine/engine/EngineUtilities.h"
#include "lumora_engine/engine/EngineBehaviour.h"
#include "lumora_engine/engine/UIBehaviour.h"
#include "lumora_engine/engine/PropertyStorage.h"
#include "lumora_engine/engine/TemporaryFileManager.h"
#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/engine/BackgroundJobManager.h"
#include "lumora_engine/engine/ClipResampler.h"
#include "lumora_engine/engine/Engine.h"

#include "lumora_engine/devices/WaveDevices.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/devices/MidiAccess.h"

#include "lumora_engine/plugins/Plugin.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"

#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/edit/TempoSequence.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/edit/PluginList.h"
#include "lumora_engine/edit/Track.h"
#include "lumora_engine/edit/ActiveEdits.h"
#include "lumora_engine/edit/Edit.h"

#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine/playback/EditPlaybackContext.h"
#include "lumora_engine/playback/ProcessState.h"
#include "lumora_engine/playback/CreateNodeParams.h"
