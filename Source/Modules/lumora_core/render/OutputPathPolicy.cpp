/*
 * Decides whether a render may write to a target, by checking the target and the names of the
 * files made beside it. freezeCanonicalTarget resolves symbolic links and tests that the target
 * lies in its output directory, then validateBlockedPathAndBudget refuses blocked directories and
 * validateRenderPathBudget measures the derived paths. The first check to fail puts its message in
 * the caller's error string and ends the chain; on success these functions leave that string as it
 * was.
 */
#include "lumora_core/render/OutputPathPolicy.h"

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/utils/PathContainment.h"

namespace lumora::output_path_policy
{
namespace
{
constexpr int maxPathBytes = 1023;
constexpr int maxComponentBytes = 255;

// The limits count bytes, not characters: "ä.wav" has five characters but takes six bytes.
int utf8Bytes (const juce::String& text)
{
    return (int) text.getNumBytesAsUTF8();
}

juce::String withExtensionReplaced (const juce::String& fileName, const juce::String& newExtension)
{
    // A leading dot does not start an extension. "mix.wav" becomes "mix.metadata.json", while
    // ".mix" and "mix" simply get the new ending added.
    const auto dot = fileName.lastIndexOfChar ('.');
    return (dot > 0 ? fileName.substring (0, dot) : fileName) + newExtension;
}

void addStagingNames (juce::Array<PathToValidate>& list, const juce::String& folder, const juce::String& fileName)
{
    // The zeros stand in for random digits; only the length matters here. "mix.wav" has 7 bytes,
    // its staging file 21 and the lock 26.
    const auto atomic = fileName + ".part-00000000";
    const auto stem = juce::File (folder).getChildFile (fileName).getFileNameWithoutExtension();
    // This id has 36 characters with its dashes. With ".rtmp-", ".wav" and ".lock" the longest
    // name is the stem plus 51 bytes, so a stem of 204 bytes just fits into 255.
    const auto streaming = stem + ".rtmp-00000000-0000-0000-0000-000000000000.wav";
    list.add ({ "atomic staging file", folder + "/" + atomic });
    list.add ({ "atomic staging lock", folder + "/" + atomic + ".lock" });
    list.add ({ "atomic replacement backup", folder + "/" + atomic + ".bak" });
    list.add ({ "streaming staging file", folder + "/" + streaming });
    list.add ({ "streaming staging lock", folder + "/" + streaming + ".lock" });
}
} // namespace

juce::Array<PathToValidate> derivedRenderPaths (const juce::File& target, bool inPlace)
{
    const auto folder = target.getParentDirectory().getFullPathName();
    const auto name = target.getFileName();
    const auto stem = target.getFileNameWithoutExtension();
    const auto extension = target.getFileExtension();

    juce::Array<PathToValidate> list;
    list.add ({ "final output", target.getFullPathName() });
    list.add ({ "metadata sidecar", folder + "/" + withExtensionReplaced (name, ".metadata.json") });
    // As long as the names writeSidecarTextAtomically makes, with their 12 random digits.
    list.add ({ "sidecar atomic staging temporary", folder + "/.bsc-000000000000.tmp" });
    addStagingNames (list, folder, name);

    if (inPlace)
    {
        const auto renderTemp = stem + "_render_tmp_0000000000000000" + extension;
        list.add ({ "in-place render temporary", folder + "/" + renderTemp });
        list.add ({ "in-place backup", folder + "/" + stem + "_backup_0000000000000000" + extension });
        list.add ({ "in-place metadata sidecar", folder + "/" + withExtensionReplaced (renderTemp, ".metadata.json") });
        // The temporary is itself written through staging files, so the suffixes add up: 28 bytes
        // for the temporary and 51 for the streaming lock leave a ".wav" target's stem 176 bytes.
        addStagingNames (list, folder, renderTemp);
    }
    return list;
}

bool validatePathComponents (const juce::String& path, const juce::String& label, juce::String& error)
{
    auto check = [&] (const juce::String& component)
    {
        // Empty components come from the leading slash or a doubled one and use up no name length.
        if (component.isEmpty())
            return true;
        const auto bytes = utf8Bytes (component);
        if (bytes <= maxComponentBytes)
            return true;
        error = "Resolved " + label + " path component exceeds the platform limit (" + juce::String (bytes) + " > "
              + juce::String (maxComponentBytes) + "): " + component;
        return false;
    };

    juce::String current;
    for (auto p = path.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (*p == '/')
        {
            if (! check (current))
                return false;
            current.clear();
        }
        else
        {
            current += juce::String::charToString (*p);
        }
    }
    // The last component has no slash after it, so the loop has not checked it yet.
    return check (current);
}

bool validateRenderPathBudget (const juce::File& target, bool inPlace, juce::String& error)
{
    for (const auto& entry : derivedRenderPaths (target, inPlace))
    {
        const auto bytes = utf8Bytes (entry.path);
        if (bytes > maxPathBytes)
        {
            error = "Resolved " + entry.label + " path exceeds the platform limit (" + juce::String (bytes) + " > "
                  + juce::String (maxPathBytes) + "): " + entry.path;
            return false;
        }
        if (! validatePathComponents (entry.path, entry.label, error))
            return false;
    }
    return true;
}

bool validateBlockedPathAndBudget (const juce::File& target, bool inPlace, juce::String& error)
{
    // Checking the resolved path catches a link that leads into a blocked directory, and the
    // budget is measured on the real path, which may be longer than the given one.
    const auto canonical = LumoraUtils::canonicalizeWithSymlinkResolution (target);
    if (canonical.isEmpty())
    {
        error = "Unable to canonicalize resolved output path safely: " + target.getFullPathName();
        return false;
    }
    if (isBlockedSystemPath (canonical))
    {
        error = "Refusing to render into blocked system directory: " + canonical;
        return false;
    }
    return validateRenderPathBudget (juce::File (canonical), inPlace, error);
}

std::optional<juce::File> freezeCanonicalTarget (const juce::File& target, const juce::File& outputDirectory,
                                                 bool inPlace, juce::String& error)
{
    // Both sides are resolved before they are compared. If "/out/x" links to "/data", the target
    // "/out/x/mix.wav" resolves to "/data/mix.wav" and is refused for "/out".
    const auto canonicalFolder = LumoraUtils::canonicalizeWithSymlinkResolution (outputDirectory);
    const auto canonicalTarget = LumoraUtils::canonicalizeWithSymlinkResolution (target);
    if (canonicalFolder.isEmpty() || canonicalTarget.isEmpty())
    {
        error = "Unable to canonicalize output destination safely: " + target.getFullPathName();
        return std::nullopt;
    }
    if (! LumoraUtils::isCanonicalChildOf (canonicalTarget, canonicalFolder))
    {
        error = "Resolved output path escapes its validated output directory: " + target.getFullPathName();
        return std::nullopt;
    }
    const juce::File frozen (canonicalTarget);
    if (! validateBlockedPathAndBudget (frozen, inPlace, error))
        return std::nullopt;
    // Callers get the resolved path that was checked, not the one they passed in, so write to this
    // one.
    return frozen;
}
} // namespace lumora::output_path_policy
