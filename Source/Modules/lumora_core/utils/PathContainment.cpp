/*
 * Decides whether one path lies inside another once symbolic links are followed. Paths are turned
 * into canonical strings by canonicalizeWithSymlinkResolution, and isCanonicalChildOf compares the
 * strings. The variants differ in what they answer when the candidate cannot be resolved: the two
 * plain tests say false, the two FailClosed tests say true. A caller therefore has to choose by
 * which answer does no harm in doubt.
 */
#include "lumora_core/utils/PathContainment.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace LumoraUtils
{
namespace
{
// stat also fails when a directory on the way may not be searched, so such a path counts as
// missing just like an absent one.
bool existsFollowingLinks (const juce::String& path)
{
    struct stat info {};
    return ::stat (path.toRawUTF8(), &info) == 0;
}

juce::String realPathOf (const juce::String& path)
{
    // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
    // deleter.
    const std::unique_ptr<char, decltype (&std::free)> resolved (::realpath (path.toRawUTF8(), nullptr), &std::free);
    return resolved == nullptr ? juce::String() : juce::String::fromUTF8 (resolved.get());
}
} // namespace

juce::String canonicalizeWithSymlinkResolution (const juce::File& path)
{
    if (path.getFullPathName().isEmpty())
        return {};

    auto current = path;
    juce::StringArray tail;

    // Climbs to the deepest existing ancestor. If /a/link points to /b and holds no x, then
    // /a/link/x/y.wav leaves x and y.wav in the tail, and the result is /b/x/y.wav.
    while (! existsFollowingLinks (current.getFullPathName()))
    {
        const auto name = current.getFileName();
        // The root has no file name, so the walk ends here when not even the root can be found.
        if (name.isEmpty())
            return {};
        tail.insert (0, name);

        const auto parent = current.getParentDirectory();
        if (parent.getFullPathName().equalsIgnoreCase (current.getFullPathName()))
            return {};
        current = parent;
    }

    auto result = realPathOf (current.getFullPathName());
    if (result.isEmpty())
        return {};

    for (const auto& name : tail)
    {
        // A resolved root already ends in a slash, and a second one would break the exact string
        // comparison.
        if (! result.endsWithChar ('/'))
            result << '/';
        result << name;
    }
    return result;
}

bool isCanonicalChildOf (const juce::String& canonicalChild, const juce::String& canonicalParent)
{
    if (canonicalChild.isEmpty() || canonicalParent.isEmpty())
        return false;
    if (canonicalChild == canonicalParent)
        return true;

    // The closing slash keeps /a/bc from passing as a child of /a/b.
    const auto prefix = canonicalParent.endsWithChar ('/') ? canonicalParent : canonicalParent + "/";
    return canonicalChild.startsWith (prefix);
}

bool isPathContainedSymlinkAware (const juce::File& candidate, const juce::File& parentFolder)
{
    if (parentFolder.getFullPathName().isEmpty())
        return false;

    const auto child = canonicalizeWithSymlinkResolution (candidate);
    if (child.isEmpty())
        return false;

    const auto parent = canonicalizeWithSymlinkResolution (parentFolder);
    if (parent.isEmpty())
        return false;

    return isCanonicalChildOf (child, parent);
}

bool isPathContainedAgainstCanonical (const juce::File& candidate, const juce::String& canonicalParent)
{
    if (canonicalParent.isEmpty())
        return false;

    const auto child = canonicalizeWithSymlinkResolution (candidate);
    return child.isNotEmpty() && isCanonicalChildOf (child, canonicalParent);
}

bool isPathContainedFailClosed (const juce::File& candidate, const juce::File& parentFolder)
{
    const auto parentPath = parentFolder.getFullPathName();
    if (parentPath.isEmpty())
        return false;

    const auto candidatePath = candidate.getFullPathName();
    if (candidatePath.equalsIgnoreCase (parentPath))
        return true;

    // Lexically below: some ancestor of the candidate is the parent.
    if (candidatePath.isNotEmpty())
    {
        // The ancestor is compared before the root test, so a parent folder that is the root
        // itself still matches.
        for (auto ancestor = candidate.getParentDirectory();; ancestor = ancestor.getParentDirectory())
        {
            if (ancestor.getFullPathName().equalsIgnoreCase (parentPath))
                return true;
            if (ancestor.getParentDirectory() == ancestor)
                break;
        }
    }

    const auto parent = canonicalizeWithSymlinkResolution (parentFolder);
    const auto child = canonicalizeWithSymlinkResolution (candidate);
    if (parent.isEmpty() || child.isEmpty())
        return true;

    return isCanonicalChildOf (child, parent);
}

bool isPathContainedAgainstCanonicalFailClosed (const juce::File& candidate, const juce::String& canonicalParent)
{
    if (canonicalParent.isEmpty())
        return false;

    const auto child = canonicalizeWithSymlinkResolution (candidate);
    return child.isEmpty() || isCanonicalChildOf (child, canonicalParent);
}
} // namespace LumoraUtils
