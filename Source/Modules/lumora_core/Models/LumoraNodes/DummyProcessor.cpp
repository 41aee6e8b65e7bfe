/*
 * Supplies the overrides that juce::AudioProcessor demands with empty bodies or fixed neutral
 * answers, so an instance can exist without buses, an editor or any processing.
 */
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"

namespace LumoraNodes
{
DummyProcessor::DummyProcessor()
    : juce::AudioProcessor (juce::AudioProcessor::BusesProperties())
{
}

DummyProcessor::~DummyProcessor() = default;

const juce::String DummyProcessor::getName() const
{
    return "LumoraNode";
}

void DummyProcessor::prepareToPlay (double, int) {}
void DummyProcessor::releaseResources() {}
// The buffer and the MIDI messages are left exactly as they were passed in.
void DummyProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) {}

double DummyProcessor::getTailLengthSeconds() const { return 0.0; }

bool DummyProcessor::acceptsMidi() const  { return false; }
bool DummyProcessor::producesMidi() const { return false; }
bool DummyProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* DummyProcessor::createEditor() { return nullptr; }
bool DummyProcessor::hasEditor() const { return false; }

// One unnamed program, index 0, is reported, in agreement with getCurrentProgram; selecting or
// renaming has no effect.
int DummyProcessor::getNumPrograms() { return 1; }
int DummyProcessor::getCurrentProgram() { return 0; }
void DummyProcessor::setCurrentProgram (int) {}
const juce::String DummyProcessor::getProgramName (int) { return {}; }
void DummyProcessor::changeProgramName (int, const juce::String&) {}

// Nothing is written, so the values of parameters this processor owns are not saved through it.
void DummyProcessor::getStateInformation (juce::MemoryBlock&) {}
void DummyProcessor::setStateInformation (const void*, int) {}
} // namespace LumoraNodes
