#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
/** Identifies an Edit within a project: a project number and an item number. */
struct ProjectItemID
{
    ProjectItemID() = default;
    ProjectItemID (int project, int item) noexcept : projectID (project), itemID (item) {}

    /** An id for the project with a random item number. */
    static ProjectItemID createNewID (int projectID)
    {
        return { projectID, juce::Random::getSystemRandom().nextInt (0x3ffffff) };
    }

    bool isValid() const noexcept                   { return itemID != 0; }
    juce::String toString() const                   { return juce::String (projectID) + "_" + juce::String (itemID); }

    bool operator== (const ProjectItemID& other) const noexcept { return projectID == other.projectID && itemID == other.itemID; }
    bool operator!= (const ProjectItemID& other) const noexcept { return ! operator== (other); }

    int projectID = 0;
    int itemID = 0;
};
} // namespace lumora::engine
