#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

/** Hands work to the message thread from any thread.

    The target is chosen anew on every call: the active headless message thread
    (lumora::threading::HeadlessMessageThread) while its worker runs, otherwise
    the JUCE message loop. With neither, every call returns false and the
    function never runs.

    The function (any callable taking no arguments; a return value is ignored;
    an empty std::function or null pointer makes every call return false)
    is moved into one shared holder owned by the queued or posted closure, so
    it is never copied (move-only callables are fine) and is destroyed on the
    thread that runs or drops it: right after it ran, or unrun when the target
    refuses or discards the closure.

    Blocking calls never let the function outlive the caller: when the time
    limit passes before the function has started it is abandoned and will not
    run; when it is already running, the call waits for it to finish and
    reports its outcome. */
class MessageThreadInvoker
{
public:
    MessageThreadInvoker() = delete;

    /** False in every run of the product; a true value would route every
        dispatch to the JUCE message loop. */
    static constexpr bool isGuiMode() noexcept { return false; }

    /** Runs fn on the message thread: at once when the caller already is the
        target thread, else queued or posted. True when fn ran or was accepted.
        An exception from fn run inline on the JUCE message thread reaches the
        caller; on the headless worker it is reported as a failed assertion. */
    template <typename Fn>
    static bool invokeAsync (Fn&& fn)
    {
        return dispatchAsync (wrap (std::forward<Fn> (fn)), false);
    }

    /** As invokeAsync, but never runs fn inside the call, even on the target
        thread: it runs after everything already queued. */
    template <typename Fn>
    static bool invokeAsyncQueued (Fn&& fn)
    {
        return dispatchAsync (wrap (std::forward<Fn> (fn)), true);
    }

    /** Runs fn on the message thread and waits up to timeoutMs milliseconds
        (without limit when negative). True when fn ran to its end; false when
        there is no target, the post was refused, fn threw (reported as a failed
        assertion) or fn had not started when the time ran out (it then never
        runs). A function that has started is always waited for.

        Runs fn inline when the caller is the JUCE message thread, holds the
        JUCE message-manager lock, or is the active headless worker; in a
        headless run a call from the JUCE message thread therefore runs inline.
        description names the operation for diagnostics. */
    template <typename Fn>
    static bool invokeBlocking (Fn&& fn, int timeoutMs, const juce::String& description = {})
    {
        return invokeBlockingResult (std::forward<Fn> (fn), timeoutMs, description).wasOk();
    }

    /** As invokeBlocking, but a failure says why fn did not run to its end,
        naming the description: no function given, no message thread to run
        it, the post refused
        (or the headless worker stopping before it started), fn threw, or the
        time limit passed before fn started ("Timed out waiting for message
        thread after <timeoutMs> ms", then the description). */
    template <typename Fn>
    static juce::Result invokeBlockingResult (Fn&& fn, int timeoutMs, const juce::String& description = {})
    {
        return dispatchBlocking (wrap (std::forward<Fn> (fn)), timeoutMs, description);
    }

private:
    template <typename T>
    struct IsStdFunction : std::false_type {};

    template <typename Signature>
    struct IsStdFunction<std::function<Signature>> : std::true_type {};

    template <typename F>
    struct Holder
    {
        explicit Holder (F&& f) : fn (std::move (f)) {}
        explicit Holder (const F& f) : fn (f) {}
        F fn;
    };

    /** A copyable closure over one shared holder. Calling it runs the function
        once and destroys it right away; later calls do nothing. */
    template <typename Fn>
    static std::function<void()> wrap (Fn&& fn)
    {
        using F = std::decay_t<Fn>;
        static_assert (std::is_invocable_v<F&>, "the function must be callable without arguments");

        if constexpr (IsStdFunction<F>::value || std::is_pointer_v<F>)
            if (fn == nullptr)
                return {};

        auto holder = std::make_shared<std::unique_ptr<Holder<F>>> (std::make_unique<Holder<F>> (std::forward<Fn> (fn)));

        return [holder]
        {
            if (auto owned = std::move (*holder))
                static_cast<void> (std::invoke (owned->fn));
        };
    }

    static bool dispatchAsync (std::function<void()> closure, bool alwaysQueue);
    static juce::Result dispatchBlocking (std::function<void()> closure, int timeoutMs, const juce::String& description);
};
