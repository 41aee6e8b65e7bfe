#pragma once

#include <cstdint>

/** A node that wants the loudness of the source being processed (for example a
    loudness normaliser); the graph hands it over through feedLoudnessToConsumers. */
class LoudnessConsumer
{
public:
    virtual ~LoudnessConsumer() = default;

    /** True while the node still needs source loudness. */
    virtual bool needsLoudnessData() const = 0;

    /** Hands over the source's peak, RMS and integrated loudness. */
    virtual void setSourceLoudness (float peak, float rms, float lufs) = 0;

    /** True when the consumer holds a usable measurement for rendering. */
    virtual bool hasValidSourceLoudnessForRender() const = 0;

    /** Counts the measurements received; 0 for none. */
    virtual std::uint64_t getRenderGenerationToken() const = 0;
};
