/*
 * Checks the panner's layout tables and gain functions directly, without a node or audio. A layout
 * and a variant select a channel map, the map says which speaker role sits at which index, and the
 * gain functions fill arrays indexed in that order. The bare indices in the assertions therefore
 * hold only for the map passed in. Object mode gives one set of gains for a single source, channel
 * mode gives one set for each of two inputs, and the matrix covers a full multichannel input.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"

#include <cmath>
#include <vector>

using namespace LumoraNodes;
using R = ChannelRole;

namespace
{
using Gains = std::array<float, maxPannerChannels>;

// Cuts the fixed-size role array down to the channels in use, so that it can be compared with a
// list of exactly that length.
std::vector<ChannelRole> rolesOf (const LayoutChannelMap& map)
{
    return { map.roles.begin(), map.roles.begin() + map.numChannels };
}

// The defaults describe a source at ear level with no LFE send, a centre share of one half and the
// SMPTE order. Height and LFE stand in a different order here than in the function called below.
Gains objectGains (float x, float y, SpeakerLayout layout, PanningLaw law, float lfe = 0.0f, float height = 0.0f,
                   float centre = 0.5f, LayoutVariant variant = LayoutVariant::Smpte)
{
    // Starts at zero, so a channel that the calculation leaves alone reads as silent.
    Gains gains {};
    const auto& map = getLayoutMap (layout, variant);
    calculateSpeakerGainsWithMap (x, y, height, layout, law, map.numChannels, gains, lfe, map, centre);
    return gains;
}
} // namespace

TEST (PannerLayoutTests, TheTableGivesEachLayoutAndVariantItsChannelOrder)
{
    struct Case
    {
        SpeakerLayout layout;
        LayoutVariant variant;
        std::vector<ChannelRole> roles;
    };

    // In the LFE-last order the speakers behind the LFE move up by one: in 5.1 the surrounds go
    // from indices 4 and 5 to 3 and 4. Quad and stereo have no LFE to move, and quad reads the
    // same in both orders listed.
    const Case cases[] = {
        { SpeakerLayout::Surround51, LayoutVariant::Film, { R::Left, R::Centre, R::Right, R::SurroundLeft, R::SurroundRight, R::Lfe } },
        { SpeakerLayout::Surround51, LayoutVariant::LfeLast, { R::Left, R::Right, R::Centre, R::SurroundLeft, R::SurroundRight, R::Lfe } },
        { SpeakerLayout::Surround51, LayoutVariant::Smpte, { R::Left, R::Right, R::Centre, R::Lfe, R::SurroundLeft, R::SurroundRight } },
        { SpeakerLayout::Quad, LayoutVariant::Smpte, { R::Left, R::Right, R::RearLeft, R::RearRight } },
        { SpeakerLayout::Quad, LayoutVariant::CoreAudioAAC, { R::Left, R::Right, R::RearLeft, R::RearRight } },
        { SpeakerLayout::LCR, LayoutVariant::CoreAudioAAC, { R::Centre, R::Left, R::Right } },
        { SpeakerLayout::Stereo, LayoutVariant::LfeLast, { R::Left, R::Right } },
        { SpeakerLayout::Surround71, LayoutVariant::CoreAudioAAC,
          { R::Centre, R::Left, R::Right, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight, R::Lfe } },
        { SpeakerLayout::Atmos714, LayoutVariant::LfeLast,
          { R::Left, R::Right, R::Centre, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight, R::TopFrontLeft,
            R::TopFrontRight, R::TopRearLeft, R::TopRearRight, R::Lfe } },
        // An unknown variant falls back to the layout's SMPTE order.
        { SpeakerLayout::Surround51, (LayoutVariant) 7, { R::Left, R::Right, R::Centre, R::Lfe, R::SurroundLeft, R::SurroundRight } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "layout " << (int) c.layout << " variant " << (int) c.variant);
        const auto& map = getLayoutMap (c.layout, c.variant);
        EXPECT_EQ (rolesOf (map), c.roles);
        EXPECT_EQ (map.numChannels, getChannelCountForLayout (c.layout));

        // Entries past the channel count must be None, so that a search over the whole array
        // cannot find a speaker that the layout lacks.
        for (int i = map.numChannels; i < maxPannerChannels; ++i)
            EXPECT_EQ (map.roles[(size_t) i], R::None);
    }
}

TEST (PannerLayoutTests, ObjectModeStereoGainsFollowTheLaw)
{
    struct Case
    {
        PanningLaw law;
        float expected;
    };

    // At the centre, equal power gives 0.7071 a side and linear 0.5. The -4.5 dB law is a blend:
    // 0.462 * 0.7071 + 0.269 is about 0.5957, which is -4.5 dB.
    for (const auto& c : { Case { PanningLaw::EqualPower, 0.70710677f }, Case { PanningLaw::Linear, 0.5f },
                           Case { PanningLaw::ZeroDb, 1.0f }, Case { PanningLaw::Minus4p5dB, 0.462f * 0.70710677f + 0.269f } })
    {
        SCOPED_TRACE ((int) c.law);
        const auto gains = objectGains (0.5f, 0.5f, SpeakerLayout::Stereo, c.law);
        EXPECT_NEAR (gains[0], c.expected, 1.0e-6f);
        EXPECT_NEAR (gains[1], c.expected, 1.0e-6f);
        EXPECT_LE (gains[0], 1.0f);

        for (int i = 2; i < maxPannerChannels; ++i)
            EXPECT_EQ (gains[(size_t) i], 0.0f);
    }

    // Depth plays no part in stereo.
    const auto front = objectGains (0.3f, 0.0f, SpeakerLayout::Stereo, PanningLaw::EqualPower);
    // The whole arrays are compared for exact equality, so depth may not even change the rounding.
    EXPECT_EQ (objectGains (0.3f, 0.5f, SpeakerLayout::Stereo, PanningLaw::EqualPower), front);
    EXPECT_EQ (objectGains (0.3f, 1.0f, SpeakerLayout::Stereo, PanningLaw::EqualPower), front);
}

TEST (PannerLayoutTests, EqualPowerStereoGainsKeepUnitPowerAcrossThePad)
{
    for (int i = 0; i <= 100; ++i)
    {
        const float x = (float) i / 100.0f;
        const auto gains = objectGains (x, 0.5f, SpeakerLayout::Stereo, PanningLaw::EqualPower);
        // Equal power follows a cosine and a sine of the same angle, whose squares add up to 1 at
        // each of the 101 positions.
        EXPECT_NEAR (gains[0] * gains[0] + gains[1] * gains[1], 1.0f, 1.0e-6f) << "x " << x;
    }
}

TEST (PannerLayoutTests, SurroundObjectGainsHandleLfeCentreAndHeight)
{
    // The LFE gain is the send itself and is left out of the normalisation.
    for (float x : { 0.0f, 0.4f, 1.0f })
    {
        const auto gains = objectGains (x, 0.2f, SpeakerLayout::Surround51, PanningLaw::EqualPower, 0.8f);
        // Index 3 is the LFE in the SMPTE 5.1 order. The comparison is exact because the send is
        // passed through without scaling.
        EXPECT_EQ (gains[3], 0.8f) << "x " << x;

        float power = 0.0f;
        // The five full-range speakers, leaving out the LFE at index 3; their power stays within 1
        // although the LFE adds 0.8 on top.
        for (int i : { 0, 1, 2, 4, 5 })
            power += gains[(size_t) i] * gains[(size_t) i];

        EXPECT_LE (power, 1.0f + 1.0e-6f) << "x " << x;
    }

    // Centre percent 1 sends a centred source to C alone; 0 keeps C silent.
    const auto centred = objectGains (0.5f, 0.0f, SpeakerLayout::Surround51, PanningLaw::EqualPower, 0.0f, 0.0f, 1.0f);
    // Index 2 is the centre speaker in this order.
    EXPECT_NEAR (centred[2], 1.0f, 1.0e-6f);
    for (int i : { 0, 1, 4, 5 })
        EXPECT_NEAR (centred[(size_t) i], 0.0f, 1.0e-6f) << i;

    const auto phantom = objectGains (0.5f, 0.0f, SpeakerLayout::Surround51, PanningLaw::EqualPower, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ (phantom[2], 0.0f);
    // With the centre speaker out of play, the front pair shares the source at equal power, 0.7071
    // each.
    EXPECT_NEAR (phantom[0], 0.70710677f, 1.0e-6f);
    EXPECT_NEAR (phantom[1], 0.70710677f, 1.0e-6f);

    // Atmos: height 1 empties the bed, height 0 the top layer.
    const auto top = objectGains (0.3f, 0.4f, SpeakerLayout::Atmos714, PanningLaw::EqualPower, 0.0f, 1.0f);
    const auto bed = objectGains (0.3f, 0.4f, SpeakerLayout::Atmos714, PanningLaw::EqualPower, 0.0f, 0.0f);

    // The bed without its LFE, index 3; indices 8 to 11 are the four top speakers.
    for (int i : { 0, 1, 2, 4, 5, 6, 7 })
        EXPECT_EQ (top[(size_t) i], 0.0f) << i;
    for (int i : { 8, 9, 10, 11 })
    {
        EXPECT_EQ (bed[(size_t) i], 0.0f) << i;
        EXPECT_GT (top[(size_t) i], 0.0f) << i;
    }
}

TEST (PannerLayoutTests, ChannelModeGainsCollapseTowardsTheSide)
{
    const auto& stereo = getLayoutMap (SpeakerLayout::Stereo, LayoutVariant::Smpte);
    // Both arrays are reused from call to call, so the zeros expected later also show that old
    // gains are overwritten: right[1] is 1 after the centre call and 0 after the next.
    Gains left {}, right {};

    // At the centre and at the far left each input sits on a single speaker, where all four laws
    // agree.
    for (auto law : { PanningLaw::Linear, PanningLaw::EqualPower, PanningLaw::Minus4p5dB, PanningLaw::ZeroDb })
    {
        SCOPED_TRACE ((int) law);
        calculateChannelPanningGainsWithMap (0.5f, 0.0f, 2, 2, law, left, right, 0.0f, stereo);
        EXPECT_NEAR (left[0], 1.0f, 1.0e-6f);
        EXPECT_NEAR (left[1], 0.0f, 1.0e-6f);
        EXPECT_NEAR (right[0], 0.0f, 1.0e-6f);
        EXPECT_NEAR (right[1], 1.0f, 1.0e-6f);

        // Far left, the right input has moved fully onto the left output, and the left input stays
        // where it was.
        calculateChannelPanningGainsWithMap (0.0f, 0.0f, 2, 2, law, left, right, 0.0f, stereo);
        EXPECT_NEAR (left[0], 1.0f, 1.0e-6f);
        EXPECT_NEAR (right[0], 1.0f, 1.0e-6f);
        EXPECT_NEAR (right[1], 0.0f, 1.0e-6f);
    }

    // Halfway between centre and far left, the right input is halfway across the pair, hence
    // 0.7071 on both outputs.
    calculateChannelPanningGainsWithMap (0.25f, 0.0f, 2, 2, PanningLaw::EqualPower, left, right, 0.0f, stereo);
    EXPECT_NEAR (right[0], 0.70710677f, 1.0e-6f);
    EXPECT_NEAR (right[1], 0.70710677f, 1.0e-6f);

    // Fully to the back in 5.1: the front pair is silent and the surround pair carries both inputs.
    const auto& surround = getLayoutMap (SpeakerLayout::Surround51, LayoutVariant::Smpte);
    // Six outputs are now in use; 4 and 5 are the left and right surround.
    calculateChannelPanningGainsWithMap (0.5f, 1.0f, 2, 6, PanningLaw::EqualPower, left, right, 0.0f, surround);
    EXPECT_NEAR (left[0], 0.0f, 1.0e-6f);
    EXPECT_NEAR (right[1], 0.0f, 1.0e-6f);
    EXPECT_NEAR (left[4], 1.0f, 1.0e-6f);
    EXPECT_NEAR (right[5], 1.0f, 1.0e-6f);
}

TEST (PannerLayoutTests, AFiveOneMatrixFoldsIntoStereo)
{
    const auto& stereo = getLayoutMap (SpeakerLayout::Stereo, LayoutVariant::Smpte);
    const auto& surround = getLayoutMap (SpeakerLayout::Surround51, LayoutVariant::Smpte);

    ChannelMatrixContext context;
    context.law = PanningLaw::EqualPower;
    context.outputMap = &stereo;
    context.numOutputs = 2;
    context.inputMap = &surround;
    context.numInputs = 6;
    // Stereo has no LFE channel, which -1 expresses.
    context.lfeOutput = -1;
    // Five of the six inputs are panned; the LFE input is the one left over, and its row is
    // expected to be all zero.
    context.numPannedInputs = 5;

    PannerMatrix matrix {};
    buildChannelMatrix (matrix, 0.5f, 0.0f, 0.5f, context);

    // Rows: L R C LFE Ls Rs; columns: L R.
    const float expected[6][2] = { { 1.0f, 0.0f }, { 0.0f, 1.0f }, { 0.707107f, 0.707107f },
                                   { 0.0f, 0.0f }, { 0.707107f, 0.0f }, { 0.0f, 0.707107f } };

    // The centre input is shared by both outputs at 0.7071, which keeps its power at 1. Each
    // surround goes only to its own side at 0.7071, about -3 dB.
    for (int i = 0; i < 6; ++i)
        for (int o = 0; o < 2; ++o)
            EXPECT_NEAR (matrix[(size_t) i][(size_t) o], expected[i][o], 1.0e-6f) << "input " << i << " output " << o;
}
