// The file list's visible view: filter criteria, search text and sort order,
// and the rebuild of the view with its two index maps.
#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"

#include <algorithm>

namespace
{
// Modes arrive as plain ints through setSortModeAndDirection; a value outside this list ends in
// the default branch of compareByKey and sorts by name.
enum SortMode
{
    byName = 0,
    byDate = 1,
    bySize = 2,
    byDuration = 3,
    bySampleRate = 4,
    byBitDepth = 5,
    byLoudness = 6
};

/** Loudness at or below this is the value of a file not measured yet. */
constexpr float unmeasuredLufs = -70.0f;

/** Durations are compared from this length up: very short files count as equal. */
constexpr double shortestComparedSeconds = 0.1;

// Gives exactly -1, 0 or 1, because the sort tests the result for equality with 1 or -1 and not
// for its sign.
template <typename T>
int compareValues (T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNames (const AudioFileModel& a, const AudioFileModel& b)
{
    const int c = a.file.getFileNameWithoutExtension().compareIgnoreCase (b.file.getFileNameWithoutExtension());
    // compareIgnoreCase may return other magnitudes, so the result is reduced to the same three
    // values as compareValues.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareByKey (int mode, const AudioFileModel& a, const AudioFileModel& b)
{
    switch (mode)
    {
        case byDate:       return compareValues (a.lastModifiedTime, b.lastModifiedTime);
        case bySize:       return compareValues (a.fileSize, b.fileSize);
        // Lengths of 0.02 s and 0.08 s both become 0.1 and tie, while 0.08 s still sorts before
        // 0.3 s.
        case byDuration:   return compareValues (std::max (a.lengthInSeconds, shortestComparedSeconds),
                                                 std::max (b.lengthInSeconds, shortestComparedSeconds));
        case bySampleRate: return compareValues (a.sampleRate, b.sampleRate);
        case byBitDepth:   return compareValues (a.bitsPerSample, b.bitsPerSample);
        case byLoudness:   return compareValues (a.lufsLevel, b.lufsLevel);
        default:           return compareNames (a, b);
    }
}

juce::String formatOf (const juce::File& f)
{
    auto extension = f.getFileExtension().toLowerCase();

    // The extension comes with its dot, so ".WAV" ends up as "wav" and the format filter has to
    // hold its entries without dots.
    while (extension.startsWithChar ('.'))
        extension = extension.substring (1);

    return extension;
}
} // namespace

void AudioFileCollectionModel::setFilterCriteria (const juce::StringArray& formats, const juce::Array<int>& sampleRates,
                                                  const juce::Array<int>& bitDepths, int channelCount,
                                                  const juce::String& text)
{
    {
        // The criteria change together under the lock that applyFilters holds while reading them,
        // so a rebuild can't mix old and new ones.
        const juce::ScopedLock sl (stateLock);
        formatFilter = formats;
        sampleRateFilter = sampleRates;
        bitDepthFilter = bitDepths;
        channelCountFilter = channelCount;
        searchText = text.toLowerCase();
    }

    refreshCollectionState (RefreshScope::FiltersOnly, MutationHint::Enqueue);
}

void AudioFileCollectionModel::setSearchText (const juce::String& text)
{
    {
        const juce::ScopedLock sl (stateLock);
        // Stored in lower case because applyFilters compares it with lower-cased file names.
        searchText = text.toLowerCase();
    }

    refreshCollectionState (RefreshScope::FiltersOnly, MutationHint::Enqueue);
}

void AudioFileCollectionModel::setSortModeAndDirection (int mode, int direction)
{
    {
        const juce::ScopedLock sl (stateLock);
        sortMode = mode;
        // A direction of 1 sorts descending; other values sort ascending.
        sortDirection = direction;
    }

    refreshCollectionState (RefreshScope::FiltersOnly, MutationHint::Enqueue);
}

// Filters a snapshot of the list, sorts what passes and then maps view rows to list indices and
// back. An empty criterion lets files through, and a file must pass all the criteria that are set.
void AudioFileCollectionModel::applyFilters()
{
    juce::ReferenceCountedArray<AudioFileModel> all;

    {
        const juce::ScopedReadLock rl (filesLock);
        all = files;
    }

    std::vector<AudioFileModel::Ptr> previous;

    {
        const juce::ScopedLock sl (stateLock);
        // The old view is moved out and kept alive, so that dropping its references doesn't
        // destroy a file while stateLock is held.
        previous.swap (visibleFiles);

        juce::StringArray formats;

        for (const auto& f : formatFilter)
            formats.add (f.toLowerCase());

        for (auto* m : all)
        {
            if (m == nullptr)
                continue;

            if (! formats.isEmpty() && ! formats.contains (formatOf (m->file)))
                continue;

            if (searchText.isNotEmpty()
                && ! m->file.getFileNameWithoutExtension().toLowerCase().contains (searchText))
                continue;

            // The rate is cut to an int before the look-up. A placeholder still loading has rate
            // 0, so a filter such as 44100 hides it until its data arrives.
            if (! sampleRateFilter.isEmpty() && ! sampleRateFilter.contains ((int) m->sampleRate))
                continue;

            if (! bitDepthFilter.isEmpty() && ! bitDepthFilter.contains (m->bitsPerSample))
                continue;

            // A channel count of 0 or less switches this criterion off.
            if (channelCountFilter >= 1 && m->numChannels != channelCountFilter)
                continue;

            visibleFiles.emplace_back (m);
        }

        if (! visibleFiles.empty())
            sortVisibleFiles();

        visibleToActual.clear();
        actualToVisible.clear();

        if (! visibleFiles.empty())
        {
            // Positions come from the live list, which may have changed since the snapshot; a file
            // no longer in it gets no map entry. With files A, B, C and a view of C, A,
            // visibleToActual becomes 0 to 2 and 1 to 0, and actualToVisible the reverse.
            // filesLock is taken inside stateLock here, so code holding filesLock must not wait
            // for stateLock.
            std::unordered_map<const AudioFileModel*, int> positions;

            {
                const juce::ScopedReadLock rl (filesLock);
                positions.reserve ((size_t) files.size());

                for (int i = 0; i < files.size(); ++i)
                    if (auto* m = files.getObjectPointerUnchecked (i))
                        positions[m] = i;
            }

            visibleToActual.reserve (visibleFiles.size());
            actualToVisible.reserve (visibleFiles.size());

            for (int i = 0; i < (int) visibleFiles.size(); ++i)
            {
                if (const auto it = positions.find (visibleFiles[(size_t) i].get()); it != positions.end())
                {
                    visibleToActual[i] = it->second;
                    actualToVisible[it->second] = i;
                }
            }
        }
    }

    // Released without the lock held: a file released last is destroyed here.
    previous.clear();
    all.clear();
}

// Runs under the stateLock taken by applyFilters, as it reads the sort settings and rewrites
// visibleFiles in place.
void AudioFileCollectionModel::sortVisibleFiles()
{
    const int mode = sortMode;
    const bool descending = sortDirection == 1;

    // Names are taken once per file rather than twice per comparison.
    struct Entry
    {
        juce::String name;
        AudioFileModel::Ptr model;
    };

    std::vector<Entry> entries;
    entries.reserve (visibleFiles.size());

    // Braced initialisers are evaluated left to right, so the name is read before m is moved from.
    // visibleFiles then holds null pointers until the last loop refills it.
    for (auto& m : visibleFiles)
        entries.push_back ({ (mode == byName || mode == byLoudness) ? m->file.getFileNameWithoutExtension() : juce::String(),
                             std::move (m) });

    const auto names = [] (const Entry& a, const Entry& b)
    {
        const int c = a.name.compareIgnoreCase (b.name);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    };

    std::sort (entries.begin(), entries.end(), [mode, descending, &names] (const Entry& a, const Entry& b)
               {
                   int c = 0;

                   if (mode == byLoudness)
                   {
                       const bool aMeasured = a.model->lufsLevel > unmeasuredLufs;
                       const bool bMeasured = b.model->lufsLevel > unmeasuredLufs;

                       // Measured files lead in either direction.
                       if (aMeasured != bMeasured)
                           return aMeasured;

                       // Levels of -14, -20 and -70 sort as -20, -14, -70 ascending and -14, -20,
                       // -70 descending. Unmeasured files are ordered among themselves by name.
                       c = aMeasured ? compareValues (a.model->lufsLevel, b.model->lufsLevel) : names (a, b);
                   }
                   else if (mode == byName)
                   {
                       c = names (a, b);
                   }
                   else
                   {
                       c = compareByKey (mode, *a.model, *b.model);
                   }

                   // Both directions give false for equal keys, as std::sort requires; negating
                   // the ascending test would break that. Files with equal keys end up in no
                   // guaranteed order.
                   return descending ? c == 1 : c == -1;
               });

    for (size_t i = 0; i < entries.size(); ++i)
        visibleFiles[i] = std::move (entries[i].model);
}
