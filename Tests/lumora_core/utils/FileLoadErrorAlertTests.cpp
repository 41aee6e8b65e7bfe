/*
 * Tests how file load errors are collected from several threads, turned into one alert text and
 * shown on the message thread. buildSummary is checked alone against whole expected texts. The
 * dialog test then gives the collector a recording sink in place of a real alert and pumps the
 * message loop, because an alert arrives only after messages have run. The last test uses the
 * default alert and looks for the real window among the modal components.
 */
#include <gtest/gtest.h>

#include "Support/RecordingAlertSink.h"

#include "Support/DispatchTestHelpers.h"
#include "lumora_core/utils/BatchErrorCollector.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>
#include <vector>

using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntil;
using Entries = juce::Array<BatchErrorCollector::ErrorEntry>;

namespace
{
// Must stay above tips, which reads it during static initialisation in order of declaration.
// CharPointer_UTF8 is needed because juce::String takes a plain char pointer as ASCII.
const juce::String bullet = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa2"));

const juce::String tips = "\nTroubleshooting tips:\n"
                          "  " + bullet + " Verify the file extension matches the actual audio format.\n"
                          "  " + bullet + " Ensure the format is supported (WAV, AIFF, FLAC, MP3, OGG).\n"
                          "  " + bullet + " Check whether the file has corrupted or incomplete metadata.\n"
                          "  " + bullet + " Confirm you have read permissions for this file.";

Entries make (std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    Entries entries;
    for (const auto& [name, reason] : pairs)
        entries.add ({ name, reason });
    return entries;
}

// Names start at f1.wav, and listed spells the same names, so the two have to change together.
Entries numbered (int count)
{
    Entries entries;
    for (int i = 1; i <= count; ++i)
        entries.add ({ "f" + juce::String (i) + ".wav", "Failed to load" });
    return entries;
}

juce::String listed (int count)
{
    juce::String text;
    for (int i = 1; i <= count; ++i)
        text << "  " << bullet << " f" << i << ".wav\n";
    return text;
}

using RecordingSink = lumora::test::RecordingAlertSink;
} // namespace

TEST (FileLoadErrorAlert, SummaryTexts)
{
    struct Case
    {
        const char* name;
        Entries entries;
        juce::String title;
        juce::String message;
    };

    // One entry is quoted with its reason, if given, and the tips; more entries give names alone.
    // Beyond ten, the first ten are listed and the rest only counted: 11 entries leave "1 more
    // file" and 12 leave "2 more files", which covers singular and plural.
    const std::vector<Case> cases {
        { "one entry, no reason", make ({ { "kick.wav", "" } }), "Audio File Load Error",
          "Failed to load \"kick.wav\".\n" + tips },
        { "one entry with the model's reason", make ({ { "kick.wav", "Failed to load" } }), "Audio File Load Error",
          "Failed to load \"kick.wav\".\nReason: Failed to load\n" + tips },
        { "two entries: names only", make ({ { "a.wav", "bad header" }, { "b.aif", "truncated" } }), "Multiple Files Failed to Load",
          "2 audio file(s) could not be loaded:\n\n  " + bullet + " a.wav\n  " + bullet + " b.aif\n" },
        { "same name twice is listed twice", make ({ { "a.wav", "" }, { "a.wav", "" } }), "Multiple Files Failed to Load",
          "2 audio file(s) could not be loaded:\n\n  " + bullet + " a.wav\n  " + bullet + " a.wav\n" },
        { "ten entries: no closing line", numbered (10), "Multiple Files Failed to Load",
          "10 audio file(s) could not be loaded:\n\n" + listed (10) },
        { "eleven entries: one more file", numbered (11), "Multiple Files Failed to Load",
          "11 audio file(s) could not be loaded:\n\n" + listed (10) + "\n  ...and 1 more file failed." },
        { "twelve entries: two more files", numbered (12), "Multiple Files Failed to Load",
          "12 audio file(s) could not be loaded:\n\n" + listed (10) + "\n  ...and 2 more files failed." },
    };

    for (const auto& c : cases)
    {
        const auto summary = BatchErrorCollector::buildSummary (c.entries);
        ASSERT_TRUE (summary.has_value()) << c.name;
        EXPECT_EQ (summary->title, c.title) << c.name;
        EXPECT_EQ (summary->message, c.message) << c.name;
    }

    EXPECT_FALSE (BatchErrorCollector::buildSummary ({}).has_value());
}

TEST (FileLoadErrorAlert, OneEntryLinesAsTheUserSeesThem)
{
    const auto summary = BatchErrorCollector::buildSummary (make ({ { "kick.wav", "" } }));
    ASSERT_TRUE (summary.has_value());

    juce::StringArray lines;
    lines.addLines (summary->message);
    ASSERT_GE (lines.size(), 3);
    EXPECT_EQ (lines[0], "Failed to load \"kick.wav\".");
    EXPECT_EQ (lines[1], "") << "no reason line; the empty line opens the tips";
    EXPECT_EQ (lines[2], "Troubleshooting tips:");
    // One failure line, the empty line, the tips heading and four tips make 7. The empty line
    // comes from two line breaks meeting: one ends the first line, the other opens tips.
    EXPECT_EQ (lines.size(), 7);
}

TEST (FileLoadErrorAlert, ShowingHandsOneAlertToTheMessageThread)
{
    RecordingSink recorder;
    BatchErrorCollector collector (recorder.sink());

    // Nothing collected: nothing is posted.
    collector.showSummaryDialog();
    // Delivery is asynchronous, so the loop runs for a moment to give an unwanted alert the chance
    // to show up before the count is read.
    pumpMessagesFor (20);
    EXPECT_EQ (recorder.count(), 0u);

    // From a worker thread, with another entry added after the call.
    collector.addError ("a.wav", "Failed to load");
    // get() waits for the worker, so b.wav is already in the collector when the test starts
    // pumping. An alert that still names a.wav alone shows that the text was fixed at the call.
    std::async (std::launch::async, [&]
    {
        collector.showSummaryDialog();
        collector.addError ("b.wav", "Failed to load");
    }).get();

    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.count() == 1; }, 2000));
    EXPECT_EQ (recorder.alerts[0].title, "Audio File Load Error") << "only the entry present at the call";
    EXPECT_TRUE (recorder.alerts[0].message.startsWith ("Failed to load \"a.wav\"."));
    EXPECT_TRUE (recorder.alerts[0].onMessageThread);

    // Showing does not clear: a second call shows both, twice in a row the same.
    EXPECT_EQ (collector.getErrors().size(), 2);
    collector.showSummaryDialog();
    collector.showSummaryDialog();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.count() == 3; }, 2000));
    EXPECT_EQ (recorder.alerts[1].title, "Multiple Files Failed to Load");
    EXPECT_EQ (recorder.alerts[1].message, recorder.alerts[2].message);

    collector.clear();
    EXPECT_EQ (collector.getErrors().size(), 0);
    collector.showSummaryDialog();
    pumpMessagesFor (20);
    EXPECT_EQ (recorder.count(), 3u);
}

TEST (FileLoadErrorAlert, ConcurrentAddsAreAllKeptInOrderPerThread)
{
    BatchErrorCollector collector ([] (const juce::String&, const juce::String&) {});

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&collector, t]
        {
            for (int i = 0; i < 200; ++i)
                collector.addError (juce::String (t) + ":" + juce::String (i), {});
        });
    for (auto& thread : threads)
        thread.join();

    const auto errors = collector.getErrors();
    ASSERT_EQ (errors.size(), 800);

    // Holds the number expected next from each thread. Entries of different threads may
    // interleave, but 2:17 has to come after 2:16, so a lost, doubled or reordered entry breaks
    // the match.
    int next[4] = { 0, 0, 0, 0 };
    for (const auto& e : errors)
    {
        const int t = e.fileName.upToFirstOccurrenceOf (":", false, false).getIntValue();
        const int i = e.fileName.fromFirstOccurrenceOf (":", false, false).getIntValue();
        EXPECT_EQ (i, next[t]++);
    }
}

TEST (FileLoadErrorAlert, DefaultAlertOpensAWarningBox)
{
    // A real window needs a display, so without one the test is skipped rather than failed.
    if (! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display (runs under xvfb-run)";

    BatchErrorCollector collector;
    collector.addError ("a.wav", "Failed to load");
    collector.addError ("b.wav", "Failed to load");
    collector.showSummaryDialog();

    // Returns the first AlertWindow among the modal components, or null while none is open. The
    // cast passes over modal components of other kinds.
    const auto findAlert = []() -> juce::AlertWindow*
    {
        auto& modal = *juce::ModalComponentManager::getInstance();
        for (int i = 0; i < modal.getNumModalComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
                return alert;
        return nullptr;
    };

    // The window opens through the message loop, so its pointer can be fetched only after this
    // wait succeeds.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return findAlert() != nullptr; }, 5000));
    auto* alert = findAlert();
    EXPECT_EQ (alert->getName(), "Multiple Files Failed to Load");
    EXPECT_EQ (alert->getNumButtons(), 1) << "the toolkit's single confirmation button";
    EXPECT_FALSE (alert->isCurrentlyBlockedByAnotherModalComponent());

    // Dismissing it changes nothing in the collector.
    alert->exitModalState (0);
    // Asks findAlert() again instead of using alert, whose window may be gone after the dismissal.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return findAlert() == nullptr; }, 5000));
    EXPECT_EQ (collector.getErrors().size(), 2);
}
