#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The content of the About window: a fixed 500 x 620 component that paints
    the product's identity (name, round logo, tagline, description), the
    libraries it is built with, a licence notice, a rights line and the
    version, with two buttons that open the licence texts in viewer windows.

    Two products share the code; the display name picks which identity is
    painted ("Tessary" in any letter case: the library product; anything else:
    Lumora, under that name). Everything is computed at each paint. */
class AboutDialog : public juce::Component
{
public:
    static constexpr int width = 500;
    static constexpr int height = 620;
    static constexpr juce::uint32 backgroundColour = 0xff1a1a1a;

    AboutDialog();
    ~AboutDialog() override;

    /** "VERSION 1.3.2 (RELEASE BUILD)" in a release build. */
    static juce::String versionLine();

    /** The compiled-in texts the two buttons show. */
    static juce::String licenceSummaryText();
    static juce::String thirdPartyNoticesText();

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::TextButton eulaButton;
    juce::TextButton licensesButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutDialog)
};
