/*
 * Pans a node's audio into a speaker layout. The free functions turn a position, a panning law and
 * a channel map into gains; the node applies them in sub-blocks, interpolating while values glide.
 * Per block, process() captures an input and hands it to processAudioBuffer(), which picks a
 * renderer: a mono fold placed as one object, a left/right pair, or an input-by-output matrix.
 * Parameters reach the audio side as raw values, are recorded in an atomic snapshot and become
 * smoothing targets; an async dispatcher copies the snapshot back into the plain members that
 * listeners are told about. prepareProcessing() comes first: it sizes the buffers and sets the
 * smoothers.
 */
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"

#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <chrono>
#include <cmath>

namespace LumoraNodes
{
namespace
{
using R = ChannelRole;

constexpr float halfPi = 1.5707964f;
// One over the square root of two. A signal folded into two speakers at this gain keeps its power:
// 0.7071 squared is 0.5, and two of those make 1.
constexpr float foldGain = 0.707107f;
// About -140 dB. Routes at or below this gain are skipped rather than mixed.
constexpr float negligibleGain = 1.0e-7f;
// Position and send changes up to this size count as no change, both in the setters and where
// process() looks for movement.
constexpr float positionTolerance = 0.0001f;
constexpr auto destructionWaitLimit = std::chrono::milliseconds (2000);

namespace Parameters = PannerParameters;

// Ready-made strings: currentLayout() looks a parameter up by id in each block, and no
// juce::String has to be built from the literal there.
const juce::String panXId (Parameters::panX), panYId (Parameters::panY), panZId (Parameters::panZ),
    layoutVariantId (Parameters::layoutVariant), lfeSendId (Parameters::lfeSend), panningLawId (Parameters::panningLaw),
    panningModeId (Parameters::panningMode), outputLayoutId (Parameters::outputLayout), spreadId (Parameters::spread),
    centerPercentId (Parameters::centerPercent);

// The order here defines the snapshot slots. It must match the index constants and the initial
// values in the constructor, otherwise a slot would be filled from another parameter. The index is
// not range-checked. The output layout has no slot; it is read straight from its parameter.
const juce::String& snapshotId (int index)
{
    static const juce::String* const ids[] = { &panXId, &panYId, &panZId, &layoutVariantId, &lfeSendId,
                                               &panningLawId, &panningModeId, &spreadId, &centerPercentId };
    return *ids[index];
}

// Evaluated at compile time for the table below, so a role list longer than the roles array is a
// build error, not an overrun. Roles behind the list keep their value-initialised state and are
// excluded by numChannels.
constexpr LayoutChannelMap makeMap (SpeakerLayout layout, LayoutVariant variant, std::initializer_list<ChannelRole> roles)
{
    LayoutChannelMap map {};
    map.layout = layout;
    map.variant = variant;
    map.numChannels = (int) roles.size();

    int i = 0;
    for (auto role : roles)
        map.roles[(size_t) i++] = role;

    return map;
}

using SL = SpeakerLayout;
using LV = LayoutVariant;

// Channel orders for six layouts in four variants each. Within a layout the variants hold the same
// roles and differ only in order: the LFE of 5.1 is channel 3 in Smpte and channel 5 in the other
// three. Stereo and Quad are equal in all four. The size is explicit, so removing an entry would
// still compile and leave an empty map at the end.
constexpr std::array<LayoutChannelMap, 24> layoutTable {
    makeMap (SL::Stereo, LV::Smpte, { R::Left, R::Right }),
    makeMap (SL::Stereo, LV::Film, { R::Left, R::Right }),
    makeMap (SL::Stereo, LV::CoreAudioAAC, { R::Left, R::Right }),
    makeMap (SL::Stereo, LV::LfeLast, { R::Left, R::Right }),
    makeMap (SL::LCR, LV::Smpte, { R::Left, R::Right, R::Centre }),
    makeMap (SL::LCR, LV::Film, { R::Left, R::Centre, R::Right }),
    makeMap (SL::LCR, LV::CoreAudioAAC, { R::Centre, R::Left, R::Right }),
    makeMap (SL::LCR, LV::LfeLast, { R::Left, R::Right, R::Centre }),
    makeMap (SL::Quad, LV::Smpte, { R::Left, R::Right, R::RearLeft, R::RearRight }),
    makeMap (SL::Quad, LV::Film, { R::Left, R::Right, R::RearLeft, R::RearRight }),
    makeMap (SL::Quad, LV::CoreAudioAAC, { R::Left, R::Right, R::RearLeft, R::RearRight }),
    makeMap (SL::Quad, LV::LfeLast, { R::Left, R::Right, R::RearLeft, R::RearRight }),
    makeMap (SL::Surround51, LV::Smpte, { R::Left, R::Right, R::Centre, R::Lfe, R::SurroundLeft, R::SurroundRight }),
    makeMap (SL::Surround51, LV::Film, { R::Left, R::Centre, R::Right, R::SurroundLeft, R::SurroundRight, R::Lfe }),
    makeMap (SL::Surround51, LV::CoreAudioAAC, { R::Centre, R::Left, R::Right, R::SurroundLeft, R::SurroundRight, R::Lfe }),
    makeMap (SL::Surround51, LV::LfeLast, { R::Left, R::Right, R::Centre, R::SurroundLeft, R::SurroundRight, R::Lfe }),
    makeMap (SL::Surround71, LV::Smpte, { R::Left, R::Right, R::Centre, R::Lfe, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight }),
    makeMap (SL::Surround71, LV::Film, { R::Left, R::Centre, R::Right, R::SurroundLeft, R::SurroundRight, R::Lfe, R::RearLeft, R::RearRight }),
    makeMap (SL::Surround71, LV::CoreAudioAAC, { R::Centre, R::Left, R::Right, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight, R::Lfe }),
    makeMap (SL::Surround71, LV::LfeLast, { R::Left, R::Right, R::Centre, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight, R::Lfe }),
    makeMap (SL::Atmos714, LV::Smpte, { R::Left, R::Right, R::Centre, R::Lfe, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight,
                                       R::TopFrontLeft, R::TopFrontRight, R::TopRearLeft, R::TopRearRight }),
    makeMap (SL::Atmos714, LV::Film, { R::Left, R::Centre, R::Right, R::SurroundLeft, R::SurroundRight, R::Lfe, R::RearLeft, R::RearRight,
                                      R::TopFrontLeft, R::TopFrontRight, R::TopRearLeft, R::TopRearRight }),
    makeMap (SL::Atmos714, LV::CoreAudioAAC, { R::Centre, R::Left, R::Right, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight, R::Lfe,
                                              R::TopFrontLeft, R::TopFrontRight, R::TopRearLeft, R::TopRearRight }),
    makeMap (SL::Atmos714, LV::LfeLast, { R::Left, R::Right, R::Centre, R::SurroundLeft, R::SurroundRight, R::RearLeft, R::RearRight,
                                         R::TopFrontLeft, R::TopFrontRight, R::TopRearLeft, R::TopRearRight, R::Lfe }),
};

float clamp01 (float v) noexcept { return juce::jlimit (0.0f, 1.0f, v); }

/** Rounds halves away from zero and limits to lo..hi; NaN gives lo. */
int roundAndLimit (float v, int lo, int hi) noexcept
{
    // Infinities leave here too, so plus infinity gives lo, not hi.
    if (! std::isfinite (v))
        return lo;

    // The inner limit comes before the cast because converting a float outside the int range is
    // undefined. Its margin of one leaves the final decision to the outer limit: 3.7 with 0..3
    // rounds to 4 and ends at 3.
    return juce::jlimit (lo, hi, (int) std::round (juce::jlimit ((float) lo - 1.0f, (float) hi + 1.0f, v)));
}

// Cuts the fraction where roundAndLimit() rounds: 2.9 gives 2 here and 3 there. Both readers of
// the output layout use this one; if they differed, the channel count and the layout could
// disagree for a fractional value.
int truncateAndLimit (float v, int lo, int hi) noexcept
{
    if (! std::isfinite (v))
        return lo;

    return juce::jlimit (lo, hi, (int) juce::jlimit ((float) lo - 1.0f, (float) hi + 1.0f, std::trunc (v)));
}

bool isLeftSide (ChannelRole r) noexcept
{
    return r == R::Left || r == R::SurroundLeft || r == R::RearLeft || r == R::TopFrontLeft || r == R::TopRearLeft;
}

bool isRightSide (ChannelRole r) noexcept
{
    return r == R::Right || r == R::SurroundRight || r == R::RearRight || r == R::TopFrontRight || r == R::TopRearRight;
}

bool isTop (ChannelRole r) noexcept
{
    return r == R::TopFrontLeft || r == R::TopFrontRight || r == R::TopRearLeft || r == R::TopRearRight;
}

// The same position on the other side of the room. Roles without a side (centre, LFE) have no
// mirror and give None.
ChannelRole mirrorOf (ChannelRole r) noexcept
{
    switch (r)
    {
        case R::Left: return R::Right;
        case R::Right: return R::Left;
        case R::SurroundLeft: return R::SurroundRight;
        case R::SurroundRight: return R::SurroundLeft;
        case R::RearLeft: return R::RearRight;
        case R::RearRight: return R::RearLeft;
        case R::TopFrontLeft: return R::TopFrontRight;
        case R::TopFrontRight: return R::TopFrontLeft;
        case R::TopRearLeft: return R::TopRearRight;
        case R::TopRearRight: return R::TopRearLeft;
        case R::None:
        case R::Centre:
        case R::Lfe:
        default: return R::None;
    }
}

/** The top role above a bed role (None when there is none). */
ChannelRole topAbove (ChannelRole r) noexcept
{
    switch (r)
    {
        case R::Left: return R::TopFrontLeft;
        case R::Right: return R::TopFrontRight;
        // Side and rear surrounds share one top speaker per side, so callers have to add their
        // shares there instead of assigning them.
        case R::SurroundLeft:
        case R::RearLeft: return R::TopRearLeft;
        case R::SurroundRight:
        case R::RearRight: return R::TopRearRight;
        case R::None:
        case R::Centre:
        case R::Lfe:
        case R::TopFrontLeft:
        case R::TopFrontRight:
        case R::TopRearLeft:
        case R::TopRearRight:
        default: return R::None;
    }
}

// Picks the largest layout that needs no more channels than there are: 5 channels give Quad, 7
// give 5.1, 9 to 11 give 7.1. The channels left over lie beyond the map, and callers must check
// for that. A single channel gives Stereo, whose map is then longer than the input.
SpeakerLayout layoutForInputChannels (int channels) noexcept
{
    if (channels >= 12) return SL::Atmos714;
    if (channels >= 8) return SL::Surround71;
    if (channels >= 6) return SL::Surround51;
    if (channels >= 4) return SL::Quad;
    if (channels == 3) return SL::LCR;
    return SL::Stereo;
}

float interpolate (float start, float end, float t) noexcept { return start + (end - start) * t; }

// Runs from 0 at the first sample to 1 at the last, so a sub-block ends exactly on its end gains:
// a length of 5 gives 0, 0.25, 0.5, 0.75, 1. A single sample has no span to divide by and stays at
// the start value.
float rampPosition (int k, int length) noexcept
{
    return length > 1 ? (float) k / (float) (length - 1) : 0.0f;
}
} // namespace

//==============================================================================
int LayoutChannelMap::indexOf (ChannelRole role) const noexcept
{
    for (int i = 0; i < numChannels && i < maxPannerChannels; ++i)
        if (roles[(size_t) i] == role)
            return i;

    return -1;
}

int getChannelCountForLayout (SpeakerLayout layout) noexcept
{
    switch (layout)
    {
        case SL::Stereo: return 2;
        case SL::LCR: return 3;
        case SL::Quad: return 4;
        case SL::Surround51: return 6;
        case SL::Surround71: return 8;
        case SL::Atmos714: return 12;
        default: return 2;
    }
}

// Looks for the exact pair, then for the layout in Smpte order, and finally asserts in debug
// builds and returns the first entry, stereo. The reference points into the static table, so it
// stays valid while a block is processed.
const LayoutChannelMap& getLayoutMap (SpeakerLayout layout, LayoutVariant variant) noexcept
{
    for (const auto& entry : layoutTable)
        if (entry.layout == layout && entry.variant == variant)
            return entry;

    for (const auto& entry : layoutTable)
        if (entry.layout == layout && entry.variant == LV::Smpte)
            return entry;

    jassertfalse;
    return layoutTable.front();
}

// Splits a signal between two neighbours: the first gain belongs to p = 0, the second to p = 1. At
// p = 0.5 both are 0.5 with Linear, 0.707 with EqualPower (-3 dB), 0.596 with Minus4p5dB and 1
// with ZeroDb. p must already lie in 0..1; it is not limited here.
std::pair<float, float> applyPanningLaw (PanningLaw law, float p) noexcept
{
    const float theta = p * halfPi;

    switch (law)
    {
        case PanningLaw::Linear: return { 1.0f - p, p };
        case PanningLaw::Minus4p5dB:
            return { 0.462f * std::cos (theta) + 0.538f * (1.0f - p), 0.462f * std::sin (theta) + 0.538f * p };
        case PanningLaw::ZeroDb:
            // The cap holds one side at full level while the other fades in. At p = 0.25 the pair
            // is 1 and 0.541, at p = 0.5 both are 1, and beyond that the first side falls.
            return { std::min (1.4142135f * std::cos (theta), 1.0f), std::min (1.4142135f * std::sin (theta), 1.0f) };
        case PanningLaw::EqualPower:
        default: return { std::cos (theta), std::sin (theta) };
    }
}

// Gains for one source at a point in the room. Left/right, front/rear and height are worked out as
// separate factors, multiplied per speaker role, and written in the channel order of the map. The
// law then decides how the sum is limited, with the LFE kept out of it.
void calculateSpeakerGainsWithMap (float x, float y, float height, SpeakerLayout layout, PanningLaw law,
                                   int numOutputs, std::array<float, maxPannerChannels>& gains, float lfeSend,
                                   const LayoutChannelMap& map, float centerPercent) noexcept
{
    // Cleared before the early return, so channels the map does not reach stay silent as well.
    gains.fill (0.0f);

    if (numOutputs < 1)
        return;

    const float gx = clamp01 (x);
    const auto [lx, rx] = applyPanningLaw (law, gx);

    // These layouts have no rear speakers. With y left in, moving the source back would fade it
    // towards silence; 0 keeps the front gain at 1.
    const float yy = (layout == SL::Stereo || layout == SL::LCR) ? 0.0f : y;
    // Plain variables: the lambdas below capture them (clang 14 cannot capture structured bindings).
    const auto frontRear = applyPanningLaw (law, clamp01 (yy));
    const float front = frontRear.first;
    const float rear = frontRear.second;

    float fl = lx, fr = rx, fc = 0.0f;

    // The variant asked for does not matter here, since the variants of a layout hold the same
    // roles.
    if (getLayoutMap (layout, LV::Smpte).contains (R::Centre))
    {
        const float cp = clamp01 (centerPercent);
        float left = 0.0f, centre = 0.0f, right = 0.0f;

        // Pans between neighbouring speakers: left to centre in the first half, centre to right in
        // the second, each stretched to 0..1. With EqualPower, x = 0.25 becomes p = 0.5 and gives
        // left and centre 0.707 each, with the right silent.
        if (x <= 0.5f)
        {
            const auto pair = applyPanningLaw (law, clamp01 (2.0f * x));
            left = pair.first;
            centre = pair.second;
        }
        else
        {
            const auto pair = applyPanningLaw (law, clamp01 (2.0f * (x - 0.5f)));
            centre = pair.first;
            right = pair.second;
        }

        // Blends the plain left/right pan (cp = 0) with the pan through the centre speaker (cp =
        // 1). Each law blends in its own measure, so that what the law keeps constant stays
        // constant at values in between.
        switch (law)
        {
            case PanningLaw::Linear:
                // Amplitudes blend directly and still add up to 1. For x = 0.25 and cp = 0.5, left
                // is 0.375 + 0.25 = 0.625, right 0.125 and centre 0.25.
                fl = (1.0f - cp) * lx + cp * left;
                fr = (1.0f - cp) * rx + cp * right;
                fc = cp * centre;
                break;
            case PanningLaw::ZeroDb:
            {
                // Both weights reach 1 at cp = 0.5, and the larger contribution wins instead of
                // the sum. The blend therefore does not dip in the middle and does not rise above
                // 1.
                const float w = std::min (2.0f * cp, 1.0f);
                const float v = std::min (2.0f * (1.0f - cp), 1.0f);
                fl = std::max (v * lx, w * left);
                fr = std::max (v * rx, w * right);
                fc = w * centre;
                break;
            }
            case PanningLaw::EqualPower:
            case PanningLaw::Minus4p5dB:
            default:
                // Powers blend, hence the squares and the root. For x = 0.5 and cp = 0.5 under
                // EqualPower, left and right become 0.5 each and centre 0.707, and 0.25 + 0.25 +
                // 0.5 is again 1.
                fl = std::sqrt ((1.0f - cp) * lx * lx + cp * left * left);
                fr = std::sqrt ((1.0f - cp) * rx * rx + cp * right * right);
                fc = std::sqrt (cp) * centre;
                break;
        }
    }

    const float rl = lx * rear, rr = rx * rear;
    float sl = rl, sr = rr;

    if (layout == SL::Surround71 || layout == SL::Atmos714)
    {
        // With separate rear speakers the side surrounds sit halfway back: their gain is a
        // triangle over y, 0 at the front and rear walls, 0.5 at y = 0.25 and 1 at y = 0.5.
        // Layouts without them keep the rear gains set above.
        const float s = std::max (1.0f - 2.0f * std::abs (y - 0.5f), 0.0f);
        sl = s * lx;
        sr = s * rx;
    }

    const bool atmos = layout == SL::Atmos714;
    const float z = atmos ? clamp01 (height) : 0.0f;
    // The share that stays in the bed, while z goes to the top speakers. Outside Atmos it is 1, so
    // height has no effect there.
    const float k = atmos ? 1.0f - z : 1.0f;

    auto roleGain = [&] (ChannelRole role) noexcept -> float
    {
        switch (role)
        {
            case R::Left: return front * fl * k;
            case R::Right: return front * fr * k;
            case R::Centre: return front * fc * k;
            case R::Lfe: return clamp01 (lfeSend);
            case R::SurroundLeft: return sl * k;
            case R::SurroundRight: return sr * k;
            case R::RearLeft: return rl * k;
            case R::RearRight: return rr * k;
            // There is no top centre speaker, so the height share of the centre is folded equally
            // into the two front tops.
            case R::TopFrontLeft: return atmos ? front * fl * z + front * fc * z * foldGain : 0.0f;
            case R::TopFrontRight: return atmos ? front * fr * z + front * fc * z * foldGain : 0.0f;
            case R::TopRearLeft: return atmos ? rl * z : 0.0f;
            case R::TopRearRight: return atmos ? rr * z : 0.0f;
            case R::None:
            default: return 0.0f;
        }
    };

    // A buffer can have fewer channels than the layout, such as 8 for a 12-channel map. Roles
    // behind the end are dropped.
    const int n = std::min ({ map.numChannels, numOutputs, maxPannerChannels });

    for (int i = 0; i < n; ++i)
        gains[(size_t) i] = roleGain (map.roles[(size_t) i]);

    // The LFE gain is set aside and put back after the limiting. Left in, a high send would turn
    // the other speakers down, and the send itself would be scaled with them.
    const int lfeIndex = map.indexOf (R::Lfe);
    const bool lfeInRange = lfeIndex >= 0 && lfeIndex < n;
    const float lfeGain = lfeInRange ? gains[(size_t) lfeIndex] : 0.0f;

    if (lfeInRange)
        gains[(size_t) lfeIndex] = 0.0f;

    // Linear limits the sum of the amplitudes to 1, the next branch limits the total power, and
    // ZeroDb is left as it is. Gains are only ever reduced. In 7.1 with Linear, x = 0 and y = 0.5
    // give 0.5, 1 and 0.5 for front, side and rear; the sum of 2 halves them.
    if (law == PanningLaw::Linear)
    {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += std::abs (gains[(size_t) i]);

        if (sum > 1.0f)
            for (int i = 0; i < n; ++i)
                gains[(size_t) i] *= 1.0f / sum;
    }
    else if (law == PanningLaw::EqualPower || law == PanningLaw::Minus4p5dB)
    {
        float power = 0.0f;
        for (int i = 0; i < n; ++i)
            power += gains[(size_t) i] * gains[(size_t) i];

        if (power > 1.0f)
        {
            // The same point under EqualPower gives 0.707, 1 and 0.707 with a power of 2. The
            // scale of 0.707 turns them into 0.5, 0.707 and 0.5.
            const float scale = 1.0f / std::sqrt (power);
            for (int i = 0; i < n; ++i)
                gains[(size_t) i] *= scale;
        }
    }

    if (lfeInRange)
        gains[(size_t) lfeIndex] = lfeGain;
}

// Gains for a stereo source whose two sides keep their identity: leftGains holds what the left
// input sends to each output, rightGains the same for the right. Panning moves the side opposite
// to the target across and leaves the near side where it is. Height is not known here;
// processChannelModeStereo() adds it afterwards.
void calculateChannelPanningGainsWithMap (float x, float y, int numInputs, int numOutputs, PanningLaw law,
                                          std::array<float, maxPannerChannels>& leftGains,
                                          std::array<float, maxPannerChannels>& rightGains, float lfeSend,
                                          const LayoutChannelMap& map) noexcept
{
    leftGains.fill (0.0f);
    rightGains.fill (0.0f);

    if (numInputs < 1 || numOutputs < 1)
        return;

    numOutputs = std::min (numOutputs, maxPannerChannels);

    const float cx = clamp01 (x);
    const auto [lx, rx] = applyPanningLaw (law, cx);
    // Plain variables: the lambda below captures them (clang 14 cannot capture structured bindings).
    const auto frontRear = applyPanningLaw (law, clamp01 (y));
    const float front = frontRear.first;
    const float rear = frontRear.second;
    // Distance from the middle towards each side. At most one of the two is above 0: x = 0.75
    // gives pR = 0.5 and pL = 0.
    const float pL = clamp01 (2.0f * (0.5f - x));
    const float pR = clamp01 (2.0f * (x - 0.5f));

    // Two outputs ignore y, the LFE send and the map. For x = 0.75 with EqualPower the left input
    // goes to both outputs at 0.707, while the right input stays at 0 and 1.
    if (numOutputs == 2)
    {
        if (x >= 0.5f)
        {
            const auto [a, b] = applyPanningLaw (law, pR);
            leftGains[0] = a;
            leftGains[1] = b;
            rightGains[0] = 0.0f;
            rightGains[1] = 1.0f;
        }
        else
        {
            const auto [a, b] = applyPanningLaw (law, pL);
            leftGains[0] = 1.0f;
            leftGains[1] = 0.0f;
            rightGains[0] = b;
            rightGains[1] = a;
        }
    }
    else if (numOutputs == 1)
    {
        // With a single output the left/right pan acts as a mix between the two inputs.
        leftGains[0] = lx;
        rightGains[0] = rx;
    }
    else
    {
        // The left input keeps w on its side and sends v across; the right input sends p to the
        // left and keeps q. The start values mean unmoved, and the branch below changes only the
        // side that has to travel.
        float p = 0.0f, q = 1.0f, w = 1.0f, v = 0.0f;

        if (x >= 0.5f)
        {
            const auto pair = applyPanningLaw (law, pR);
            w = pair.first;
            v = pair.second;
        }
        else
        {
            const auto pair = applyPanningLaw (law, pL);
            q = pair.first;
            p = pair.second;
        }

        // Half the send per input, so the two inputs together reach the full send.
        const float lfe = lfeSend > 0.0f ? lfeSend * 0.5f : 0.0f;

        auto gainFor = [&] (ChannelRole role, float own, float other) noexcept -> float
        {
            // own: the share kept on the left side, other: the share on the right side.
            switch (role)
            {
                case R::Left: return front * own;
                case R::Right: return front * other;
                case R::SurroundLeft:
                case R::RearLeft: return rear * own;
                case R::SurroundRight:
                case R::RearRight: return rear * other;
                case R::Lfe: return lfe;
                case R::None:
                // Centre and top speakers get nothing from the pair at this stage. The tops are
                // filled later from the bed gains below them.
                case R::Centre:
                case R::TopFrontLeft:
                case R::TopFrontRight:
                case R::TopRearLeft:
                case R::TopRearRight:
                default: return 0.0f;
            }
        };

        const int n = std::min (map.numChannels, numOutputs);

        for (int i = 0; i < n; ++i)
        {
            const auto role = map.roles[(size_t) i];
            leftGains[(size_t) i] = gainFor (role, w, v);
            rightGains[(size_t) i] = gainFor (role, p, q);
        }
    }

    // Each input is limited on its own by its largest gain, which keeps the proportions within it.
    // Unlike in calculateSpeakerGainsWithMap(), the LFE gain takes part in the peak.
    for (auto* gains : { &leftGains, &rightGains })
    {
        float peak = 0.0f;
        for (int i = 0; i < numOutputs; ++i)
            peak = std::max (peak, std::abs ((*gains)[(size_t) i]));

        if (peak > 1.0f)
            for (int i = 0; i < numOutputs; ++i)
                (*gains)[(size_t) i] /= peak;
    }
}

// Rows are inputs and columns are outputs. An input keeps its role in the room; panning moves part
// of it to the mirrored role, height moves part of it up, and roles the output lacks fold into the
// front pair. Front/rear position is not an input, and the result is not normalised. Height and
// send are used as given and must already lie in 0..1.
void buildChannelMatrix (PannerMatrix& matrix, float x, float height, float lfeSend, const ChannelMatrixContext& c) noexcept
{
    for (auto& row : matrix)
        row.fill (0.0f);

    // Without both maps the matrix stays at zero, which means silence.
    if (c.outputMap == nullptr || c.inputMap == nullptr)
        return;

    const auto& outMap = *c.outputMap;
    const auto& inMap = *c.inputMap;
    // d is the distance from the middle, f the share that stays and e the share that crosses over.
    // At x = 0.5 they are 1 and 0, so every role goes to its own speaker; at x = 1 they are 0 and
    // 1.
    const float d = clamp01 (2.0f * std::abs (x - 0.5f));
    const auto [f, e] = applyPanningLaw (c.law, d);
    const bool right = x >= 0.5f;
    const float heightAmt = c.outputIsAtmos ? height : 0.0f;
    const float bedAmt = c.outputIsAtmos ? 1.0f - height : 1.0f;
    // The send is divided among the panned inputs, so that identical signals on all of them add up
    // to the send: five inputs at a send of 1 contribute 0.2 each.
    const float lfeShare = (c.lfeOutput >= 0 && c.numPannedInputs >= 1) ? lfeSend / (float) c.numPannedInputs : 0.0f;
    const int outputs = std::min ({ outMap.numChannels, c.numOutputs, maxPannerChannels });

    auto findOutput = [&] (ChannelRole role) noexcept
    {
        for (int o = 0; o < outputs; ++o)
            if (outMap.roles[(size_t) o] == role)
                return o;

        return -1;
    };

    // A role the output lacks drops its share here without any fallback; folding is left to
    // place().
    auto addToRole = [&] (int i, ChannelRole role, float g) noexcept
    {
        const int o = findOutput (role);
        if (o >= 0)
            matrix[(size_t) i][(size_t) o] += g;
    };

    // Sends a gain to a role. If the output has the role, the gain is split between bed and top by
    // height; if not, it is folded into the front speakers.
    auto place = [&] (int i, ChannelRole role, float g) noexcept
    {
        if (g <= negligibleGain)
            return;

        const int o = findOutput (role);

        if (o >= 0)
        {
            // Inputs that already are top channels keep their full gain and are not split by
            // height again.
            if (isTop (role) || ! c.outputIsAtmos)
            {
                matrix[(size_t) i][(size_t) o] += g;
                return;
            }

            // For Left at a gain of 0.8 and a height of 0.25, the bed speaker gets 0.6 and the top
            // above it 0.2.
            matrix[(size_t) i][(size_t) o] += g * bedAmt;

            if (role == R::Centre)
            {
                addToRole (i, R::TopFrontLeft, g * heightAmt * foldGain);
                addToRole (i, R::TopFrontRight, g * heightAmt * foldGain);
            }
            else if (const auto top = topAbove (role); top != R::None)
            {
                addToRole (i, top, g * heightAmt);
            }

            return;
        }

        // A missing centre goes to both front speakers at 0.707, which keeps its power. A missing
        // surround, rear or top goes to the front speaker of its side, even if another speaker
        // behind the listener exists: the side surrounds of 5.1 end up in Left and Right of a Quad
        // output.
        if (role == R::Centre)
        {
            addToRole (i, R::Left, g * foldGain);
            addToRole (i, R::Right, g * foldGain);
        }
        else if (role == R::SurroundLeft || role == R::RearLeft || role == R::TopFrontLeft || role == R::TopRearLeft)
        {
            addToRole (i, R::Left, g * foldGain);
        }
        else if (role == R::SurroundRight || role == R::RearRight || role == R::TopFrontRight || role == R::TopRearRight)
        {
            addToRole (i, R::Right, g * foldGain);
        }
    };

    // Inputs beyond the map keep zero rows and stay silent, such as the fifth of five channels,
    // which are read as Quad.
    const int inputs = std::min ({ c.numInputs, inMap.numChannels, maxPannerChannels });

    for (int i = 0; i < inputs; ++i)
    {
        const auto role = inMap.roles[(size_t) i];

        if (role == R::None)
            continue;

        // An LFE input goes to the LFE output at unity, whatever the position, height and send. It
        // is dropped when the output has no LFE.
        if (role == R::Lfe)
        {
            if (c.lfeOutput >= 0)
                matrix[(size_t) i][(size_t) c.lfeOutput] += 1.0f;
            continue;
        }

        if (lfeShare > 0.0f)
            matrix[(size_t) i][(size_t) c.lfeOutput] += lfeShare;

        // Only inputs on the far side travel. For x = 0.75 under EqualPower a left input keeps
        // 0.707 and puts 0.707 on its mirror, while right inputs stay at 1.
        if (isLeftSide (role))
        {
            place (i, role, right ? f : 1.0f);
            place (i, mirrorOf (role), right ? e : 0.0f);
        }
        else if (isRightSide (role))
        {
            place (i, role, right ? 1.0f : f);
            place (i, mirrorOf (role), right ? 0.0f : e);
        }
        else if (role == R::Centre)
        {
            if (f > negligibleGain)
            {
                const int centre = findOutput (R::Centre);

                if (centre >= 0)
                {
                    if (c.outputIsAtmos)
                    {
                        matrix[(size_t) i][(size_t) centre] += f * bedAmt;
                        addToRole (i, R::TopFrontLeft, f * heightAmt * foldGain);
                        addToRole (i, R::TopFrontRight, f * heightAmt * foldGain);
                    }
                    else
                    {
                        matrix[(size_t) i][(size_t) centre] += f;
                    }
                }
                else
                {
                    // With no centre speaker, the share that stays in the middle becomes a phantom
                    // centre between Left and Right.
                    for (int o = 0; o < outputs; ++o)
                        if (outMap.roles[(size_t) o] == R::Left || outMap.roles[(size_t) o] == R::Right)
                            matrix[(size_t) i][(size_t) o] += f * foldGain;
                }
            }

            // The share that leaves the centre goes to the side panned to. place() applies the
            // height split to it.
            place (i, right ? R::Right : R::Left, e);
        }
    }
}

//==============================================================================
LumoraPannerNode::LumoraPannerNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Panner", createPannerParameterLayout(), false),
      panPositionListeners (std::make_unique<OrderedListenerList<PanPositionListener>>()),
      quiesceState (std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>())
{
    // In the order of snapshotId(). readCached() falls back to these values as long as a parameter
    // pointer is null and nothing else has been stored.
    static constexpr float initialSnapshot[NumSnapshotValues] = { 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.5f };

    for (int i = 0; i < NumSnapshotValues; ++i)
        paramSnapshot[(size_t) i].store (initialSnapshot[i], std::memory_order_relaxed);

    // Two ways to the same entries: the keys are used to set targets, the handles to read and
    // advance the values per sub-block.
    panXHash = SmoothedParameterManager::keyFor (panXId);
    panYHash = SmoothedParameterManager::keyFor (panYId);
    panZHash = SmoothedParameterManager::keyFor (panZId);
    lfeSendHash = SmoothedParameterManager::keyFor (lfeSendId);
    spreadHash = SmoothedParameterManager::keyFor (spreadId);
    centerPercentHash = SmoothedParameterManager::keyFor (centerPercentId);

    EffectParameters::registerSmoothing (smoothedParams, Parameters::table,
                                         [] (const EffectParameters::Spec& spec) { return spec.defaultValue; });
    panXHandle = smoothedParams.handleFor (panXId);
    panYHandle = smoothedParams.handleFor (panYId);
    panZHandle = smoothedParams.handleFor (panZId);
    lfeSendHandle = smoothedParams.handleFor (lfeSendId);
    spreadHandle = smoothedParams.handleFor (spreadId);
    centerPercentHandle = smoothedParams.handleFor (centerPercentId);

    setSize ({ 200.0, 200.0 });
    refreshCachedParameterPointers();
    channelCount = channelCountFromLayoutParameter();
}

LumoraPannerNode::~LumoraPannerNode()
{
    // Set before the wait, so that a topology notification that starts from now on returns at
    // once. The pending pan update is cancelled next because it would write to this node's
    // members.
    quiesceState->isBeingDestroyed.store (true, std::memory_order_release);
    panPositionDispatcher.cancelPendingUpdate();

    // Waits for dispatches under way, for two seconds at most. The dispatch thread itself skips
    // the wait, because it could not finish a dispatch while blocked here.
    if (! lumora::threading::WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
        lumora::threading::WeakRefDispatchHelper::cvWaitUntilZero (quiesceState, destructionWaitLimit);

    // Taken after the wait, since holding it earlier could keep the message thread from finishing
    // what the wait is for. Under the lock the weak references are cleared first, then the
    // callback and the listeners go.
    const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::NonInterruptible);
    masterReference.clear();
    panCallback = nullptr;
    panPositionListeners.reset();
    inputScratch.setSize (0, 0);
    processBuffer.setSize (0, 0);
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraPannerNode::createPannerParameterLayout()
{
    return EffectParameters::makeNodeLayout (Parameters::table);
}

//==============================================================================
int LumoraPannerNode::channelCountFromLayoutParameter() const noexcept
{
    // Without an adapter or a parameter the node counts as stereo, as in currentLayout(). The two
    // functions have to read the value in the same way.
    auto* raw = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (outputLayoutId) : nullptr;

    if (raw == nullptr)
        return 2;

    return getChannelCountForLayout ((SpeakerLayout) truncateAndLimit (raw->load (std::memory_order_relaxed), 0, 5));
}

SpeakerLayout LumoraPannerNode::currentLayout() const noexcept
{
    auto* raw = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (outputLayoutId) : nullptr;
    return raw != nullptr ? (SpeakerLayout) truncateAndLimit (raw->load (std::memory_order_relaxed), 0, 5) : SL::Stereo;
}

// Takes the live parameter value when its pointer is resolved, else the last snapshot. Relaxed
// order is enough for a single independent number, but several reads in a row need not belong to
// the same moment.
float LumoraPannerNode::readCached (int index) const noexcept
{
    const auto* raw = cachedParams[(size_t) index];
    return raw != nullptr ? raw->load (std::memory_order_relaxed) : getSnapshotValue (index);
}

void LumoraPannerNode::refreshCachedParameterPointers()
{
    for (int i = 0; i < NumSnapshotValues; ++i)
        cachedParams[(size_t) i] = parameterAdapter != nullptr
                                       ? parameterAdapter->valueTreeState.getRawParameterValue (snapshotId (i))
                                       : nullptr;
}

// The last argument true makes each target a jump, which takes effect with the next
// applyPendingTargets(); publishSmoothedTargets() passes false for a glide. The source is the
// snapshot, so it has to be up to date before this call.
void LumoraPannerNode::snapSmoothedEntriesToSnapshot() noexcept
{
    smoothedParams.setParameterValue (panXHash, getSnapshotValue (PanXIndex), true);
    smoothedParams.setParameterValue (panYHash, getSnapshotValue (PanYIndex), true);
    smoothedParams.setParameterValue (panZHash, getSnapshotValue (PanZIndex), true);
    smoothedParams.setParameterValue (lfeSendHash, getSnapshotValue (LfeSendIndex), true);
    smoothedParams.setParameterValue (spreadHash, getSnapshotValue (SpreadIndex), true);
    smoothedParams.setParameterValue (centerPercentHash, getSnapshotValue (CenterPercentIndex), true);
}

//==============================================================================
juce::ValueTree LumoraPannerNode::saveState() const
{
    auto state = LumoraAudioNode::saveState();
    state.setProperty ("stateVersion", stateVersionWritten, nullptr);
    return state;
}

bool LumoraPannerNode::loadState (const juce::ValueTree& tree)
{
    // If the base class rejects the tree, the members, snapshot and smoothers handled below keep
    // their values.
    if (! LumoraAudioNode::loadState (tree))
        return false;

    refreshCachedParameterPointers();
    // A tree without the property counts as version 1, which matters for the channel order below.
    stateVersion.store ((int) tree.getProperty ("stateVersion", 1));

    auto read = [this] (const juce::String& id) { return parameterAdapter->getParameterValue (id); };

    panX = read (panXId);
    panY = read (panYId);
    panHeight = clamp01 (read (panZId));
    lfeSendAmount = clamp01 (read (lfeSendId));

    const float loadedVariant = read (layoutVariantId);
    int variant = roundAndLimit (loadedVariant, 0, 3);

    // In states of version 1 the CoreAudioAAC value is loaded as LfeLast. For 5.1 this means Left,
    // Right, Centre instead of Centre, Left, Right in the first three channels.
    if (stateVersion.load() <= 1 && variant == (int) LV::CoreAudioAAC)
        variant = (int) LV::LfeLast;

    layoutVariant = (LayoutVariant) variant;

    // The audio side and the dispatcher read the parameter: it carries the
    // migrated order as well.
    if ((float) variant != loadedVariant)
        parameterAdapter->setParameterValue (layoutVariantId, (float) variant);

    panningLaw = (PanningLaw) roundAndLimit (read (panningLawId), 0, 3);
    panningMode = roundAndLimit (read (panningModeId), 0, 1) > 0 ? PanningMode::Channel : PanningMode::Object;

    // Comes after the channel order has been written back, so that the snapshot follows the
    // parameters as they stand then.
    for (int i = 0; i < NumSnapshotValues; ++i)
        if (const auto* raw = cachedParams[(size_t) i])
            storeSnapshot (i, raw->load (std::memory_order_relaxed));

    // Compares the loaded position with its limited form: 1.3 becomes 1 and is written back to
    // member, parameter and snapshot, while a value in range causes no write. It is told not to
    // notify because the next line does so in any case, which keeps it to one notification.
    setPanPosition ({ panX, panY }, panHeight, false);
    dispatchPanPositionChanged();
    // A loaded state takes its place at once instead of gliding over from the old position.
    snapSmoothedEntriesToSnapshot();
    channelCount = channelCountFromLayoutParameter();
    return true;
}

lumora::graph::NodeProperties LumoraPannerNode::getNodeProperties()
{
    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = acceptsMidiInput() || producesMidiOutput();
    // Read from the parameter rather than from channelCount, which follows a layout change only
    // once the topology notification has run.
    props.numberOfChannels = channelCountFromLayoutParameter();
    props.latencyNumSamples = getLatencySamples();
    props.nodeID = (size_t) getNodeId();
    return props;
}

int LumoraPannerNode::getNumOutputChannels() const
{
    return channelCountFromLayoutParameter();
}

juce::String LumoraPannerNode::getDescription() const
{
    return "2D spatial panner with surround output support";
}

MacroParamClass LumoraPannerNode::classifyParameter (const juce::String& parameterId) const
{
    // These six are the values with a smoothing entry, so a macro can move them while audio runs.
    // The four below are discrete choices that are switched per block without a glide, and the
    // output layout also changes the channel count of the node.
    if (parameterId == panXId || parameterId == panYId || parameterId == panZId || parameterId == spreadId
        || parameterId == lfeSendId || parameterId == centerPercentId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    if (parameterId == outputLayoutId || parameterId == panningModeId || parameterId == panningLawId
        || parameterId == layoutVariantId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

void LumoraPannerNode::onParametersUpdatedForRender()
{
    refreshCachedParameterPointers();
}

// Brings a render to its starting values: the six smoothed entries jump to their parameters, so
// the first block does not begin with a glide from an older position.
void LumoraPannerNode::flushPendingParameterChangesForRender()
{
    applyPendingBypassChanges();
    onParametersUpdatedForRender();

    if (parameterAdapter == nullptr)
        return;

    const std::pair<int, const juce::String*> entries[] = { { panXHash, &panXId }, { panYHash, &panYId },
                                                            { panZHash, &panZId }, { lfeSendHash, &lfeSendId },
                                                            { spreadHash, &spreadId }, { centerPercentHash, &centerPercentId } };

    for (const auto& [key, id] : entries)
        smoothedParams.setParameterValue (key, parameterAdapter->getParameterValue (*id), true);
}

bool LumoraPannerNode::prepareProcessing (double sampleRate, int blockSize)
{
    refreshCachedParameterPointers();

    // The snapshot is filled from the live parameters first, because the smoothers are set from it
    // further down.
    for (int index : { (int) PanXIndex, (int) PanYIndex, (int) PanZIndex, (int) LfeSendIndex, (int) SpreadIndex, (int) CenterPercentIndex })
        storeSnapshot (index, readCached (index));

    storeSnapshot (LayoutVariantIndex, (float) roundAndLimit (readCached (LayoutVariantIndex), 0, 3));
    storeSnapshot (PanningLawIndex, (float) roundAndLimit (readCached (PanningLawIndex), 0, 3));

    // The count of block inputs has to start above 0, since processAudioBuffer() does nothing at
    // 0. process() replaces it with the captured count.
    channelCount = juce::jmax (channelCount, 2);
    blockInputChannels.store (channelCount, std::memory_order_relaxed);
    requestedOutputChannels.store (channelCount, std::memory_order_relaxed);

    // Reserves twice the announced block and at least 8192 frames: a block size of 512 gives 8192,
    // one of 8192 gives 16384. Blocks up to that length then need no allocation while processing.
    const int frames = juce::jmax (2 * blockSize, 8192);
    inputScratch.setSize (maxPannerChannels, frames, false, false, true);
    processBuffer.setSize (maxPannerChannels, frames, false, false, true);

    smoothedParams.prepare (sampleRate);
    snapSmoothedEntriesToSnapshot();

    // No block runs during preparation: the jump is taken over now, so that a
    // change made before the first block glides like any later one.
    smoothedParams.applyPendingTargets();
    return true;
}

//==============================================================================
void LumoraPannerNode::setPanPosition (juce::Point<float> newPosition, float height, bool notify)
{
    // Called with notify set, this informs the listeners even if nothing moved. x and y are
    // written as a pair as soon as one of them changes by more than the tolerance; height is
    // checked on its own.
    const float x = clamp01 (newPosition.x), y = clamp01 (newPosition.y), h = clamp01 (height);

    if (std::abs (x - panX) > positionTolerance || std::abs (y - panY) > positionTolerance)
    {
        panX = x;
        panY = y;
        parameterAdapter->setParameterValue (panXId, x);
        parameterAdapter->setParameterValue (panYId, y);
        storeSnapshot (PanXIndex, x);
        storeSnapshot (PanYIndex, y);
    }

    if (std::abs (h - panHeight) > positionTolerance)
    {
        panHeight = h;
        parameterAdapter->setParameterValue (panZId, h);
        storeSnapshot (PanZIndex, h);
    }

    panPositionDirty.store (true);

    if (notify)
        dispatchPanPositionChanged();
}

void LumoraPannerNode::dispatchPanPositionChanged()
{
    // The flag is cleared and the position copied before the callbacks run. A callback that moves
    // the node again can set the flag anew, and the remaining listeners of this round still get
    // the same position.
    panPositionDirty.store (false);
    const juce::Point<float> panPoint { panX, panY };
    const float height = panHeight;

    if (panCallback)
        panCallback (panPoint, height);

    // GCC cannot see that a pass left behind by a destroyed list is never read.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdangling-pointer")
    panPositionListeners->call ([panPoint, height] (PanPositionListener& l) { l.panPositionChanged (panPoint, height); });
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

void LumoraPannerNode::setLfeSendAmount (float amount, bool notify)
{
    amount = clamp01 (amount);

    // In contrast to setPanPosition(), an unchanged amount ends here without a notification.
    if (std::abs (amount - lfeSendAmount) <= positionTolerance)
        return;

    lfeSendAmount = amount;
    parameterAdapter->setParameterValue (lfeSendId, amount);
    storeSnapshot (LfeSendIndex, amount);

    if (notify)
        dispatchPanPositionChanged();
}

void LumoraPannerNode::setPanningLaw (PanningLaw law)
{
    // The law is read once per block and is not smoothed, so a change takes effect as a step at a
    // block boundary. Listeners are not told, unlike in setLayoutVariant().
    if (law == panningLaw)
        return;

    panningLaw = law;
    parameterAdapter->setParameterValue (panningLawId, (float) law);
    storeSnapshot (PanningLawIndex, (float) law);
}

void LumoraPannerNode::setPanningMode (PanningMode mode)
{
    if (mode == panningMode)
        return;

    panningMode = mode;
    parameterAdapter->setParameterValue (panningModeId, (float) mode);
    storeSnapshot (PanningModeIndex, (float) mode);
}

void LumoraPannerNode::setLayoutVariant (LayoutVariant variant)
{
    // The value may come from a cast. Limiting it to 0..3 keeps the member, the parameter and the
    // snapshot on an order the table has.
    variant = (LayoutVariant) juce::jlimit (0, 3, (int) variant);

    if (variant == layoutVariant)
        return;

    parameterAdapter->setParameterValue (layoutVariantId, (float) variant);
    layoutVariant = variant;
    storeSnapshot (LayoutVariantIndex, (float) variant);
    dispatchPanPositionChanged();
}

bool LumoraPannerNode::layoutHasLfeForCurrentVariant() const
{
    return getLayoutMap (currentLayout(), layoutVariant).contains (R::Lfe);
}

void LumoraPannerNode::addPanPositionListener (PanPositionListener* listener)
{
    if (listener != nullptr)
        panPositionListeners->add (listener);
}

void LumoraPannerNode::removePanPositionListener (PanPositionListener* listener)
{
    if (listener != nullptr)
        panPositionListeners->remove (listener);
}

void LumoraPannerNode::PanPositionDispatcher::handleAsyncUpdate()
{
    // Takes and clears the request in one step. A request made from here on sets the flag again
    // and leads to another pass instead of being lost.
    if (! node.pendingPanRefresh.exchange (false))
        return;

    // Brings the plain members in line with what the audio side last used. The parameters are not
    // written, so automation is not fed back into itself. The discrete values are stored as floats
    // and need rounding before the cast.
    node.panX = node.getSnapshotValue (PanXIndex);
    node.panY = node.getSnapshotValue (PanYIndex);
    node.panHeight = node.getSnapshotValue (PanZIndex);
    node.lfeSendAmount = node.getSnapshotValue (LfeSendIndex);
    node.panningLaw = (PanningLaw) roundAndLimit (node.getSnapshotValue (PanningLawIndex), 0, 3);
    node.layoutVariant = (LayoutVariant) roundAndLimit (node.getSnapshotValue (LayoutVariantIndex), 0, 3);
    node.panningMode = roundAndLimit (node.getSnapshotValue (PanningModeIndex), 0, 1) > 0 ? PanningMode::Channel : PanningMode::Object;
    node.dispatchPanPositionChanged();
}

void LumoraPannerNode::scheduleTopologyNotification()
{
    // Called from the processing path, so the work is handed over rather than done there. The weak
    // reference covers a node that goes away before the message runs; the counter includes only
    // messages that were accepted.
    const bool posted = lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (
        this, quiesceState, [] (LumoraPannerNode* node) { node->runTopologyNotification(); });

    if (posted)
        topologyNotificationPosts.fetch_add (1, std::memory_order_relaxed);
}

void LumoraPannerNode::runTopologyNotification()
{
    // The destructor sets this flag before it waits, so a late message stops here without touching
    // the graph.
    if (quiesceState->isBeingDestroyed.load (std::memory_order_acquire))
        return;

    channelCount = channelCountFromLayoutParameter();

    if (auto* services = getNodeGraphServices())
    {
        juce::WeakReference<LumoraPannerNode> weak (this);
        services->requestGraphTopologyRebuild ([weak] (bool) { juce::ignoreUnused (weak); });
    }
}

//==============================================================================
void LumoraPannerNode::publishSmoothedTargets() noexcept
{
    // Once per block, each live value goes into the snapshot and becomes a glide target. process()
    // compares the snapshot from before and after the block to find out whether the position
    // moved.
    const std::pair<int, int> entries[] = { { PanXIndex, panXHash }, { PanYIndex, panYHash }, { PanZIndex, panZHash },
                                            { LfeSendIndex, lfeSendHash }, { SpreadIndex, spreadHash },
                                            { CenterPercentIndex, centerPercentHash } };

    for (const auto& [index, key] : entries)
    {
        const float value = clamp01 (readCached (index));
        storeSnapshot (index, value);
        smoothedParams.setParameterValue (key, value, false);
    }
}

void LumoraPannerNode::retargetSmoothedEntries() noexcept
{
    smoothedParams.applyPendingTargets();
}

// Gives the smoothed values at the first and last edge of a sub-block and returns whether the
// gains must be ramped between them. It moves the smoothers on by length samples, so a renderer
// has to call it exactly once per sub-block, in order.
bool LumoraPannerNode::advanceSubBlock (int length, bool useSpreadAndCentre, SubBlockValues& start, SubBlockValues& end) noexcept
{
    retargetSmoothedEntries();

    auto read = [this] (SubBlockValues& v) noexcept
    {
        v.x = clamp01 (smoothedParams.getCurrentValue (panXHandle));
        v.y = clamp01 (smoothedParams.getCurrentValue (panYHandle));
        v.z = clamp01 (smoothedParams.getCurrentValue (panZHandle));
        v.lfe = clamp01 (smoothedParams.getCurrentValue (lfeSendHandle));
        v.spread = clamp01 (smoothedParams.getCurrentValue (spreadHandle));
        v.centre = clamp01 (smoothedParams.getCurrentValue (centerPercentHandle));
    };

    read (start);

    // Asked before the skip: a glide that ends inside this sub-block would no longer count as
    // running afterwards, and its last stretch would be played as a constant gain.
    bool ramps = smoothedParams.isSmoothing (panXHandle) || smoothedParams.isSmoothing (panYHandle)
                 || smoothedParams.isSmoothing (panZHandle) || smoothedParams.isSmoothing (lfeSendHandle);

    if (useSpreadAndCentre)
        ramps = ramps || smoothedParams.isSmoothing (spreadHandle) || smoothedParams.isSmoothing (centerPercentHandle);

    // Spread and centre move on even for renderers that do not ask for them. Otherwise their
    // glides would fall behind and resume from an old value after a change of mode.
    for (auto handle : { panXHandle, panYHandle, panZHandle, lfeSendHandle, spreadHandle, centerPercentHandle })
        smoothedParams.skip (handle, length);

    read (end);
    return ramps;
}

void LumoraPannerNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    if (isBypassed())
        return;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    // How many of the buffer's channels carry input; process() stores it before the call. The
    // channels behind them only receive output.
    const int baseInputs = blockInputChannels.load (std::memory_order_relaxed);

    if (numChannels < 1 || numSamples < 1 || baseInputs < 1)
        return;

    const auto layout = currentLayout();
    const int layoutChannels = getChannelCountForLayout (layout);

    // The six layouts have different channel counts, so comparing counts finds every change of
    // layout. The new count is stored before the notification, which keeps one change from being
    // posted again in each block.
    if (layoutChannels != requestedOutputChannels.load (std::memory_order_relaxed))
    {
        requestedOutputChannels.store (layoutChannels, std::memory_order_relaxed);
        auto* services = getNodeGraphServices();

        // No rebuild is asked for while the graph is being destroyed or renders offline. Without
        // services the message is still posted and then only updates channelCount.
        if (services == nullptr || ! (services->isNodeGraphBeingDestroyed() || services->isOfflineRenderingMode()))
            scheduleTopologyNotification();
    }

    const int numOut = juce::jmin (numChannels, maxPannerChannels);
    const int inCh = juce::jmin (numChannels, baseInputs, maxPannerChannels);

    const int variant = roundAndLimit (readCached (LayoutVariantIndex), 0, 3);
    storeSnapshot (LayoutVariantIndex, (float) variant);
    const auto& outMap = getLayoutMap (layout, (LayoutVariant) variant);
    const bool hasLfe = outMap.contains (R::Lfe);

    publishSmoothedTargets();
    retargetSmoothedEntries();

    // Law and mode are fixed for the whole block; only the smoothed values vary within it.
    const auto law = (PanningLaw) roundAndLimit (readCached (PanningLawIndex), 0, 3);
    const auto mode = roundAndLimit (readCached (PanningModeIndex), 0, 1) > 0 ? PanningMode::Channel : PanningMode::Object;
    storeSnapshot (PanningLawIndex, (float) law);
    storeSnapshot (PanningModeIndex, mode == PanningMode::Channel ? 1.0f : 0.0f);

    const int scratchChannels = juce::jmax (inCh, 1);

    // Needed only when a block exceeds what was reserved. Taking the maximum in both dimensions
    // keeps one from shrinking while the other grows.
    if (inputScratch.getNumChannels() < scratchChannels || inputScratch.getNumSamples() < numSamples)
        inputScratch.setSize (juce::jmax (scratchChannels, inputScratch.getNumChannels()),
                              juce::jmax (numSamples, inputScratch.getNumSamples()), false, false, true);

    // Output is written into the same buffer the input came in. The renderers therefore read from
    // the scratch copy, and the buffer is cleared after the copy: the matrix renderer adds to it,
    // and the object renderer leaves silent channels untouched.
    for (int ch = 0; ch < inCh; ++ch)
        inputScratch.copyFrom (ch, 0, buffer, ch, 0, numSamples);

    buffer.clear();

    // The input is taken to use the same channel order variant as the output; its layout follows
    // from the channel count alone.
    const auto& inMap = getLayoutMap (layoutForInputChannels (inCh), (LayoutVariant) variant);

    if (mode == PanningMode::Object)
        processObjectMode (buffer, numSamples, inCh, numOut, layout, law, outMap, inMap, hasLfe);
    else if (inCh <= 2)
        processChannelModeStereo (buffer, numSamples, inCh, numOut, layout, law, outMap, hasLfe);
    else
        processChannelModeMatrix (buffer, numSamples, inCh, numOut, layout, law, outMap, inMap, hasLfe);

    blockInputChannels.store (inCh, std::memory_order_relaxed);
}

void LumoraPannerNode::processObjectMode (juce::AudioBuffer<float>& buffer, int numSamples, int inCh, int numOut,
                                          SpeakerLayout layout, PanningLaw law, const LayoutChannelMap& outMap,
                                          const LayoutChannelMap& inMap, bool hasLfe) noexcept
{
    // Down to one source in channel 0 of the scratch buffer.
    if (inCh > 1)
    {
        // Folds the input to a weighted average, so the source does not get louder with more
        // channels. In 5.1 the three front channels weigh 1, the LFE 0 and the two surrounds
        // 0.7071; the sum is 4.4142, so a front channel contributes 0.227 and a surround 0.160.
        float weights[maxPannerChannels] {};
        float weightSum = 0.0f;

        for (int ch = 0; ch < inCh; ++ch)
        {
            const auto role = ch < inMap.numChannels ? inMap.roles[(size_t) ch] : R::None;
            // Channels the map does not describe have no role and are mixed in like surrounds.
            const bool beyondMap = ch >= inMap.numChannels;
            weights[ch] = (! beyondMap && (role == R::Left || role == R::Right || role == R::Centre)) ? 1.0f
                          : (! beyondMap && role == R::Lfe)                                          ? 0.0f
                                                                                                      : 0.7071f;
            weightSum += weights[ch];
        }

        const float* channels[maxPannerChannels] {};
        for (int ch = 0; ch < inCh; ++ch)
            channels[ch] = inputScratch.getReadPointer (ch);

        // This is the memory of the first input channel as well. Each sample is summed over all
        // channels before it is written, so the overlap does no harm.
        float* mono = inputScratch.getWritePointer (0);

        if (weightSum <= 0.0f)
        {
            juce::FloatVectorOperations::clear (mono, numSamples);
        }
        else
        {
            const float scale = 1.0f / weightSum;

            for (int s = 0; s < numSamples; ++s)
            {
                float sum = 0.0f;
                for (int ch = 0; ch < inCh; ++ch)
                    sum += weights[ch] * channels[ch][s];

                mono[s] = sum * scale;
            }
        }
    }

    const float* mono = inputScratch.getReadPointer (0);
    auto* const* out = buffer.getArrayOfWritePointers();
    std::array<float, maxPannerChannels> startGains {}, endGains {};

    int spreadChannels = 0;
    for (int i = 0; i < juce::jmin (outMap.numChannels, numOut); ++i)
        if (outMap.roles[(size_t) i] != R::None && outMap.roles[(size_t) i] != R::Lfe)
            ++spreadChannels;

    // The gain that gives every mapped speaker except the LFE an equal part of a total power of 1:
    // five speakers get 0.447 each.
    const float uniform = spreadChannels > 0 ? 1.0f / std::sqrt ((float) spreadChannels) : 0.0f;

    for (int offset = 0; offset < numSamples; offset += subBlockLength)
    {
        const int length = juce::jmin (subBlockLength, numSamples - offset);
        SubBlockValues start {}, end {};
        const bool ramps = advanceSubBlock (length, true, start, end);

        if (! hasLfe)
            start.lfe = end.lfe = 0.0f;

        calculateSpeakerGainsWithMap (start.x, start.y, start.z, layout, law, numOut, startGains, start.lfe, outMap, start.centre);
        calculateSpeakerGainsWithMap (end.x, end.y, end.z, layout, law, numOut, endGains, end.lfe, outMap, end.centre);

        // A spread of 1 keeps the panned gains, 0 spreads the source evenly. On Quad the even gain
        // is 0.5, so at a spread of 0.5 a speaker at 1 drops to 0.75 and one at 0 rises to 0.25.
        // The LFE keeps its send.
        if (start.spread < 1.0f || end.spread < 1.0f)
        {
            for (int i = 0; i < juce::jmin (outMap.numChannels, numOut); ++i)
            {
                const auto role = outMap.roles[(size_t) i];

                if (role == R::None || role == R::Lfe)
                    continue;

                startGains[(size_t) i] = start.spread * startGains[(size_t) i] + (1.0f - start.spread) * uniform;
                endGains[(size_t) i] = end.spread * endGains[(size_t) i] + (1.0f - end.spread) * uniform;
            }
        }

        for (int o = 0; o < numOut; ++o)
        {
            float* dest = out[o] + offset;
            const float* src = mono + offset;
            const float g0 = startGains[(size_t) o];

            // Speaker gains are calculated only at the two edges of a sub-block and interpolated
            // linearly in between. Without a glide one gain serves the whole stretch, and a
            // negligible one leaves the cleared buffer as it is.
            if (ramps)
            {
                const float g1 = endGains[(size_t) o];
                for (int k = 0; k < length; ++k)
                    dest[k] = src[k] * interpolate (g0, g1, rampPosition (k, length));
            }
            else if (std::abs (g0) > negligibleGain)
            {
                juce::FloatVectorOperations::multiply (dest, src, g0, length);
            }
        }
    }
}

void LumoraPannerNode::processChannelModeStereo (juce::AudioBuffer<float>& buffer, int numSamples, int inCh, int numOut,
                                                 SpeakerLayout layout, PanningLaw law, const LayoutChannelMap& outMap,
                                                 bool hasLfe) noexcept
{
    const float* left = inputScratch.getReadPointer (0);
    // A mono input plays both sides, so at x = 0.5 it reaches both outputs of a stereo layout at
    // full gain.
    const float* right = inputScratch.getReadPointer (inCh > 1 ? 1 : 0);
    auto* const* out = buffer.getArrayOfWritePointers();
    std::array<float, maxPannerChannels> ls {}, rs {}, le {}, re {};

    auto applyHeight = [&outMap] (std::array<float, maxPannerChannels>& gains, float z) noexcept
    {
        // The second pass needs the gains from before the scaling. Taken from the scaled ones, the
        // height share would be g * (1 - z) * z: for 0.8 and z = 0.25 that is 0.15 instead of 0.2.
        const auto copy = gains;
        const int mapped = juce::jmin (outMap.numChannels, maxPannerChannels);

        for (int o = 0; o < mapped; ++o)
        {
            const auto role = outMap.roles[(size_t) o];

            if (isTop (role))
                gains[(size_t) o] *= z;
            else if (role != R::None && role != R::Lfe)
                gains[(size_t) o] *= 1.0f - z;
        }

        // Side and rear gains of one side both add to the same rear top speaker.
        for (int o = 0; o < mapped; ++o)
        {
            const auto role = outMap.roles[(size_t) o];
            const auto top = role == R::Left                                    ? R::TopFrontLeft
                             : role == R::Right                                 ? R::TopFrontRight
                             : (role == R::SurroundLeft || role == R::RearLeft)   ? R::TopRearLeft
                             : (role == R::SurroundRight || role == R::RearRight) ? R::TopRearRight
                                                                                  : R::None;
            if (top == R::None)
                continue;

            const int target = outMap.indexOf (top);
            if (target >= 0)
                gains[(size_t) target] += copy[(size_t) o] * z;
        }
    };

    for (int offset = 0; offset < numSamples; offset += subBlockLength)
    {
        const int length = juce::jmin (subBlockLength, numSamples - offset);
        SubBlockValues start {}, end {};
        const bool ramps = advanceSubBlock (length, false, start, end);

        if (! hasLfe)
            start.lfe = end.lfe = 0.0f;

        calculateChannelPanningGainsWithMap (start.x, start.y, inCh, numOut, law, ls, rs, start.lfe, outMap);
        calculateChannelPanningGainsWithMap (end.x, end.y, inCh, numOut, law, le, re, end.lfe, outMap);

        if (layout == SL::Atmos714)
        {
            applyHeight (ls, start.z);
            applyHeight (rs, start.z);
            applyHeight (le, end.z);
            applyHeight (re, end.z);
        }

        // One spread value serves both edges, because advanceSubBlock() is asked here without
        // spread and a glide of it alone does not count as a ramp. It moves on in steps of one
        // sub-block.
        const float spread = end.spread;

        if (spread < 1.0f)
        {
            // Channels beyond the map count as speakers here and receive the even share, in
            // contrast to object mode, which covers mapped channels only.
            int n = 0;
            for (int o = 0; o < numOut; ++o)
                if (o >= outMap.numChannels || outMap.roles[(size_t) o] != R::Lfe)
                    ++n;

            const float u = n > 0 ? 1.0f / std::sqrt ((float) n) : 0.0f;

            for (int o = 0; o < numOut; ++o)
            {
                if (o < outMap.numChannels && outMap.roles[(size_t) o] == R::Lfe)
                    continue;

                for (auto* gains : { &ls, &rs, &le, &re })
                    (*gains)[(size_t) o] = spread * (*gains)[(size_t) o] + (1.0f - spread) * u;
            }
        }

        for (int o = 0; o < numOut; ++o)
        {
            float* dest = out[o] + offset;
            const float* l = left + offset;
            const float* r = right + offset;
            const auto i = (size_t) o;

            if (ramps)
            {
                for (int k = 0; k < length; ++k)
                {
                    const float t = rampPosition (k, length);
                    dest[k] = l[k] * interpolate (ls[i], le[i], t) + r[k] * interpolate (rs[i], re[i], t);
                }
            }
            else
            {
                for (int k = 0; k < length; ++k)
                    dest[k] = l[k] * ls[i] + r[k] * rs[i];
            }
        }
    }
}

void LumoraPannerNode::processChannelModeMatrix (juce::AudioBuffer<float>& buffer, int numSamples, int inCh, int numOut,
                                                 SpeakerLayout layout, PanningLaw law, const LayoutChannelMap& outMap,
                                                 const LayoutChannelMap& inMap, bool hasLfe) noexcept
{
    // What stays the same for the whole block. Only x, height and the send change per sub-block;
    // y, spread and the centre share have no effect in this mode.
    ChannelMatrixContext context;
    context.law = law;
    context.outputIsAtmos = layout == SL::Atmos714;
    context.outputMap = &outMap;
    context.numOutputs = numOut;
    context.inputMap = &inMap;
    context.numInputs = inCh;

    for (int o = 0; o < juce::jmin (outMap.numChannels, numOut); ++o)
    {
        if (outMap.roles[(size_t) o] == R::Lfe)
        {
            context.lfeOutput = o;
            break;
        }
    }

    // The divisor for the LFE send. It counts the inputs that buildChannelMatrix() pans, so
    // neither the LFE nor unmapped channels are included.
    for (int i = 0; i < juce::jmin (inCh, inMap.numChannels); ++i)
        if (inMap.roles[(size_t) i] != R::None && inMap.roles[(size_t) i] != R::Lfe)
            ++context.numPannedInputs;

    auto* const* out = buffer.getArrayOfWritePointers();
    PannerMatrix startMatrix {}, endMatrix {};

    for (int offset = 0; offset < numSamples; offset += subBlockLength)
    {
        const int length = juce::jmin (subBlockLength, numSamples - offset);
        SubBlockValues start {}, end {};
        const bool ramps = advanceSubBlock (length, false, start, end);

        if (! hasLfe)
            start.lfe = end.lfe = 0.0f;

        buildChannelMatrix (startMatrix, start.x, start.z, start.lfe, context);

        // Without a glide the end matrix is not read, so it may hold values from an earlier
        // sub-block.
        if (ramps)
            buildChannelMatrix (endMatrix, end.x, end.z, end.lfe, context);

        for (int o = 0; o < numOut; ++o)
        {
            float* dest = out[o] + offset;

            for (int i = 0; i < inCh; ++i)
            {
                const float g0 = startMatrix[(size_t) i][(size_t) o];
                const float* src = inputScratch.getReadPointer (i) + offset;

                if (ramps)
                {
                    const float g1 = endMatrix[(size_t) i][(size_t) o];
                    // Both ends have to be negligible to skip a route. One that fades in starts at
                    // 0 and would lose its first stretch if only the start were checked.
                    if (std::abs (g0) <= negligibleGain && std::abs (g1) <= negligibleGain)
                        continue;

                    for (int k = 0; k < length; ++k)
                        dest[k] += src[k] * interpolate (g0, g1, rampPosition (k, length));
                }
                else if (std::abs (g0) > negligibleGain)
                {
                    juce::FloatVectorOperations::addWithMultiply (dest, src, g0, length);
                }
            }
        }
    }
}

//==============================================================================
void LumoraPannerNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& output = context.buffers.audio;
    const int chans = (int) output.getNumChannels();
    const int n = (int) output.getNumSamples();

    if (chans == 0 || n < 1)
        return;

    int captured = 0;

    // Copies a source into the scratch buffer and returns whether it held any audio, so the caller
    // can try the next one. A source shorter than the block is filled up with silence: 300 of 512
    // frames leave 212 zeros, not remains of an earlier block.
    auto capture = [&] (const lumora::graph::AudioView& source) noexcept
    {
        const int sourceChannels = (int) source.getNumChannels();
        const int frames = juce::jmin (n, (int) source.getNumSamples());
        const int channels = juce::jmin (chans, sourceChannels, maxPannerChannels);

        if (juce::jmin (chans, sourceChannels) < 1 || frames < 1)
            return false;

        if (inputScratch.getNumChannels() < channels || inputScratch.getNumSamples() < n)
            inputScratch.setSize (juce::jmax (channels, inputScratch.getNumChannels()),
                                  juce::jmax (n, inputScratch.getNumSamples()), false, false, true);

        for (int ch = 0; ch < channels; ++ch)
        {
            inputScratch.copyFrom (ch, 0, source.getChannelPointer ((size_t) ch), frames);

            if (frames < n)
                inputScratch.clear (ch, frames, n - frames);
        }

        captured = channels;
        return true;
    };

    {
        // The first input that has processed and holds audio is used; inputs are not mixed. The
        // reader's scope ends right after the copy.
        const InputSnapshotReader reader (*this);

        for (auto* input : reader.get())
            if (input != nullptr && input->hasProcessed() && capture (input->getProcessedOutput().audio))
                break;
    }

    // With no usable input, the audio already in the output buffer is the source, which lets the
    // node work in place.
    if (captured == 0)
        capture (output);

    if (captured == 0)
    {
        output.clear();
        blockInputChannels.store (0, std::memory_order_relaxed);
        requestedOutputChannels.store (0, std::memory_order_relaxed);
        return;
    }

    const int processChannels = juce::jmin (chans, maxPannerChannels);
    // A second buffer is needed because processAudioBuffer() overwrites inputScratch with its own
    // copy of the input. Channels behind the captured ones are cleared but present, as room for
    // the panned output.
    processBuffer.setSize (processChannels, n, false, false, true);

    for (int ch = 0; ch < processChannels; ++ch)
    {
        if (ch < captured)
            processBuffer.copyFrom (ch, 0, inputScratch, ch, 0, n);
        else
            processBuffer.clear (ch, 0, n);
    }

    // The position as the previous block left it, kept for the comparison after processing.
    const float x0 = getSnapshotValue (PanXIndex), y0 = getSnapshotValue (PanYIndex), z0 = getSnapshotValue (PanZIndex);
    blockInputChannels.store (captured, std::memory_order_relaxed);
    applyPendingBypassChanges();

    // Bypass passes the captured channels straight through in their order, without any layout
    // mapping, and leaves the other outputs silent.
    if (isBypassed())
    {
        output.clear();
        for (int ch = 0; ch < juce::jmin (chans, captured); ++ch)
            juce::FloatVectorOperations::copy (output.getChannelPointer ((size_t) ch), processBuffer.getReadPointer (ch), n);
        return;
    }

    processAudioBuffer (processBuffer);

    // Finds movement that came in through the parameters, such as automation. The members and
    // listeners are then refreshed on the message thread. The request flag is set before the
    // trigger, so the handler cannot run and find it unset. A change of send or law alone does not
    // start this.
    if (std::abs (getSnapshotValue (PanXIndex) - x0) > positionTolerance
        || std::abs (getSnapshotValue (PanYIndex) - y0) > positionTolerance
        || std::abs (getSnapshotValue (PanZIndex) - z0) > positionTolerance)
    {
        pendingPanRefresh.store (true);
        panPositionDispatcher.triggerAsyncUpdate();
    }

    // Output channels beyond the panner's maximum are not written by the loop, so they are
    // silenced here.
    output.clear();
    for (int ch = 0; ch < processChannels; ++ch)
        juce::FloatVectorOperations::copy (output.getChannelPointer ((size_t) ch), processBuffer.getReadPointer (ch), n);
}
} // namespace LumoraNodes
