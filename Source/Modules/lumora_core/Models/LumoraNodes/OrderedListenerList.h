#pragma once

#include <juce_core/juce_core.h>

#include <utility>

namespace LumoraNodes
{
/** A list of listener pointers that calls them in the order they were added.

    juce::ListenerList of JUCE 7 calls its listeners from the last added to the
    first; nodes promise the order of addition, so they keep their listeners here.
    The rules during a call are those of a listener list:
      - a listener removed during a call is not called later in that call;
      - a listener added during a call is first called by the next call;
      - the list may be destroyed by a callback: the call then ends at once.
    There is no lock: adding, removing and calling must not run on two threads at
    once. */
template <typename ListenerClass>
class OrderedListenerList
{
public:
    OrderedListenerList() = default;

    ~OrderedListenerList()
    {
        for (auto* pass = activePasses; pass != nullptr; pass = pass->outer)
            pass->listGone = true;
    }

    /** A null pointer is refused (a failed assertion); a listener already present
        is not added again. */
    void add (ListenerClass* listener)
    {
        if (listener == nullptr)
        {
            jassertfalse; // listeners can't be null pointers
            return;
        }

        listeners.addIfNotAlreadyThere (listener);
    }

    /** Removing a listener that is not in the list does nothing. */
    void remove (ListenerClass* listener)
    {
        const int index = listeners.indexOf (listener);

        if (index < 0)
            return;

        listeners.remove (index);

        for (auto* pass = activePasses; pass != nullptr; pass = pass->outer)
        {
            if (index < pass->end)
                --pass->end;

            if (index <= pass->index)
                --pass->index;
        }
    }

    bool contains (ListenerClass* listener) const noexcept { return listeners.contains (listener); }
    int size() const noexcept { return listeners.size(); }
    bool isEmpty() const noexcept { return listeners.isEmpty(); }

    /** Calls `callback (ListenerClass&)` for every listener, first added first. */
    template <typename Callback>
    void call (Callback&& callback)
    {
        Pass pass { *this };

        for (pass.index = 0; pass.index < pass.end; ++pass.index)
        {
            callback (*listeners.getUnchecked (pass.index));

            if (pass.listGone)
                return;
        }
    }

private:
    /** One call in progress; passes nest when a callback calls again. */
    struct Pass
    {
        explicit Pass (OrderedListenerList& l) : list (l), end (l.listeners.size()), outer (l.activePasses)
        {
            list.activePasses = this;
        }

        ~Pass()
        {
            if (! listGone)
                list.activePasses = outer;
        }

        OrderedListenerList& list;
        int index = 0;
        int end;
        Pass* outer;
        bool listGone = false;

        JUCE_DECLARE_NON_COPYABLE (Pass)
    };

    juce::Array<ListenerClass*> listeners;
    Pass* activePasses = nullptr;

    JUCE_DECLARE_NON_COPYABLE (OrderedListenerList)
};
} // namespace LumoraNodes
