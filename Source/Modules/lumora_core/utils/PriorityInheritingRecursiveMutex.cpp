/*
 * Creates a recursive pthread mutex with priority inheritance, or a plain recursive one if that
 * attempt fails. The constructor settles the kind once; enter, tryEnter and exit then work the
 * same way on either.
 */
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

namespace lumora::threading
{
namespace
{
bool initialiseRecursiveMutex (pthread_mutex_t& mutex, bool withPriorityInheritance) noexcept
{
    pthread_mutexattr_t attributes;

    if (pthread_mutexattr_init (&attributes) != 0)
        return false;

    bool ok = pthread_mutexattr_settype (&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;

    if (ok && withPriorityInheritance)
        ok = pthread_mutexattr_setprotocol (&attributes, PTHREAD_PRIO_INHERIT) == 0;

    // The mutex is initialised last and only if each attribute was accepted, so a false return
    // means it was not created.
    if (ok)
        ok = pthread_mutex_init (&mutex, &attributes) == 0;

    // An initialised mutex no longer depends on its attributes object, which can go on success and
    // failure alike.
    pthread_mutexattr_destroy (&attributes);
    return ok;
}
} // namespace

PriorityInheritingRecursiveMutex::PriorityInheritingRecursiveMutex() noexcept
{
    priorityInheriting = initialiseRecursiveMutex (mutex, true);

    if (! priorityInheriting)
    {
        // A second initialisation is allowed because the failed first one left no mutex behind.
        [[maybe_unused]] const bool created = initialiseRecursiveMutex (mutex, false);
        jassert (created);
    }
}

PriorityInheritingRecursiveMutex::~PriorityInheritingRecursiveMutex() noexcept
{
    [[maybe_unused]] const int result = pthread_mutex_destroy (&mutex);
    jassert (result == 0); // still held by some thread
}

void PriorityInheritingRecursiveMutex::enter() const noexcept
{
    [[maybe_unused]] const int result = pthread_mutex_lock (&mutex);
    jassert (result == 0);
}

bool PriorityInheritingRecursiveMutex::tryEnter() const noexcept
{
    return pthread_mutex_trylock (&mutex) == 0;
}

void PriorityInheritingRecursiveMutex::exit() const noexcept
{
    [[maybe_unused]] const int result = pthread_mutex_unlock (&mutex);
    jassert (result == 0); // not held by the calling thread
}
} // namespace lumora::threading
