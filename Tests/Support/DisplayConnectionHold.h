#pragma once

namespace lumora::test
{
/** Holds one connection to the X display named by DISPLAY for its lifetime.
    An X server resets, and refuses connections for a moment, each time its
    last client leaves; while a connection is held, repeated display checks of
    this process and its children answer steadily. */
class DisplayConnectionHold
{
public:
    DisplayConnectionHold();
    ~DisplayConnectionHold();

    DisplayConnectionHold (const DisplayConnectionHold&) = delete;
    DisplayConnectionHold& operator= (const DisplayConnectionHold&) = delete;

    bool isHeld() const noexcept { return display != nullptr; }

private:
    void* display = nullptr;
};
} // namespace lumora::test
