#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/spectrum/SpectrumCacheManager.h"
#include "lumora_ui_common/Plugins/ScannerChildEntry.h"

#include <clocale>
#include <string>

namespace
{
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

/** JUCE installs its non-fatal X error handler only inside a JUCEApplication;
    without one, Xlib's default handler ends the process on the first error.
    A bare Xvfb (no window manager) raises such errors as soon as a window
    opens (JUCE reads WM_STATE, an atom that only a window manager creates),
    so the tests make X errors non-fatal the way the application does. */
void makeXErrorsNonFatal()
{
    XSetErrorHandler (ignoreXError);
}

/** A run without a filter of its own leaves out the child entry points, as the
    CTest discovery does (outside their parent's child process they only skip). */
void leaveOutChildEntryPoints()
{
    if (GTEST_FLAG_GET (filter) == "*")
        GTEST_FLAG_SET (filter, std::string ("-*.") + lumora::test::kChildEntryPrefix + "*");
}
} // namespace

int main (int argc, char** argv)
{
    // As the application does: letters of every script are classified and
    // case-mapped; only LC_CTYPE, so numbers keep their "." decimal point.
    std::setlocale (LC_CTYPE, "C.UTF-8");

    lumora::test::initialiseTestProcess();

    // Launched by a plug-in scan test as its scanner child: this binary serves
    // as the program's own executable does, and runs no tests.
    {
        juce::StringArray args;
        for (int i = 1; i < argc; ++i)
            args.add (juce::String::fromUTF8 (argv[i]));
        if (lumora::plugins::hasScannerChildArgument (args))
            return lumora::plugins::runScannerChildMain (args);
    }

    makeXErrorsNonFatal();
    ::testing::InitGoogleTest (&argc, argv);
    leaveOutChildEntryPoints();

    // One JUCE initialiser for the whole binary: the main thread becomes the
    // JUCE message thread, as it is in the application.
    juce::ScopedJuceInitialiser_GUI juceInit;
    const int result = RUN_ALL_TESTS();
    // A spectrum analysis that a test started keeps reading on the cache's
    // pool: it ends here, while the message manager it posts to still exists.
    SpectrumCacheManager::destroyInstance();
    return result;
}
