#pragma once

#include <juce_core/juce_core.h>

/** The start of a scanner child: this program's own executable, launched by a
    plug-in scan with an argument beginning with "--plugin-scanner-subprocess". */
namespace lumora::plugins
{
/** True when any argument begins with "--plugin-scanner-subprocess", letter
    case ignored: the process entry sends such a start to the child start
    before any other mode. */
bool hasScannerChildArgument (const juce::StringArray& args);

/** For the first parameter that begins with "--plugin-scanner-subprocess":
    makes the "logs" folder of the data folder, opens a new numbered
    "plugin_scanner_subprocess.log" there as the current logger, creates the one
    worker and connects it. True when connected: the caller then runs its
    message loop until the worker stops it, and calls endScannerChild(). False,
    with nothing done, when no parameter asks for it. A second worker in one
    process, or a failed connection, is logged and ends the process with
    status 1. Message thread. */
bool startScannerChild (const juce::StringArray& params, const juce::String& commandLine);

/** Destroys the worker and its logger; true when there was one. */
bool endScannerChild();

/** The whole child for an executable without an application object (the
    test binaries): JUCE initialised, startScannerChild, the message loop,
    endScannerChild. Returns the exit status. */
int runScannerChildMain (const juce::StringArray& args);
} // namespace lumora::plugins
