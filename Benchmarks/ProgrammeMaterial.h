#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

/** How programme-like material is made: on each channel a low tone (3 Hz
    higher per channel), a high tone and noise through a one-pole low-pass,
    lowpass = noisePole * lowpass + noiseInput * noise. */
struct MaterialRecipe
{
    int seed;
    float noisePole;
    float noiseInput;
    float lowToneLevel;
    double highToneHz;
    float highToneLevel;
    float noiseLevel;
    float gain;
};

/** Programme-like material at one rate, planar and interleaved. */
struct ProgrammeMaterial
{
    ProgrammeMaterial (int numChannelsToMake, double rate, double seconds, const MaterialRecipe& recipe)
        : channelCount (numChannelsToMake), frames ((int) (rate * seconds))
    {
        juce::Random random (recipe.seed);
        planar.assign ((size_t) channelCount, std::vector<float> ((size_t) frames));
        interleaved.resize ((size_t) frames * (size_t) channelCount);

        for (int ch = 0; ch < channelCount; ++ch)
        {
            float lowpass = 0.0f;

            for (int i = 0; i < frames; ++i)
            {
                const double t = i / rate;
                lowpass = recipe.noisePole * lowpass + recipe.noiseInput * (random.nextFloat() * 2.0f - 1.0f);
                const float v = recipe.gain
                                * (recipe.lowToneLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 + 3.0 * ch) * t)
                                   + recipe.highToneLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * recipe.highToneHz * t)
                                   + recipe.noiseLevel * lowpass);
                planar[(size_t) ch][(size_t) i] = v;
                interleaved[(size_t) i * (size_t) channelCount + (size_t) ch] = v;
            }
        }
    }

    int channelCount;
    int frames;
    std::vector<std::vector<float>> planar;
    std::vector<float> interleaved;
};
