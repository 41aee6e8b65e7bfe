/*
 * Runs a plug-in scan as a hand-over between two threads. The start methods fill the target list
 * while no thread runs, then run() walks it by index, matches each target to formats and calls
 * findPluginTypesFor(), which asks the coordinator or scans in-process. Target list, formats and
 * index have no lock, so they change outside run() only when the thread is stopped. Results travel
 * back through a locked notification queue that handleAsyncUpdate() empties on the message thread.
 */
#include "lumora_ui_common/Plugins/LumoraPluginScanner.h"

#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/LumoraXml.h"
#include "lumora_ui_common/Plugins/Superprocess.h"

#include <cstring>
#include <iostream>

namespace
{
using lumora::plugins::ScanTargetKind;

bool isIdentifier (const juce::String& target)
{
    return lumora::plugins::classifyScanTarget (target) == ScanTargetKind::Identifier;
}

bool holdsCodePointZero (const juce::String& target)
{
    for (auto p = target.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p == 0)
            return true;
    // juce::String ends at the first zero; a zero among the UTF-8 bytes of an
    // over-long encoding decodes to 0 too.
    return target.getNumBytesAsUTF8() != std::strlen (target.toRawUTF8());
}
} // namespace

LumoraPluginScanner::LumoraPluginScanner (juce::KnownPluginList& list)
    : juce::Thread ("LumoraPluginScanner"),
      knownList (list),
      superprocess (std::make_unique<Superprocess>())
{
}

LumoraPluginScanner::~LumoraPluginScanner()
{
    // The thread must stop first, since run() triggers updates up to its last line; only then does
    // cancelling the pending update ensure that no callback reaches a destroyed object.
    // Notifications still queued at this point are dropped.
    cancelScan();
    cancelPendingUpdate();
}

// Only stores the notification; the caller triggers the update afterwards. Several queued entries
// may share one update, because handleAsyncUpdate() takes the whole queue.
void LumoraPluginScanner::queue (Notification notification)
{
    {
        const juce::ScopedLock sl (notificationLock);
        pendingNotifications.add (std::move (notification));
    }
}

bool LumoraPluginScanner::startScan (const juce::FileSearchPath& searchPath,
                                     const juce::Array<juce::AudioPluginFormat*>& formats)
{
    // run() reads the fields below without a lock, so they may be replaced only while it is not
    // running.
    if (isThreadRunning())
        return false;

    filesToScan.clear();
    formatsToUse = formats;
    nextIndex = 0;
    progress.store (0.0f);
    if (superprocess != nullptr)
    {
        superprocess->resetCounters();
        superprocess->clearInterrupt();
    }

    for (auto* format : formatsToUse)
    {
        if (format == nullptr)
            continue;

        // The search is recursive and leaves out plug-ins that need asynchronous instantiation. It
        // runs on the calling thread, before the scan thread starts.
        for (const auto& target : format->searchPathsForPlugins (searchPath, true, false))
        {
            if (target.isEmpty())
                continue;
            // Only identifiers and paths starting with '/' or '~' are taken; a relative name is
            // passed over.
            if (isIdentifier (target) || target.startsWithChar ('/') || target.startsWithChar ('~'))
                filesToScan.add (target);
        }
    }

    // Queued before the thread starts, so ScanStarted comes ahead of everything run() queues.
    queue (Notification::of (NotificationType::ScanStarted));
    triggerAsyncUpdate();
    startThread();
    return true;
}

bool LumoraPluginScanner::scanSinglePlugin (const juce::String& target,
                                            const juce::Array<juce::AudioPluginFormat*>& formats)
{
    if (isThreadRunning() || target.isEmpty())
        return false;

    filesToScan.clear();
    if (&formats != &formatsToUse)
        formatsToUse = formats;
    nextIndex = 0;
    progress.store (0.0f);
    filesToScan.add (target);
    if (superprocess != nullptr)
        superprocess->clearInterrupt();

    queue (Notification::of (NotificationType::ScanStarted));
    triggerAsyncUpdate();
    startThread();
    return true;
}

void LumoraPluginScanner::cancelScan()
{
    if (! isThreadRunning())
        return;

    // The exit flag is set before the interrupt, so that when a waiting request returns, run()
    // already sees the flag and does not go on to the next target.
    signalThreadShouldExit();
    if (superprocess != nullptr)
        superprocess->interrupt();
    stopThread (5000);

    // Cleared only after stopThread(), because run() indexes both lists without a lock.
    filesToScan.clear();
    formatsToUse.clear();
    progress.store (0.0f);
    {
        const juce::ScopedLock sl (nameLock);
        currentPluginName.clear();
    }
    // The interrupt was meant for the stopped scan only and must not carry over to the next
    // request.
    if (superprocess != nullptr)
        superprocess->clearInterrupt();
}

void LumoraPluginScanner::setSkipPredicate (std::function<bool (const juce::String&)> predicate)
{
    // run() calls the predicate on the scan thread without a lock, so replace it only between
    // scans.
    skipPredicate = std::move (predicate);
}

bool LumoraPluginScanner::isOwnExecutable (const juce::String& target) const
{
    const auto file = lumora::paths::detail::fileFromPossiblyPortablePath (target);
    if (file == juce::File())
        return false;

    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    // Without a bundle the application root is the executable itself: taking
    // its folder would count every plug-in below that folder as this program.
    auto root = executable;
    // For /Apps/X.app/Contents/MacOS/X the parent folder is MacOS inside Contents, so going up
    // twice from MacOS makes /Apps/X.app the root. For /opt/x neither name matches and the root
    // stays /opt/x.
    if (! executable.hasFileExtension (".app"))
    {
        auto folder = executable.getParentDirectory();
        if (folder.getFileName() == "MacOS" && folder.getParentDirectory().getFileName() == "Contents")
            root = folder.getParentDirectory().getParentDirectory();
    }

    const auto path = file.getFullPathName();
    return path.equalsIgnoreCase (executable.getFullPathName())
        || path.equalsIgnoreCase (root.getFullPathName())
        || file.isAChildOf (root);
}

bool LumoraPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& results,
                                              const juce::String& target)
{
    // These targets are refused without a notification: the caller sees only false. The limit
    // counts characters, so 2048 pass and 2049 do not.
    if (target.isEmpty() || holdsCodePointZero (target) || target.length() > 2048)
        return false;

    if (format.getName() != "AudioUnit" && ! isIdentifier (target) && isOwnExecutable (target))
        return false;

    // Read once, so that the logged path and the one taken agree even if the flag changes
    // meanwhile.
    const bool outOfProcess = useSubprocess.load() && superprocess != nullptr;
    const auto pathLine = juce::String ("[PluginScanner] scan path: ") + (outOfProcess ? "subprocess" : "in-process");

    if (lumora::logging::isTraceEnabled ("LUMORA_PLUGIN_SCAN_TRACE"))
        lumora::logging::write (lumora::logging::Severity::Trace, "LumoraPluginScanner", pathLine);
    if (lumora::environment::isConsoleEchoRequested())
        std::cout << pathLine.toStdString() << std::endl;

    if (! outOfProcess)
    {
        // This path queues no PluginFound or PluginScanFailed; the caller learns the outcome from
        // the results and the return value alone.
        format.findAllTypesForFile (results, target);
        return ! results.isEmpty();
    }

    const auto reply = superprocess->runScanRequest (target, format.getName(), replyTimeoutMs);

    // A cancel interrupted this target: it did not fail, so nothing is reported.
    if (reply.interrupted)
        return false;

    // Always returns false, so each failing branch can report and leave in one statement.
    const auto failed = [this, &target] (const juce::String& message, bool causedByTarget)
    {
        auto n = Notification::of (NotificationType::PluginScanFailed);
        n.text = message;
        n.file = target;
        n.causedByTarget = causedByTarget;
        queue (std::move (n));
        triggerAsyncUpdate();
        return false;
    };

    // The reply comes from another process: outside input.
    const auto document = lumora::xml::parseUntrusted (reply.xml);

    if (document == nullptr)
        return failed ("Subprocess scan returned no results (possible crash)", true);

    if (document->getTagName().equalsIgnoreCase ("error"))
        return failed (document->getStringAttribute ("message"), reply.causedByTarget);

    if (! document->getTagName().equalsIgnoreCase ("plugins"))
        return failed ("Subprocess scan returned no results (possible crash)", true);

    // Children that do not load as a description are skipped. A plugins document without usable
    // children still returns true, with nothing added.
    for (auto* child : document->getChildIterator())
    {
        auto description = std::make_unique<juce::PluginDescription>();
        if (description->loadFromXml (*child))
            results.add (description.release());
    }

    for (const auto* description : results)
    {
        auto n = Notification::of (NotificationType::PluginFound);
        // Copied because the results belong to the caller: run() destroys its array after each
        // format, possibly before the message thread delivers this.
        n.description = std::make_shared<juce::PluginDescription> (*description);
        queue (std::move (n));
    }
    triggerAsyncUpdate();
    return true;
}

void LumoraPluginScanner::run()
{
    nextIndex = 0;

    while (! threadShouldExit() && nextIndex < filesToScan.size())
    {
        const auto target = filesToScan[nextIndex];
        // Every path that continues must call this first, or the loop would repeat the same target
        // forever.
        const auto advance = [this] { ++nextIndex; };

        if (target.isEmpty())
        {
            advance();
            continue;
        }

        const bool identifier = isIdentifier (target);
        juce::Array<juce::AudioPluginFormat*> candidates;
        for (auto* format : formatsToUse)
        {
            if (format == nullptr)
                continue;
            // An identifier is offered to every format, whereas a file goes only to the first
            // format that accepts it.
            if (identifier)
                candidates.add (format);
            else if (format->fileMightContainThisPluginType (target))
            {
                candidates.add (format);
                break;
            }
        }

        if (candidates.isEmpty())
        {
            advance();
            continue;
        }

        if (threadShouldExit())
            break;

        if (! identifier && isOwnExecutable (target))
        {
            advance();
            continue;
        }

        juce::String name = target;
        if (! identifier && (target.startsWithChar ('/') || target.startsWithChar ('~')))
        {
            const auto file = lumora::paths::detail::fileFromPossiblyPortablePath (target);
            if (file.exists())
                name = file.getFileName();
        }
        {
            const juce::ScopedLock sl (nameLock);
            currentPluginName = name;
        }

        // Counts targets already passed: the third of four gives 2 / 4 = 0.5. The value 1.0 is
        // therefore set only after the loop.
        const float value = filesToScan.isEmpty() ? 0.0f : (float) nextIndex / (float) filesToScan.size();
        progress.store (value);
        {
            auto n = Notification::of (NotificationType::Progress);
            n.progressValue = value;
            n.text = name;
            queue (std::move (n));
        }
        triggerAsyncUpdate();

        // Asked after the progress notification, so a skipped target still shows up in the
        // progress.
        if (skipPredicate && skipPredicate (target))
        {
            advance();
            continue;
        }

        for (auto* format : candidates)
        {
            if (threadShouldExit())
                break;
            // A file whose listing is current is not scanned again; identifiers are scanned each
            // time.
            if (! identifier && knownList.isListingUpToDate (target, *format))
                continue;

            juce::OwnedArray<juce::PluginDescription> found;
            if (findPluginTypesFor (*format, found, target))
                for (const auto* description : found)
                    knownList.addType (*description);
        }

        advance();
    }

    // Read once, so that the final progress and the closing notification tell the same outcome.
    const bool stopped = threadShouldExit();
    if (! stopped)
        progress.store (1.0f);

    if (superprocess != nullptr)
        superprocess->killIdleWorker();

    {
        const juce::ScopedLock sl (nameLock);
        currentPluginName.clear();
    }

    queue (Notification::of (stopped ? NotificationType::ScanCancelled : NotificationType::ScanCompleted));
    triggerAsyncUpdate();
}

void LumoraPluginScanner::handleAsyncUpdate()
{
    // The queue is swapped out under the lock and delivered without it, so a slow listener does
    // not hold up the scan thread in queue().
    juce::Array<Notification> delivered;
    {
        const juce::ScopedLock sl (notificationLock);
        delivered.swapWith (pendingNotifications);
    }

    for (const auto& n : delivered)
    {
        switch (n.type)
        {
            case NotificationType::ScanStarted:      listeners.call ([] (Listener& l) { l.scanStarted(); }); break;
            case NotificationType::Progress:         listeners.call ([&n] (Listener& l) { l.scanProgress (n.progressValue, n.text); }); break;
            case NotificationType::PluginFound:
                if (n.description != nullptr)
                    listeners.call ([&n] (Listener& l) { l.pluginFound (*n.description); });
                break;
            case NotificationType::PluginScanFailed: listeners.call ([&n] (Listener& l) { l.pluginScanFailed (n.file, n.text, n.causedByTarget); }); break;
            case NotificationType::ScanCompleted:    listeners.call ([] (Listener& l) { l.scanCompleted(); }); break;
            case NotificationType::ScanCancelled:    listeners.call ([] (Listener& l) { l.scanCancelled(); }); break;
        }
    }
}
