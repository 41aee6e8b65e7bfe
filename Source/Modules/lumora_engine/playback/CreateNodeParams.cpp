/*
 * Builds the playback graph of an Edit from its wave clips. Each clip that passes the track and
 * clip filters is turned into a node with its own reader, placement and, where the rates differ, a
 * pair of resamplers. Clips that cannot be opened are left out, and the remaining nodes are
 * returned as nothing, as the single node itself, or under one summing node that owns them.
 */
#include "lumora_engine/playback/CreateNodeParams.h"

#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/edit/Track.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/graph/SummingNode.h"
#include "lumora_engine/playback/WaveClipNode.h"

namespace lumora::engine
{
namespace
{
std::unique_ptr<graph::Node> createWaveClipNode (WaveAudioClip& clip, const CreateNodeParams& params)
{
    auto& engine = clip.edit.engine;
    const auto file = clip.getAudioFile();
    auto reader = engine.getAudioFileManager().createReader (file);

    if (reader == nullptr || reader->lengthInSamples <= 0)
        return {};

    // File samples consumed per output sample: speed 2 with a 44100 Hz file played at 48000 Hz
    // gives 2 * 44100 / 48000 = 1.8375.
    const double readRatio = clip.getSpeedRatio() * reader->sampleRate / params.sampleRate;

    const auto position = clip.getPosition();
    WaveClipNode::Placement placement;
    placement.start = position.getStart();
    placement.end = position.getEnd();
    placement.offset = position.getOffset();
    placement.fadeIn = clip.getFadeIn();
    placement.fadeOut = clip.getFadeOut();
    placement.fadeInType = clip.getFadeInType();
    placement.fadeOutType = clip.getFadeOutType();
    placement.readRatio = readRatio;

    // A ratio of 1 reads straight through; any other runs through resamplers.
    std::unique_ptr<ClipResampler> left, right;

    // The tolerance absorbs rounding in the product and division above; a ratio that close is set
    // to exactly 1 in the else branch and needs no resamplers.
    if (std::abs (readRatio - 1.0) > 1.0e-9)
    {
        left = engine.createClipResampler (clip.getResamplingQuality());
        right = engine.createClipResampler (clip.getResamplingQuality());

        // Both channels need a resampler, so failing to get either one drops the clip.
        if (left == nullptr || right == nullptr)
            return {};
    }
    else
    {
        placement.readRatio = 1.0;
    }

    auto& cache = engine.getAudioFileManager().cache;
    return std::make_unique<WaveClipNode> (std::move (reader), placement, params.processState, params.readAheadThread,
                                           cache.getCacheSizeSamples(), cache.getReadTimeoutMs(),
                                           std::move (left), std::move (right));
}
} // namespace

std::unique_ptr<graph::Node> createNodeForEdit (Edit& edit, const CreateNodeParams& params)
{
    std::vector<std::unique_ptr<graph::Node>> clipNodes;

    for (auto* track : edit.getAudioTracks())
    {
        if (params.allowedTracks != nullptr && ! params.allowedTracks->contains (track))
            continue;

        for (auto* clip : track->getClips())
        {
            if (params.allowedClips != nullptr && ! params.allowedClips->contains (clip))
                continue;

            // Other kinds of clip fail the cast and add nothing.
            if (auto* wave = dynamic_cast<WaveAudioClip*> (clip))
                if (auto node = createWaveClipNode (*wave, params))
                    clipNodes.push_back (std::move (node));
        }
    }

    if (clipNodes.empty())
        return {};

    // A lone clip needs no mixing, so its node is handed over directly.
    if (clipNodes.size() == 1)
        return std::move (clipNodes.front());

    return std::make_unique<graph::SummingNode> (std::move (clipNodes));
}
} // namespace lumora::engine
