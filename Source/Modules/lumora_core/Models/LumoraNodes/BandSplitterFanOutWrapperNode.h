/*
 * Presents one output pin of a band splitter core as a node of its own, by telling the fan-out
 * base which channel count and which buffer belong to that pin.
 */
#pragma once

#include "lumora_core/Models/LumoraNodes/FanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"

/** Carries one band of a band splitter core (band 0 for a pin of 8 or more). */
class BandSplitterFanOutWrapperNode final
    : public FanOutWrapperNodeBase<LumoraBandSplitterProcessingCore, IFanOutNode::FanOutNodeType::BandSplitter>
{
public:
    using FanOutWrapperNodeBase::FanOutWrapperNodeBase;

    static constexpr const char* typeLabel = "BandSplitterFanOutWrapperNode";

protected:
    int getPinChannelCount (const LumoraBandSplitterProcessingCore& source) const override
    {
        /* The pin is passed unchanged; only the buffer lookup below falls back to band 0. */
        return source.getOutputPinChannelCount (outputPin);
    }

    const juce::AudioBuffer<float>& getPinBuffer (const LumoraBandSplitterProcessingCore& source) const noexcept override
    {
        return source.getBandBuffer (outputPin >= LumoraBandSplitterProcessingCore::maxBands ? 0 : outputPin);
    }
};
