#pragma once

#include <mutex>
#include <vector>

namespace lumora::engine
{
class Edit;

/** The engine's list of live Edits. Thread-safe. */
class ActiveEdits
{
public:
    ActiveEdits() = default;

    /** A copy of the list, oldest first. */
    std::vector<Edit*> getEdits() const;
    int size() const;

    /** True while any live Edit is rendering (an Edit::ScopedRenderStatus is held). */
    bool isAnyEditRendering() const;

    void add (Edit*);
    void remove (Edit*);

private:
    mutable std::mutex lock;
    std::vector<Edit*> edits;
};
} // namespace lumora::engine
