/*
 * Drives writeLumorafxAtomic and copyLumorafxNormalized against real files in a TempFolder and
 * compares the stored bytes and the error text. Several refusals are followed by a look at the
 * disk, where the earlier content must be unchanged or no staging entry left. The anchored calls
 * hand over a canonical folder path, which has to match the destination's parent before a write
 * goes ahead. The swap test replaces that folder through the afterVerification hook, so its steps
 * depend on running in the written order.
 */
#include <gtest/gtest.h>

#include "Support/MetadataTestFiles.h"

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/AtomicPresetWriter.h"

#include "Support/LumoraTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

using lumora::test::bytesOf;

namespace
{
int stagingLeft (const juce::File& folder)
{
    // The search covers the folder itself without its subfolders, so a caller has to pass the
    // directory that holds the target.
    return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, ".*_tmp*");
}
} // namespace

TEST (AtomicPresetWriter, StoresBareLineFeedsAndLeavesNoStaging)
{
    lumora::test::TempFolder folder;
    const auto preset = folder.child ("sub/a.lumorafx");
    // The payload mixes CRLF, a lone CR and an escaped line break inside the JSON string. The
    // first two become LF, while the escape is plain backslashes and letters and has to survive.
    const auto result = lumora::writeLumorafxAtomic (preset, "{\r\n \"k\": \"x\\r\\n\"\r}\r\n", {});
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (bytesOf (preset), "{\n \"k\": \"x\\r\\n\"\n}\n");
    EXPECT_EQ (stagingLeft (preset.getParentDirectory()), 0);

    const auto copy = folder.child ("b.lumorafx");
    ASSERT_TRUE (folder.child ("src.lumorafx").replaceWithText ("a\r\nb"));
    ASSERT_TRUE (lumora::copyLumorafxNormalized (folder.child ("src.lumorafx"), copy, {}).wasOk());
    EXPECT_EQ (bytesOf (copy), "a\nb");
    EXPECT_EQ (lumora::copyLumorafxNormalized (folder.child ("missing"), copy, {}).getErrorMessage(),
               "Source preset file not found: " + folder.child ("missing").getFullPathName());

    const auto empty = lumora::writeLumorafxAtomic (copy, "", {});
    EXPECT_EQ (empty.getErrorMessage(), "Refusing to write empty preset payload: " + copy.getFullPathName());
    // Neither the missing source nor the empty payload may have touched the copy made above.
    EXPECT_EQ (bytesOf (copy), "a\nb");
}

TEST (AtomicPresetWriter, ReadOnlyTargetNamesPerforce)
{
    lumora::test::TempFolder folder;
    const auto preset = folder.child ("locked.lumorafx");
    ASSERT_TRUE (preset.replaceWithText ("old"));
    // Renaming over a file needs write permission on its folder, not on the file, so mode 0444
    // alone would not stop a replacement; the refusal has to come from the writer looking at the
    // target.
    ASSERT_EQ (::chmod (preset.getFullPathName().toRawUTF8(), 0444), 0);
    const auto anchor = lumora::AtomicWriteAnchor { lumora::output_path_policy::canonicalPath (folder.get()) };
    for (const auto& a : { lumora::AtomicWriteAnchor {}, anchor })
    {
        const auto result = lumora::writeLumorafxAtomic (preset, "new", a);
        EXPECT_EQ (result.getErrorMessage(),
                   juce::String (juce::CharPointer_UTF8 ("Cannot save \"locked.lumorafx\": the file is read-only. This looks like a "
                                                         "version-controlled file \xe2\x80\x94 if you use Perforce, try `p4 edit` on it, "
                                                         "then retry. Path: "))
                       + preset.getFullPathName());
        EXPECT_EQ (bytesOf (preset), "old");
    }
    EXPECT_EQ (stagingLeft (folder.get()), 0);
}

TEST (AtomicPresetWriter, AnchoredWriteRefusesASwappedFolder)
{
    lumora::test::TempFolder folder;
    const auto anchorDir = folder.child ("presets");
    const auto elsewhere = folder.child ("elsewhere");
    ASSERT_TRUE (anchorDir.createDirectory() && elsewhere.createDirectory());
    const lumora::AtomicWriteAnchor anchor { lumora::output_path_policy::canonicalPath (anchorDir) };

    ASSERT_TRUE (lumora::writeLumorafxAtomic (anchorDir.getChildFile ("ok.lumorafx"), "x\r\n", anchor).wasOk());
    EXPECT_EQ (bytesOf (anchorDir.getChildFile ("ok.lumorafx")), "x\n");
    EXPECT_EQ (stagingLeft (anchorDir), 0);

    const auto wrongFolder = lumora::writeLumorafxAtomic (elsewhere.getChildFile ("p.lumorafx"), "x", anchor);
    EXPECT_TRUE (wrongFolder.getErrorMessage().startsWith ("Refusing preset write: destination parent does not match"));

    // The folder becomes a link to another place between verification and open.
    lumora::AtomicWriteConfig swap;
    const auto moved = folder.child ("presets-moved");
    swap.afterVerification = [&]
    {
        ::rename (anchorDir.getFullPathName().toRawUTF8(), moved.getFullPathName().toRawUTF8());
        ::symlink (elsewhere.getFullPathName().toRawUTF8(), anchorDir.getFullPathName().toRawUTF8());
    };
    // The parent comparison has passed by the time the hook runs, so this error comes from opening
    // the folder.
    const auto raced = lumora::writeLumorafxAtomic (anchorDir.getChildFile ("p.lumorafx"), "x", anchor, swap);
    EXPECT_TRUE (raced.getErrorMessage().startsWith ("Refusing preset write: could not open the verified anchor directory (errno="))
        << raced.getErrorMessage();
    // A write that followed the link would have put its file or its staging entry here.
    EXPECT_FALSE (elsewhere.getChildFile ("p.lumorafx").exists());
    EXPECT_EQ (stagingLeft (elsewhere), 0);

    // Afterwards the link itself no longer matches the verified path.
    const auto after = lumora::writeLumorafxAtomic (anchorDir.getChildFile ("p.lumorafx"), "x", anchor);
    EXPECT_TRUE (after.getErrorMessage().startsWith ("Refusing preset write: destination parent does not match"));
}
