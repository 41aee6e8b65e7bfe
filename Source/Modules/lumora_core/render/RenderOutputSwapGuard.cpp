/*
 * Lets a render overwrite its own source file. When source and destination resolve to the same
 * path, prepare points the render at a temporary sibling, and commit swaps that in after moving
 * the original to a backup. Otherwise the render goes straight to the destination and commit has
 * nothing to do. The order is prepare, render, commit; destruction without a successful commit
 * removes the temporary file.
 */
#include "lumora_core/render/RenderOutputSwapGuard.h"

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/utils/PathContainment.h"

#include <mutex>
#include <random>

namespace HeadlessBatchInternal
{
namespace
{
// Turns mix.wav with the infix _backup_1f into mix_backup_1f.wav in the same folder, keeping the
// extension.
juce::File siblingWithInfix (const juce::File& file, const juce::String& infix)
{
    return file.getSiblingFile (file.getFileNameWithoutExtension() + infix + file.getFileExtension());
}
} // namespace

juce::String RenderOutputSwapGuard::uniqueSuffix()
{
    // One generator serves all guards, and juce::Random isn't thread-safe, hence the mutex.
    static std::mutex mutex;
    static juce::Random random = []
    {
        std::random_device device;
        const auto seed = ((juce::int64) device() << 32) ^ (juce::int64) device();
        return juce::Random (seed);
    }();
    const std::lock_guard<std::mutex> lock (mutex);
    return juce::String::toHexString (random.nextInt64()).toLowerCase();
}

juce::File RenderOutputSwapGuard::sidecarOf (const juce::File& file)
{
    return file.withFileExtension (".metadata.json");
}

RenderOutputSwapGuard::RenderOutputSwapGuard (const juce::File& source, const juce::File& destinationFile,
                                              juce::String expectedParent)
    : destination (destinationFile), expectedCanonicalParent (std::move (expectedParent))
{
    const auto canonicalSource = LumoraUtils::canonicalizeWithSymlinkResolution (source);
    const auto canonicalDestination = LumoraUtils::canonicalizeWithSymlinkResolution (destination);
    // Two paths that both failed to resolve would be equal as empty strings, so empty ones don't
    // count as in place.
    inPlace = canonicalSource.isNotEmpty() && canonicalDestination.isNotEmpty() && canonicalSource == canonicalDestination;
}

RenderOutputSwapGuard::~RenderOutputSwapGuard()
{
    // Outside in-place mode renderTarget is the destination itself and must stay.
    if (inPlace && ! committed && renderTarget != juce::File())
        removeRenderTarget();
}

void RenderOutputSwapGuard::removeRenderTarget() const
{
    if (renderTarget.existsAsFile())
        renderTarget.deleteFile();
    const auto sidecar = sidecarOf (renderTarget);
    if (sidecar.existsAsFile())
        sidecar.deleteFile();
}

bool RenderOutputSwapGuard::prepare (juce::String& error)
{
    namespace policy = lumora::output_path_policy;
    renderTarget = inPlace ? siblingWithInfix (destination, "_render_tmp_" + uniqueSuffix()) : destination;

    if (! policy::revalidateCanonicalParent (renderTarget, expectedCanonicalParent, error))
        return false;

    const auto folder = renderTarget.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        error = "Failed to create output directory: " + folder.getFullPathName();
        return false;
    }
    // Repeated because the folder may only exist since the step above, and the path is resolved
    // anew.
    if (! policy::revalidateCanonicalParent (renderTarget, expectedCanonicalParent, error))
        return false;
    if (! folder.hasWriteAccess())
    {
        error = "Output directory not writable: " + folder.getFullPathName();
        return false;
    }
    if (inPlace && renderTarget.existsAsFile() && ! renderTarget.deleteFile())
    {
        error = "Failed to clear in-place render temp file: " + renderTarget.getFullPathName();
        return false;
    }
    return true;
}

bool RenderOutputSwapGuard::commit (juce::String& error)
{
    if (! inPlace)
        return true;
    // Rendering took place since prepare, so the folder is checked again. On failure the temporary
    // file stays until the destructor removes it.
    if (! lumora::output_path_policy::revalidateCanonicalParent (renderTarget, expectedCanonicalParent, error))
        return false;

    backupFile = siblingWithInfix (destination, "_backup_" + uniqueSuffix());
    // The original is moved, not deleted, so the failure branch below can put it back.
    if (destination.existsAsFile() && ! destination.moveFileTo (backupFile))
    {
        error = "Failed to create backup before overwriting source file";
        removeRenderTarget();
        return false;
    }
    if (! renderTarget.moveFileTo (destination))
    {
        error = "Failed to replace source file with rendered output";
        if (backupFile.existsAsFile())
            backupFile.moveFileTo (destination);
        removeRenderTarget();
        return false;
    }
    // The backup goes only once the new file is in place.
    backupFile.deleteFile();
    committed = true;
    return true;
}
} // namespace HeadlessBatchInternal
