/*
 * Checks the rules an output path has to pass before rendering starts. Length is limited twice, to
 * 1023 bytes for the whole path and 255 for one component, and both limits also apply to the
 * staging and lock files derived from the target. The location is judged after links are resolved,
 * against blocked system folders and against the chosen output folder. Paths are built right at
 * each limit, so that one more byte changes the answer.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/OutputPathPolicy.h"
#include "Support/LumoraTestSupport.h"

namespace policy = lumora::output_path_policy;
using lumora::test::TempFolder;

namespace
{
/** A path of exactly `bytes` bytes below the temporary folder, built from
    100-byte components. */
juce::String pathOfLength (const juce::File& root, int bytes)
{
    // The last component takes whatever is left, at most 100 bytes, so no component comes near 255
    // and only the whole-path limit can fail. With a 20-byte root and 972 bytes asked for, nine
    // components bring the path to 929, and a slash plus 42 letters complete it. The root has to
    // be shorter than the length asked for.
    auto path = root.getFullPathName();
    while (path.getNumBytesAsUTF8() + 101 < (size_t) bytes)
        path += "/" + juce::String::repeatedString ("d", 100);
    const int rest = bytes - (int) path.getNumBytesAsUTF8() - 1;
    return path + "/" + juce::String::repeatedString ("f", rest);
}
} // namespace

TEST (OutputPathPolicyTest, WholePathBudgetIsCountedInBytes)
{
    TempFolder temp;
    // A WAV target's longest derived path is its streaming staging lock, 47
    // bytes longer than the target: 976 bytes bring it to 1023, 977 to 1024.
    const auto wavOfLength = [&] (int bytes) { return juce::File (pathOfLength (temp.get(), bytes - 4) + ".wav"); };
    // The text is a marker: a successful check must leave the caller's error string as it was.
    juce::String error = "kept";
    EXPECT_TRUE (policy::validateRenderPathBudget (wavOfLength (976), false, error));
    EXPECT_EQ (error, "kept");
    EXPECT_FALSE (policy::validateRenderPathBudget (wavOfLength (977), false, error));
    EXPECT_TRUE (error.startsWith ("Resolved streaming staging lock path exceeds the platform limit (1024 > 1023): ")) << error;

    // Here the target itself is too long, and it is reported ahead of the files derived from it.
    const juce::File tooLong (pathOfLength (temp.get(), 1024));
    EXPECT_FALSE (policy::validateRenderPathBudget (tooLong, false, error));
    EXPECT_EQ (error, "Resolved final output path exceeds the platform limit (1024 > 1023): " + tooLong.getFullPathName());
}

TEST (OutputPathPolicyTest, ComponentBudgetNamesTheFirstDerivedFileThatDoesNotFit)
{
    TempFolder temp;
    juce::String error;
    EXPECT_TRUE (policy::validatePathComponents ("/a/" + juce::String::repeatedString ("x", 255), "final output", error));
    // U+00E9 takes two bytes in UTF-8, so 128 characters make 256 bytes. Counted in characters the
    // name would fit.
    const auto twoByte = juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0xe9), 128);
    EXPECT_FALSE (policy::validatePathComponents ("/a/" + twoByte + "/b", "final output", error));
    EXPECT_EQ (error, "Resolved final output path component exceeds the platform limit (256 > 255): " + twoByte);

    // The target's own name fits, but its atomic staging lock adds 19 bytes and reaches 259.
    const auto name = juce::String::repeatedString ("n", 236) + ".wav"; // 240 bytes
    EXPECT_FALSE (policy::validateRenderPathBudget (temp.child (name), false, error));
    EXPECT_TRUE (error.startsWith ("Resolved atomic staging lock path component exceeds the platform limit (259 > 255)"))
        << error;

    // In place the render temporary's streaming lock is the longest name: 177 bytes of base fail, 176 pass.
    EXPECT_TRUE (policy::validateRenderPathBudget (temp.child (juce::String::repeatedString ("s", 176) + ".wav"), true, error));
    // The longest derived name adds 79 bytes to the base: 176 gives 255, and 177 gives 256.
    EXPECT_FALSE (policy::validateRenderPathBudget (temp.child (juce::String::repeatedString ("s", 177) + ".wav"), true, error));
    EXPECT_TRUE (error.startsWith ("Resolved streaming staging lock path component exceeds the platform limit (256 > 255)"))
        << error;
}

TEST (OutputPathPolicyTest, BlockedSystemFoldersAreRefusedByTheirCanonicalPath)
{
    TempFolder temp;
    const auto link = temp.child ("etc-link");
    ASSERT_TRUE (juce::File ("/etc").createSymbolicLink (link, false));

    const juce::File targets[] = { juce::File ("/etc/lumora/out.wav"), juce::File ("/proc/out.wav"),
                                   link.getChildFile ("out.wav") };
    // Matched to the targets by index. The third target looks harmless as written and is refused
    // only because its link leads into /etc.
    const juce::String canonical[] = { "/etc/lumora/out.wav", "/proc/out.wav", "/etc/out.wav" };
    for (int i = 0; i < 3; ++i)
    {
        juce::String error;
        EXPECT_FALSE (policy::validateBlockedPathAndBudget (targets[i], false, error));
        EXPECT_EQ (error, "Refusing to render into blocked system directory: " + canonical[i]);
    }
    EXPECT_FALSE (juce::File ("/etc/lumora").exists());
}

TEST (OutputPathPolicyTest, FreezingRefusesALinkThatLeavesTheOutputFolder)
{
    TempFolder temp;
    const auto outputs = temp.child ("out");
    const auto elsewhere = temp.child ("elsewhere");
    ASSERT_TRUE (outputs.createDirectory() && elsewhere.createDirectory());
    // Both folders lie in the same temporary folder, so the refusal depends on the output folder
    // alone.
    ASSERT_TRUE (elsewhere.createSymbolicLink (outputs.getChildFile ("escape"), false));

    juce::String error = "kept";
    const auto inside = policy::freezeCanonicalTarget (outputs.getChildFile ("a.wav"), outputs, false, error);
    ASSERT_TRUE (inside.has_value());
    EXPECT_EQ (inside->getParentDirectory().getFullPathName(), outputs.getFullPathName());
    EXPECT_EQ (error, "kept");

    const auto escaping = outputs.getChildFile ("escape/a.wav");
    EXPECT_FALSE (policy::freezeCanonicalTarget (escaping, outputs, false, error).has_value());
    // The message names the path as it was asked for, not where the link leads.
    EXPECT_EQ (error, "Resolved output path escapes its validated output directory: " + escaping.getFullPathName());
    // Freezing only resolves the path; the target file is not created.
    EXPECT_FALSE (outputs.getChildFile ("a.wav").exists());
}
