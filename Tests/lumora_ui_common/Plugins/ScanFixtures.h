#pragma once

// Copies of the fixture VST3 (Tests/Fixtures/Plugins) in folders made for one
// test, named for the behaviour wanted: "Gain", "Crash", "Sleep", "Chatty".

#include <juce_core/juce_core.h>

#include <sys/resource.h>
#include <unistd.h>

namespace lumora::test
{
/** A folder below the test binary's own folder (no "tmp" or "temp" on the way, as
    plug-in folders of a scan path must not have), removed with the object. */
class ScanFixtureFolder
{
public:
    ScanFixtureFolder()
        : folder (juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                      .getParentDirectory()
                      .getChildFile ("plugin_scan_fixtures")
                      // Unique across the test processes that ctest runs side by side.
                      .getChildFile ("run_" + juce::String ((int) ::getpid()) + "_"
                                     + juce::String::toHexString (juce::Random().nextInt64())))
    {
        folder.createDirectory();
    }

    ~ScanFixtureFolder() { folder.deleteRecursively(); }

    const juce::File& get() const noexcept { return folder; }

    /** A copy of the fixture as `<name>.vst3`, its shared object renamed along. */
    juce::File copyFixture (const juce::String& name) const
    {
        const juce::File source (LUMORA_TEST_FIXTURE_VST3);
        const auto bundle = folder.getChildFile (name + ".vst3");
        source.copyDirectoryTo (bundle);
        const auto objects = bundle.getChildFile ("Contents/x86_64-linux");
        for (const auto& so : objects.findChildFiles (juce::File::findFiles, false, "*.so"))
            so.moveFileTo (objects.getChildFile (name + ".so"));
        return bundle;
    }

    /** An empty "<name>.vst3" folder. */
    juce::File emptyBundle (const juce::String& name) const
    {
        const auto bundle = folder.getChildFile (name + ".vst3");
        bundle.createDirectory();
        return bundle;
    }

private:
    juce::File folder;
};

/** Crash tests leave no core files behind. */
inline void switchCoreDumpsOff()
{
    const rlimit none { 0, 0 };
    ::setrlimit (RLIMIT_CORE, &none);
}
} // namespace lumora::test
