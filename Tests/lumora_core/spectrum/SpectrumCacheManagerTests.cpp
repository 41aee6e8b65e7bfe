/*
 * Tests for the spectrum cache: how a file and its settings become a key, how entries survive a
 * save and a load, which entries the limits remove, and how analysis requests are answered. Most
 * tests fill a SpectrumCacheManager with made-up entries and then read its map, its dirty flag or
 * the XML file in a temporary folder. The request tests analyse real audio files, and their
 * results arrive only while the test pumps the message loop, except for cache hits, which call
 * back at once. The last tests watch replaced maps through weak pointers to the spectra they held.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/spectrum/SpectrumAnalysisJob.h"
#include "lumora_core/spectrum/SpectrumCacheManager.h"
#include "lumora_engine/engine/AudioFile.h"

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace eq = lumora::test::eqmatch;
using Data = SpectrumCacheManager::SpectrumData;
using Params = SpectrumCacheManager::AnalysisParams;

namespace
{
// Waits for an analysis, a release or a posted message: only a guard against
// a hang, sized for a sanitizer build on a loaded machine.
constexpr int hangGuardMs = 60000;

// Derives nearly every field from the key, so that entries mixed up by the cache differ in a
// comparison. Key 1 with 4 values gives the spectrum 0.001, 0.501, 1.001, 1.501. The analysis time
// is a parameter of its own because eviction goes by it.
Data makeEntry (juce::int64 key, juce::int64 analysisTime, int values = 4)
{
    Data d;
    std::vector<float> spectrum ((size_t) values);
    for (int i = 0; i < values; ++i)
        spectrum[(size_t) i] = 0.001f * (float) (key % 1000) + 0.5f * (float) i;
    d.spectrum = std::make_shared<const std::vector<float>> (std::move (spectrum));
    d.cacheKey = key;
    d.filePath = "/audio/file" + juce::String (key) + ".wav";
    d.fileSize = 1000 + key;
    d.lastModified = 2000 + key;
    d.analysisTime = analysisTime;
    d.sampleRate = 44100.0;
    d.fftSize = 2048;
    d.analyzerVersion = 3;
    d.noiseFloorDB = -60.0f;
    d.silenceThresholdDB = -50.0f;
    return d;
}

// Compares floats exactly, so a stored spectrum must come back bit for bit. The null check on b
// guards the dereference after it; a must hold a spectrum.
void expectSameEntry (const Data& a, const Data& b)
{
    ASSERT_NE (b.spectrum, nullptr);
    EXPECT_EQ (*a.spectrum, *b.spectrum);
    EXPECT_EQ (a.cacheKey, b.cacheKey);
    EXPECT_EQ (a.filePath, b.filePath);
    EXPECT_EQ (a.fileSize, b.fileSize);
    EXPECT_EQ (a.lastModified, b.lastModified);
    EXPECT_EQ (a.analysisTime, b.analysisTime);
    EXPECT_EQ (a.sampleRate, b.sampleRate);
    EXPECT_EQ (a.fftSize, b.fftSize);
    EXPECT_EQ (a.analyzerVersion, b.analyzerVersion);
    EXPECT_EQ (a.noiseFloorDB, b.noiseFloorDB);
    EXPECT_EQ (a.silenceThresholdDB, b.silenceThresholdDB);
}

/** JUCE sets file times in whole seconds; the key needs milliseconds. */
bool setModifiedMs (const juce::File& file, juce::int64 ms)
{
    // Access and modification time get the same value, split into seconds and nanoseconds: 900 ms
    // becomes 0 s and 900000000 ns.
    const timespec times[2] { { (time_t) (ms / 1000), (long) (ms % 1000) * 1000000L }, { (time_t) (ms / 1000), (long) (ms % 1000) * 1000000L } };
    return ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0) == 0;
}

// A missing map, as after shutdown, counts as 0, so a result of 0 does not tell an empty map from
// none.
size_t entryCount (const SpectrumCacheManager& m)
{
    const auto map = m.getMap();
    return map != nullptr ? map->entries.size() : 0;
}

// Undoes the stored form in steps without the cache's own reader: MemoryBlock's Base64 text to
// bytes, zlib data to raw bytes, raw bytes to floats. That way a matching fault in the cache's
// writer and reader can't hide.
std::vector<float> decodeStored (const juce::String& text)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (block.fromBase64Encoding (text));
    // Neither stream owns its source: the input reads the block in place and the decompressor only
    // points at the input, so both must outlive the reading.
    juce::MemoryInputStream in (block, false);
    juce::GZIPDecompressorInputStream unzip (&in, false, juce::GZIPDecompressorInputStream::zlibFormat);
    juce::MemoryBlock out;
    unzip.readIntoMemoryBlock (out);
    std::vector<float> values (out.getSize() / 4);
    std::memcpy (values.data(), out.getData(), values.size() * 4);
    return values;
}
} // namespace

//==============================================================================
TEST (SpectrumCacheKey, TextFollowsTheFileAndTheSettings)
{
    lumora::test::TempFolder folder;
    const auto file = folder.child ("Take 1.WAV");
    ASSERT_TRUE (file.replaceWithData (juce::MemoryBlock (512, true).getData(), 512));
    // Set after the content is written, since writing would move the time again. At 900 ms, a key
    // built from whole seconds would show 0.
    ASSERT_TRUE (setModifiedMs (file, 900));

    Params params;
    params.sampleRate = 48000.0;
    const auto text = params.toKeyText (file);
    // The path is in lower case, extension included. Only the sample rate was set above, so the
    // parts after it show the defaults of Params.
    EXPECT_EQ (text, folder.get().getFullPathName().toLowerCase() + "/take 1.wav_size=512_mtime=900_sr=48000_fft=2048_win=0_v=3_nf=-60.0_st=-50.0");
    EXPECT_EQ (params.toKey (file), (juce::int64) lumora::engine::AudioFile::hashPath (text));

    // The name in capitals (a file of its own on this system, of the same size and time) has the same key.
    const auto upper = folder.child ("TAKE 1.WAV");
    ASSERT_TRUE (upper.replaceWithData (juce::MemoryBlock (512, true).getData(), 512));
    ASSERT_TRUE (setModifiedMs (upper, 900));
    EXPECT_EQ (params.toKey (upper), params.toKey (file));

    // The noise floor is rounded to one decimal, so -60.04 reads -60.0 and -60.06 reads -60.1. The
    // rate keeps a fraction such as 48000.5 and takes exponent form at 2822400.
    const struct
    {
        double rate;
        float floor;
        const char* part;
    } cases[] {
        { 48000.0, -60.04f, "_nf=-60.0_" },
        { 48000.0, -60.06f, "_nf=-60.1_" },
        { 2822400.0, -60.0f, "_sr=2.8224e+06_" },
        { 48000.5, -60.0f, "_sr=48000.5_" },
    };

    for (const auto& c : cases)
    {
        Params p;
        p.sampleRate = c.rate;
        p.noiseFloorDB = c.floor;
        EXPECT_TRUE (p.toKeyText (file).contains (c.part)) << p.toKeyText (file);
    }

    Params floorA, floorB;
    // Rounds to the same text as the default floor of -60.0, so both settings share one cache
    // entry.
    floorA.noiseFloorDB = -60.04f;
    EXPECT_EQ (floorA.toKey (file), floorB.toKey (file));
}

//==============================================================================
TEST (SpectrumCacheFile, EntriesComeBackFromTheFile)
{
    lumora::test::TempFolder folder;
    // Keys of both signs and spectra of 4, 1025 and 16385 values, so that neither a negative key
    // nor a long spectrum is lost on the way through the file.
    std::vector<Data> entries { makeEntry (11, 100), makeEntry (-22, 200, 1025), makeEntry (33, 300, 16385) };
    {
        SpectrumCacheManager writer;
        writer.initialize (folder.get(), false);
        for (const auto& e : entries)
            writer.updateCache (e);
        EXPECT_TRUE (writer.isDirty());
        writer.saveToDisk (false);
        EXPECT_FALSE (writer.isDirty());
        writer.shutdown();
    }

    const auto file = folder.child ("spectrum_cache.xml");
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml"));
    EXPECT_TRUE (text.contains ("\r\n"));
    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "SpectrumCache");
    EXPECT_EQ (xml->getIntAttribute ("version"), 2);
    EXPECT_EQ (xml->getNumChildElements(), 3);
    for (auto* child : xml->getChildIterator())
    {
        // Children are matched to entries by key, so the check does not depend on their order in
        // the file.
        const auto key = child->getStringAttribute ("cacheKey").getLargeIntValue();
        for (const auto& e : entries)
        {
            if (e.cacheKey == key)
            {
                EXPECT_EQ (decodeStored (child->getStringAttribute ("spectrumData")), *e.spectrum);
            }
        }
    }

    // A fresh manager, so whatever its map holds can only have come from the file.
    SpectrumCacheManager reader;
    reader.initialize (folder.get(), true);
    const auto map = reader.getMap();
    ASSERT_NE (map, nullptr);
    ASSERT_EQ (map->entries.size(), 3u);
    for (const auto& e : entries)
        expectSameEntry (e, map->entries.at (e.cacheKey));
    // Loaded entries are already on disk, so loading must not mark the cache as needing a save.
    EXPECT_FALSE (reader.isDirty());
}

TEST (SpectrumCacheFile, FaultyEntriesAndFilesAreSkipped)
{
    lumora::test::TempFolder folder;
    juce::ValueTree good;
    {
        SpectrumCacheManager m;
        m.updateCache (makeEntry (1, 10));
        m.updateCache (makeEntry (2, 20));
        m.updateCache (makeEntry (3, 30));
        m.updateCache (makeEntry (4, 40));
        good = m.cacheToValueTree();
    }
    // The writer stamps version 2, but a file stamped 1 must still load: the intact entry below is
    // expected to come through.
    good.setProperty ("version", 1, nullptr);
    // The first three children get one fault each: marked as not compressed, data removed, and a
    // count of 5 over 4 stored values. The fourth stays intact, and one bad entry must not cost
    // the others.
    good.getChild (0).setProperty ("compressed", false, nullptr);
    good.getChild (1).removeProperty ("spectrumData", nullptr);
    // Claims more values than it holds.
    good.getChild (2).setProperty ("spectrumSize", 5, nullptr);
    // Read from the child itself, so the test need not know in which order the tree lists the
    // entries.
    const auto kept = (juce::int64) good.getChild (3).getProperty ("cacheKey");

    const auto file = folder.child ("spectrum_cache.xml");
    file.replaceWithText (good.createXml()->toString());
    {
        SpectrumCacheManager m;
        m.initialize (folder.get(), true);
        const auto map = m.getMap();
        ASSERT_EQ (map->entries.size(), 1u);
        EXPECT_EQ (map->entries.begin()->first, kept);
    }

    // Made in one allocation: appending piece by piece copies the text each time.
    const auto deep = juce::String::repeatedString ("<Entry>", 100000);
    // Text that is no XML, a wrong root tag, and 100000 nested tags that are never closed. The
    // last would exhaust the stack of a loader that recursed once per level without a bound.
    const juce::String faulty[] { "not xml at all <<<", "<OtherRoot version=\"2\"/>", "<SpectrumCache version=\"2\">" + deep };

    for (const auto& text : faulty)
    {
        file.replaceWithText (text);
        // A new manager for each text, so no entry from an earlier round can be counted.
        SpectrumCacheManager m;
        m.initialize (folder.get(), true);
        EXPECT_EQ (entryCount (m), 0u) << text.substring (0, 30);
    }
}

TEST (SpectrumCacheFile, ALargeCountIsNotInflatedPastItsSize)
{
    // 1 MB of zeros compresses to about a kilobyte; as the entry of 4 values it is refused.
    juce::MemoryOutputStream compressed;
    {
        // The inner scope matters: the compressor writes out its remaining data when destroyed,
        // and the block must be complete before it is encoded below.
        juce::GZIPCompressorOutputStream zip (compressed, 9, 0);
        juce::MemoryBlock zeros (1 << 20, true);
        zip.write (zeros.getData(), zeros.getSize());
    }
    juce::ValueTree tree ("SpectrumCache");
    juce::ValueTree entry ("Entry");
    entry.setProperty ("cacheKey", 7, nullptr);
    entry.setProperty ("spectrumData", compressed.getMemoryBlock().toBase64Encoding(), nullptr);
    // Four values need 16 bytes, while the data inflates to 1048576.
    entry.setProperty ("spectrumSize", 4, nullptr);
    entry.setProperty ("compressed", true, nullptr);
    tree.appendChild (entry, nullptr);
    auto tooLarge = entry.createCopy();
    tooLarge.setProperty ("cacheKey", 8, nullptr);
    // Here the count agrees with the data, as 262144 values of 4 bytes are exactly the 1048576
    // bytes of zeros. The entry is still refused, so a claimed size must itself stay within a
    // bound.
    tooLarge.setProperty ("spectrumSize", 262144, nullptr);
    tree.appendChild (tooLarge, nullptr);

    SpectrumCacheManager m;
    m.valueTreeToCache (tree);
    EXPECT_EQ (entryCount (m), 0u);
}

//==============================================================================
TEST (SpectrumCacheLimits, OldestAnalysisIsEvictedFirst)
{
    SpectrumCacheManager m;
    m.maxEntries = 500;
    // Newer entries first, so the oldest is the last inserted.
    for (int i = 0; i < 500; ++i)
        m.updateCache (makeEntry (i + 1, 10000 - i));
    ASSERT_EQ (entryCount (m), 500u);
    // Keys 1 to 500 carry times 10000 down to 9501. Key 500 is therefore the oldest and makes
    // room, although it was inserted last; eviction by insertion order would remove key 1.
    m.updateCache (makeEntry (1000, 20000));
    const auto map = m.getMap();
    EXPECT_EQ (map->entries.size(), 500u);
    EXPECT_EQ (map->entries.count (500), 0u);
    EXPECT_EQ (map->entries.count (1000), 1u);
    // Each entry counts as 80 bytes plus its floats: 80 + 4 * 4 = 96, so 500 entries make 48000.
    // Evicted entries must be subtracted for the total to match.
    EXPECT_EQ (map->totalBytes, 500 * (80 + 4 * 4));

    // A spectrum larger than the byte limit goes with the insertion that adds it.
    m.maxMemoryMB = 1;
    // 300000 floats take 1200000 bytes, more than the 1 MB limit, and analysis time 1 makes this
    // entry the oldest, so it is the first to go.
    m.updateCache (makeEntry (2000, 1, 300000));
    EXPECT_EQ (m.getMap()->entries.count (2000), 0u);
}

TEST (SpectrumCacheLimits, AFileAboveTheLimitsLoadsWholeUntilTheNextInsertion)
{
    lumora::test::TempFolder folder;
    {
        SpectrumCacheManager one;
        one.updateCache (makeEntry (1, 1));
        auto tree = one.cacheToValueTree();
        // A ValueTree is a counted handle, so this entry outlives its removal from the tree and
        // serves as the template for the copies.
        const auto entry = tree.getChild (0);
        tree.removeAllChildren (nullptr);
        for (int i = 0; i < 2000; ++i)
        {
            // Only key and time differ between the copies, which avoids compressing 2000 spectra.
            auto copy = entry.createCopy();
            copy.setProperty ("cacheKey", i + 1, nullptr);
            copy.setProperty ("analysisTime", i + 1, nullptr);
            tree.appendChild (copy, nullptr);
        }
        ASSERT_TRUE (tree.createXml()->writeTo (folder.child ("spectrum_cache.xml")));
    }
    SpectrumCacheManager reader;
    reader.initialize (folder.get(), true);
    EXPECT_EQ (entryCount (reader), 2000u);
    // The insertion makes 2001 entries and trims them to 1000. Times 1 to 1001 go; keys 1002 to
    // 2000 and the new 9999 stay.
    reader.updateCache (makeEntry (9999, 99999));
    const auto map = reader.getMap();
    EXPECT_EQ (map->entries.size(), 1000u);
    EXPECT_EQ (map->entries.count (1001), 0u);
    EXPECT_EQ (map->entries.count (1002), 1u);
    EXPECT_EQ (map->entries.count (9999), 1u);
}

TEST (SpectrumCacheLimits, SavesWithoutAFolderOrIntoAFileFailSafely)
{
    SpectrumCacheManager memoryOnly;
    memoryOnly.updateCache (makeEntry (1, 1));
    ASSERT_TRUE (memoryOnly.isDirty());
    // Without a folder there is nowhere to write, yet the save clears the flag.
    memoryOnly.saveToDisk (true);
    EXPECT_FALSE (memoryOnly.isDirty());

    lumora::test::TempFolder folder;
    const auto cacheFolder = folder.child ("Spectrum");
    SpectrumCacheManager m;
    m.initialize (cacheFolder, false);
    ASSERT_TRUE (cacheFolder.deleteRecursively());
    // A plain file now holds the folder's name, so the save can neither create the folder nor
    // write into it.
    ASSERT_TRUE (cacheFolder.replaceWithText ("a file where the folder was"));
    m.updateCache (makeEntry (1, 1));
    m.saveToDisk (false);
    // A failed save must leave the flag set, or the entry would never be written by a later one.
    EXPECT_TRUE (m.isDirty());

    ASSERT_TRUE (cacheFolder.deleteFile());
    m.saveToDisk (false); // what the next timer tick does
    EXPECT_FALSE (m.isDirty());
    // The second save had to create the folder again itself, since nothing else did after the
    // deletion.
    EXPECT_TRUE (cacheFolder.getChildFile ("spectrum_cache.xml").existsAsFile());
}

//==============================================================================
TEST (SpectrumCacheLifecycle, ShutdownEmptiesAndInitializeLoadsOnlyWhenAsked)
{
    lumora::test::TempFolder folder;
    SpectrumCacheManager m;
    m.initialize (folder.get(), false);
    // Not saved explicitly: the load at the end of this test finds entry 5 only because shutdown
    // writes unsaved entries before it empties the cache.
    m.updateCache (makeEntry (5, 5));
    m.shutdown();
    EXPECT_FALSE (m.isDirty());
    EXPECT_EQ (m.getMap(), nullptr);
    m.shutdown(); // nothing left to do
    EXPECT_EQ (m.getMap(), nullptr);

    m.initialize (folder.get(), false);
    // After a shutdown, an initialize without loading does not open the cache to updates again.
    // Entry 6 is dropped: no map appears and nothing is marked for saving.
    m.updateCache (makeEntry (6, 6));
    EXPECT_EQ (m.getMap(), nullptr);
    EXPECT_FALSE (m.isDirty());

    // Loading brings the map back, with entry 5 from the file and no trace of entry 6.
    m.initialize (folder.get(), true);
    const auto map = m.getMap();
    ASSERT_NE (map, nullptr);
    ASSERT_EQ (map->entries.size(), 1u);
    EXPECT_EQ (map->entries.count (5), 1u);
}

//==============================================================================
TEST (SpectrumCacheRequests, HitsMergedRequestsMissesAndFailures)
{
    lumora::test::TempFolder folder;
    const auto file = eq::writeLowpassReference (folder.get());
    // An input whose analysis yields no spectrum, used for the failure rounds at the end.
    const auto failing = eq::writeWav (folder.child ("short.wav"), eq::whiteNoise (1, 1000, 2), 48000.0);
    Params params;
    params.sampleRate = 48000.0;

    SpectrumCacheManager m;
    m.initialize (folder.child ("cache"), false);

    std::vector<Data> results;
    m.requestAnalysis (file, params, [&] (const Data& d) { results.push_back (d); });
    // Sent before any message is pumped, so the first request cannot have been answered yet and
    // this one has to join it.
    m.requestAnalysis (file, params, [&] (const Data& d) { results.push_back (d); });
    // At most one, not exactly one: the worker may already have finished by the time this line
    // runs.
    EXPECT_LE (m.getNumPendingJobs(), 1);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return results.size() == 2; }, hangGuardMs));
    ASSERT_NE (results[0].spectrum, nullptr);
    // The same spectrum object and the same analysis time show that one analysis served both
    // callbacks.
    EXPECT_EQ (results[0].spectrum, results[1].spectrum);
    EXPECT_EQ (results[0].analysisTime, results[1].analysisTime);

    // The same analysis as a matcher that loads the file as its reference.
    LumoraAudio::EQMatcher matcher;
    matcher.setNoiseFloor (params.noiseFloorDB);
    matcher.setSilenceThreshold (params.silenceThresholdDB);
    ASSERT_TRUE (matcher.loadReference (file));
    EXPECT_EQ (*results[0].spectrum, matcher.getReferenceSpectrum());

    // A hit calls back before returning, with the file as it is now.
    bool hit = false;
    m.requestAnalysis (file, params, [&] (const Data& d)
                       {
                           hit = true;
                           EXPECT_EQ (d.spectrum, results[0].spectrum);
                           EXPECT_EQ (d.filePath, file.getFullPathName());
                       });
    EXPECT_TRUE (hit);

    // A stored rate of 0 is served at the request's rate.
    auto zeroRate = m.getMap()->entries.at (params.toKey (file));
    zeroRate.sampleRate = 0.0;
    // The copy keeps its cacheKey, so this replaces the stored entry instead of adding a second
    // one; the count of 2 further down relies on that.
    m.updateCache (zeroRate);
    double servedRate = -1.0;
    m.requestAnalysis (file, params, [&] (const Data& d) { servedRate = d.sampleRate; });
    EXPECT_EQ (servedRate, 48000.0);

    // A modified file misses and is analysed again.
    ASSERT_TRUE (file.setLastModificationTime (file.getLastModificationTime() + juce::RelativeTime::seconds (10)));
    bool again = false, calledAtOnce = true;
    m.requestAnalysis (file, params, [&] (const Data& d) { again = d.spectrum != nullptr; });
    // Read before any message is pumped: only a hit could have set the flag by now, and a hit on
    // the old entry would be wrong.
    calledAtOnce = again;
    EXPECT_FALSE (calledAtOnce);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return again; }, hangGuardMs));
    // The entry under the old modification time stays beside the new one.
    EXPECT_EQ (m.getMap()->entries.size(), 2u);

    // A failure reaches every waiting callback and is not stored.
    int failures = 0;
    // The second round shows that a failure is not remembered: the same file is requested afresh
    // and fails again. A success would add 100, so the awaited totals of 2 and 4 can only come
    // from null spectra.
    for (int round = 0; round < 2; ++round)
    {
        m.requestAnalysis (failing, params, [&] (const Data& d) { failures += d.spectrum == nullptr ? 1 : 100; });
        m.requestAnalysis (failing, params, [&] (const Data& d) { failures += d.spectrum == nullptr ? 1 : 100; });
        ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return failures == 2 * (round + 1); }, hangGuardMs)) << failures;
    }
    EXPECT_EQ (m.getMap()->entries.size(), 2u);
}

TEST (SpectrumCacheRequests, WaitingCallbacksAreDroppedAtShutdown)
{
    lumora::test::TempFolder folder;
    const auto file = eq::writeLowpassReference (folder.get());
    int calls = 0;
    {
        SpectrumCacheManager m;
        m.initialize (folder.child ("cache"), false);
        m.requestAnalysis (file, {}, [&] (const Data&) { ++calls; });
        m.shutdown();
        // Gives the job time to finish and post its result while the manager still exists; the
        // next call then delivers whatever has been posted.
        lumora::test::pumpMessagesFor (200);
        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
        EXPECT_EQ (calls, 0);
    }
    // A job slower than the shutdown's wait has finished and posted by the time
    // the cache is gone; its result is dropped too.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
    EXPECT_EQ (calls, 0);
}

//==============================================================================
TEST (SpectrumCacheLifecycle, AReplacedMapLivesOutTheDelayThenTheCacheReleasesIt)
{
    using Clock = std::chrono::steady_clock;
    SpectrumCacheManager m;
    m.updateCache (makeEntry (1, 1));
    // Only observes the spectrum. Holding it strongly would keep it alive and the wait below would
    // never end.
    const std::weak_ptr<const std::vector<float>> replaced = m.getMap()->entries.at (1).spectrum;

    // Replacing the entry retires the map that held the old spectrum.
    const auto replacedAt = Clock::now();
    m.updateCache (makeEntry (1, 2, 8));
    EXPECT_FALSE (replaced.expired()) << "a reader that loaded the old map may still use it";

    // Released on the message thread, not before the 2000 ms delay.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return replaced.expired(); }, hangGuardMs));
    // The clock was read before the update, so the measured time includes the whole delay. There
    // is no upper bound besides the hang guard, since a loaded machine may deliver late.
    EXPECT_GE (Clock::now() - replacedAt, std::chrono::milliseconds (2000));
}

TEST (SpectrumCacheLifecycle, ShutdownAndDestructionReleaseReplacedMapsAtOnce)
{
    // Nothing is left behind for the message loop: without pumping it, every
    // replaced map is gone when the cache shuts down or is destroyed.
    std::weak_ptr<const std::vector<float>> replacedBeforeShutdown, replacedBeforeDestruction;
    {
        SpectrumCacheManager m;
        m.updateCache (makeEntry (1, 1));
        replacedBeforeShutdown = m.getMap()->entries.at (1).spectrum;
        m.updateCache (makeEntry (1, 2, 8));
        ASSERT_FALSE (replacedBeforeShutdown.expired());
        m.shutdown();
        EXPECT_TRUE (replacedBeforeShutdown.expired());

        // This manager gets no shutdown call, so the end of the scope tests the destructor alone.
        SpectrumCacheManager other;
        other.updateCache (makeEntry (2, 1));
        replacedBeforeDestruction = other.getMap()->entries.at (2).spectrum;
        other.updateCache (makeEntry (2, 2, 8));
        ASSERT_FALSE (replacedBeforeDestruction.expired());
    }
    EXPECT_TRUE (replacedBeforeDestruction.expired());
}
