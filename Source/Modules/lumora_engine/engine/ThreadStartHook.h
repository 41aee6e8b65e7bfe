#pragma once

namespace lumora::engine
{
/** A function that every thread the engine starts runs first, on that thread.
    The layers above install it (the crash handler gives each such thread an
    alternate signal stack through it); nothing runs while none is set. */
using ThreadStartHook = void (*)() noexcept;

/** Installs the hook (null removes it); the threads started afterwards run it. */
void setThreadStartHook (ThreadStartHook hook) noexcept;

/** Runs the installed hook on the calling thread, if there is one. */
void runThreadStartHook() noexcept;
} // namespace lumora::engine
