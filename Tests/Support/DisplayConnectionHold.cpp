#include "Support/DisplayConnectionHold.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace lumora::test
{
DisplayConnectionHold::DisplayConnectionHold()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || name[0] == '\0')
        return;

    // The server may be in the middle of a reset: try for a short while.
    for (int attempt = 0; attempt < 50 && display == nullptr; ++attempt)
    {
        display = XOpenDisplay (name);
        if (display == nullptr)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

DisplayConnectionHold::~DisplayConnectionHold()
{
    if (display != nullptr)
        XCloseDisplay (static_cast<Display*> (display));
}
} // namespace lumora::test
