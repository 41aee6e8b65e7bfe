/*
 * Decides where each output of a batch is written and whether it may be written there.
 * resolveOutputPath turns a source, an output's settings and the run's options into a final path,
 * using the selector and overwrite rules of HeadlessBatchInternal on the way.
 * OutputPathReservationSet then lets callers claim such paths, so that a target already held is
 * not granted again. The state shared between threads sits behind three locks: one for the
 * reservations, one for the count of claims, and one for the warnings already printed.
 */
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OutputPathPolicy.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/FileNameSanitizing.h"
#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/PathContainment.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace lumora
{
// The canonical path is the key, so a file reached directly and through a symlink gives the same
// one. If the path cannot be canonicalized, the plain full path stands in, so a target still gets
// a key.
std::string OutputPathReservationSet::keyOf (const juce::File& target) const
{
    auto key = LumoraUtils::canonicalizeWithSymlinkResolution (target);
    if (key.isEmpty())
        key = target.getFullPathName();
    return key.toStdString();
}

bool OutputPathReservationSet::claim (const juce::File& target)
{
    const juce::ScopedLock sl (lock);
    return keys.insert (keyOf (target)).second;
}

// Claims all targets of one source or none of them. The first call for a source settles the
// matter: later calls get the stored answer back, whatever proposal they bring, until clear() is
// called. Suppose a source wants A and B and B is already held: taken lists B, granted is false,
// and A is not reserved either, so another source can still claim it.
OutputPathReservationSet::SourceClaim OutputPathReservationSet::claimForSource (
    const juce::File& source, SourceClaim proposal, const std::function<bool (juce::uint32, const juce::File&)>& skipHeld)
{
    const juce::ScopedLock sl (lock);
    const auto sourceKey = source.getFullPathName().toStdString();
    if (const auto existing = sources.find (sourceKey); existing != sources.end())
        return existing->second;

    std::vector<std::string> wanted;
    proposal.taken.clearQuick();
    for (const auto& [id, target] : proposal.targets)
    {
        auto key = keyOf (target);
        if (keys.count (key) != 0)
            proposal.taken.add (target);
        wanted.push_back (std::move (key));
    }
    proposal.granted = proposal.taken.isEmpty();
    if (proposal.granted)
    {
        keys.insert (wanted.begin(), wanted.end());
        // Asked only once the claim is granted, and while the lock is held, so the callback must
        // not wait for another thread that needs this set. A target it reports keeps its key but
        // also gets a default refusal entry under its output id.
        if (skipHeld)
            for (const auto& [id, target] : proposal.targets)
                if (skipHeld (id, target))
                    proposal.refusals[id] = {};
    }
    else
    {
        // A refused claim keeps no targets, so takeTarget finds nothing to hand out for this
        // source.
        proposal.targets.clear();
    }
    const auto& made = sources.emplace (sourceKey, std::move (proposal)).first->second;
    {
        // The count is changed under the mutex that waitForNextClaim sleeps on, so a waiter cannot
        // miss the change between its check and its sleep. claimMutex is taken here while lock is
        // held; taking them in the opposite order elsewhere could deadlock.
        const std::lock_guard<std::mutex> guard (claimMutex);
        ++claimsMade;
    }
    claimMade.notify_all();
    // The caller gets a copy, made while the lock is still held, so later changes to the set do
    // not reach it.
    return made;
}

// Returns when a claim is made after this call began, or when the time is up, without saying
// which. Claims made earlier do not end the wait, so a caller has to look at the set again itself.
// Comparing with the count seen on entry also keeps a spurious wake-up from ending the wait.
void OutputPathReservationSet::waitForNextClaim (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (claimMutex);
    const auto seen = claimsMade;
    claimMade.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this, seen] { return claimsMade != seen; });
}

std::optional<OutputPathReservationSet::SourceClaim> OutputPathReservationSet::claimOf (const juce::File& source) const
{
    const juce::ScopedLock sl (lock);
    if (const auto found = sources.find (source.getFullPathName().toStdString()); found != sources.end())
        return found->second;
    return std::nullopt;
}

std::optional<juce::File> OutputPathReservationSet::takeTarget (const juce::File& source, juce::uint32 outputNodeId)
{
    const juce::ScopedLock sl (lock);
    const auto found = sources.find (source.getFullPathName().toStdString());
    if (found == sources.end())
        return std::nullopt;
    const auto target = found->second.targets.find (outputNodeId);
    // Each target is handed out once: the insert fails on a second request for the same source and
    // output. The target is looked up first, so asking for an output the claim does not hold
    // leaves no mark in handedOut.
    if (target == found->second.targets.end() || ! handedOut[found->first].insert (outputNodeId).second)
        return std::nullopt;
    return target->second;
}

void OutputPathReservationSet::clear()
{
    // claimsMade is left as it is. Waiters compare it with the value they saw on entry, so it need
    // not start at zero again.
    const juce::ScopedLock sl (lock);
    keys.clear();
    sources.clear();
    handedOut.clear();
}
} // namespace lumora

namespace HeadlessBatchInternal
{
namespace
{
/** The text as an unsigned 32-bit id: decimal digits, or hexadecimal digits
    after "0x". A number above 4294967295 is no id. */
std::optional<juce::uint32> parseId (const juce::String& raw)
{
    auto text = raw.trim();
    int base = 10;
    if (text.startsWithIgnoreCase ("0x"))
    {
        // The rest is trimmed again, so "0x 1F" is read like "0x1F". A bare "0x" leaves an empty
        // text and is refused below.
        text = text.substring (2).trim();
        base = 16;
    }
    if (text.isEmpty())
        return std::nullopt;

    juce::uint64 value = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = (int) (c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = 10 + (int) (c - 'a');
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = 10 + (int) (c - 'A');
        if (digit < 0)
            return std::nullopt;
        // The limit is checked after each digit, so value is at most 4294967295 before it is
        // multiplied and the 64-bit result cannot overflow. "0x1F" gives 1, then 1 * 16 + 15 = 31.
        // "4294967296" passes the limit at its last digit and is refused.
        value = value * (juce::uint64) base + (juce::uint64) digit;
        if (value > 0xffffffffULL)
            return std::nullopt;
    }
    return (juce::uint32) value;
}

bool idMatches (const juce::String& text, juce::uint32 nodeId)
{
    const auto id = parseId (text);
    return id.has_value() && *id == nodeId;
}

bool isAllSelector (const juce::String& s)
{
    return s == "*" || s.equalsIgnoreCase ("all");
}
} // namespace

// createProcessingOptions applies the same test to the trimmed text, so both agree on whether a
// preset argument is a path or a catalog name.
bool looksLikePresetPath (const juce::String& text)
{
    return LumoraUtils::CommandLineParser::looksLikePath (text.trim());
}

// Any one form is enough. A node with id 31 named "Main" is matched by "main", "M*", "31", "0x1F",
// "id:31", "#31", "*" and "all", with or without quotes. A plain number is tried both as a name
// and as an id, so it may select two different nodes. An empty selector matches nothing.
bool matchesOutputSelector (const juce::String& selector, juce::uint32 nodeId, const juce::String& nodeName)
{
    const auto s = selector.unquoted().trim();
    if (s.isEmpty())
        return false;
    if (isAllSelector (s))
        return true;
    if (nodeName.isNotEmpty())
    {
        if (s.equalsIgnoreCase (nodeName))
            return true;
        if (s.containsAnyOf ("*?") && nodeName.matchesWildcard (s, true))
            return true;
    }
    if (idMatches (s, nodeId))
        return true;
    if (s.startsWithIgnoreCase ("id:") && idMatches (s.substring (3), nodeId))
        return true;
    if (s.startsWithChar ('#') && idMatches (s.substring (1), nodeId))
        return true;
    return false;
}

// No selectors means all outputs. The result is sorted by id, so the order of the selectors has no
// effect on the order of the outputs. Texts are only added to unmatched; what the caller left in
// it stays.
juce::Array<NodeID> resolveOutputSelection (const juce::StringArray& selectors, const LumoraNodeGraph& graph,
                                            juce::StringArray& unmatched)
{
    auto outputs = graph.getOutputNodes();
    std::sort (outputs.begin(), outputs.end());
    if (selectors.isEmpty())
        return outputs;

    // Kept per selector over all outputs, because only after the last output is it known that a
    // selector matched nothing.
    std::vector<bool> matched ((size_t) selectors.size(), false);
    juce::Array<NodeID> result;
    for (const auto id : outputs)
    {
        const auto info = graph.getNodeInfo (id);
        // A node without info gets an empty name and can still be selected by its id or by "all".
        const auto name = info.has_value() ? info->name : juce::String();
        bool any = false;
        for (int i = 0; i < selectors.size(); ++i)
            if (matchesOutputSelector (selectors[i], id, name))
            {
                matched[(size_t) i] = true;
                any = true;
            }
        if (any)
            result.addIfNotAlreadyThere (id);
    }
    for (int i = 0; i < selectors.size(); ++i)
    {
        if (matched[(size_t) i])
            continue;
        const auto text = selectors[i].unquoted().trim();
        // Blank selectors are passed over, and "all" can only miss when the graph has no outputs,
        // which is not the selector's fault. Repeated texts are listed once.
        if (text.isNotEmpty() && ! isAllSelector (text) && ! unmatched.contains (text))
            unmatched.add (text);
    }
    std::sort (result.begin(), result.end());
    return result;
}

// An error only when the whole selection comes up empty. With "Main" and "Foo" given and only
// "Main" present, the result is empty text. A graph without outputs gives no error here either;
// planBatch reports that case as its unplanned reason.
juce::String unmatchedSelectionError (const juce::StringArray& selectors, const LumoraNodeGraph& graph)
{
    if (selectors.isEmpty() || graph.getOutputNodes().isEmpty())
        return {};
    juce::StringArray unmatched;
    if (! resolveOutputSelection (selectors, graph, unmatched).isEmpty())
        return {};
    return "No output nodes matched selection: " + selectors.joinIntoString (", ");
}

bool targetIsSource (const juce::File& target, const juce::File& source)
{
    const auto canonicalTarget = LumoraUtils::canonicalizeWithSymlinkResolution (target);
    // The check for an empty path matters: if neither file could be canonicalized, two empty texts
    // would otherwise compare as equal and pass for the same file.
    return canonicalTarget.isNotEmpty() && canonicalTarget == LumoraUtils::canonicalizeWithSymlinkResolution (source);
}

bool keepsExistingOutput (const juce::File& target, bool same, const HeadlessBatchProcessor::ProcessingOptions& options)
{
    // A target that is the source itself exists already and would be skipped here without fail.
    // That case is left to the --in-place rule in resolveOutputPath.
    if (same || options.overwriteOutputs || ! target.existsAsFile())
        return false;
    juce::Logger::writeToLog ("Skipping: output already exists (use --overwrite-outputs to replace): "
                              + target.getFullPathName());
    return true;
}

// Only the presence of the key counts, not its value. An override for the whole run is enough;
// otherwise an entry must name the key and have a target that selects this output.
bool hasExplicitCliPathTemplateOverride (const HeadlessBatchProcessor::ProcessingOptions& options, juce::uint32 nodeId,
                                         const juce::String& nodeName)
{
    if (options.renderOverrides.containsKey ("output-path-template"))
        return true;
    for (const auto& entry : options.outputOverrides)
        if (entry.key.trim().equalsIgnoreCase ("output-path-template")
            && matchesOutputSelector (entry.target, nodeId, nodeName))
            return true;
    return false;
}
namespace
{
std::mutex warnedLinesMutex;
std::set<juce::String> warnedLines;
} // namespace

juce::String multiOutputFailure (const juce::StringArray& failures, int outputCount)
{
    return "Multi-output processing failed: " + juce::String (failures.size()) + " of " + juce::String (outputCount)
         + " outputs failed\n" + failures.joinIntoString ("\n");
}

// The set remembers whole lines, so two texts that differ in one character are both printed. This
// suits warnings that come up again for each source, such as a refused folder template. Printing
// happens after the mutex is released, so a slow stderr does not hold up other threads at the set.
void warnOnce (const juce::String& line)
{
    {
        const std::lock_guard<std::mutex> lock (warnedLinesMutex);
        if (! warnedLines.insert (line).second)
            return;
    }
    std::cerr << line << std::endl;
}

// The remembered lines last as long as the process. Without this call, a later run would stay
// silent about a warning an earlier one has printed.
void resetWarnOnce()
{
    const std::lock_guard<std::mutex> lock (warnedLinesMutex);
    warnedLines.clear();
}
} // namespace HeadlessBatchInternal

namespace LumoraUtils
{
void injectUserTokenOverrides (FileNamingContext& context, const juce::StringPairArray& userTokens)
{
    for (int i = 0; i < userTokens.size(); ++i)
    {
        const auto name = userTokens.getAllKeys()[i];
        if (name.isEmpty())
            continue;
        const auto value = userTokens.getAllValues()[i];
        juce::String reason;
        // An existing token of the same name is replaced. An unsuitable value is sanitized rather
        // than dropped, and the reason goes no further than here.
        context.contextTokens[name] = isTokenValueSafe (value, reason) ? value : sanitizeTokenValue (value);
    }
}
} // namespace LumoraUtils

namespace lumora
{
namespace
{
/** A refused output path: the reason goes to the caller, which tells it once
    (the run as the file's error, the dry run as its path error). */
std::optional<juce::File> refuseWith (juce::String& error, const juce::String& text)
{
    error = text;
    return std::nullopt;
}

// The first known format that accepts the file and can open a reader decides. If none does, the
// caller gets 44100 Hz and 16 bits, not an error.
void probeSourceFormat (const juce::File& source, double& rate, int& bits)
{
    rate = 44100.0;
    bits = 16;
    auto& formats = LumoraFormatManager::shared();
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        if (! format->canHandleFile (source))
            continue;
        if (auto stream = source.createInputStream())
        {
            // createReaderFor takes over the stream, hence release(); the true makes it delete the
            // stream when no reader can be made.
            std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (stream.release(), true));
            if (reader != nullptr)
            {
                rate = reader->sampleRate;
                // Floating-point data counts as 32 bits, and a reader that reports 0 bits is taken
                // as 24.
                bits = reader->usesFloatingPointData ? 32 : (reader->bitsPerSample == 0 ? 24 : (int) reader->bitsPerSample);
                return;
            }
        }
    }
}
} // namespace

// There are three outcomes: a file to write; no file and a text in error, which is a refusal; or
// no file and an empty error, which means an existing output is kept. On success error is not
// touched, so callers should pass it in empty. The folder is created last, after the other checks,
// so a refused path does not leave an empty folder behind.
std::optional<juce::File> resolveOutputPath (FileNamingUtility& naming, const OutputRenderSettings& output,
                                             const juce::File& source,
                                             const HeadlessBatchProcessor::ProcessingOptions& options, juce::uint32 nodeId,
                                             const LumoraNodes::RenderSettings& settings, juce::String& error)
{
    namespace policy = output_path_policy;
    const auto sourcePath = source.getFullPathName();

    if (settings.overwriteSource)
    {
        // Either flag is enough here, because the preset itself asks for the overwrite. Further
        // down, where a template merely happens to hit the source, only --in-place will do.
        if (! options.inPlace && ! options.overwriteOutputs)
            return refuseWith (error, "Refusing to render: preset requests in-place overwrite of the input '" + sourcePath
                                          + "'; pass --in-place or --overwrite-outputs to allow, or disable "
                                          + "overwrite-source in the preset. (--output-dir does not apply: this "
                                          + "preset ignores output templates and targets the source in place.)");
        const auto canonical = LumoraUtils::canonicalizeWithSymlinkResolution (source);
        if (canonical.isEmpty())
            return refuseWith (error, "Unable to canonicalize in-place output safely: " + sourcePath);
        juce::String policyError;
        if (! policy::validateBlockedPathAndBudget (juce::File (canonical), true, policyError))
            return refuseWith (error, policyError);
        // The canonical path is returned, so a source reached through a symlink yields the file
        // behind the link.
        return juce::File (canonical);
    }

    // The output settings may belong to another node than nodeId. Its name and channel count are
    // then not used; an empty name and 2 channels take their place.
    const bool namesThisOutput = output.nodeId == nodeId;
    FileNamingContext context (source, namesThisOutput ? output.displayName : juce::String());
    context.preserveSpaces = options.preserveSpaces.value_or (settings.preserveSpaces);
    LumoraUtils::injectUserTokenOverrides (context, options.userTokens);

    const int channels = namesThisOutput ? std::max (1, output.outputChannels) : 2;
    LumoraUtils::populateMetadataTokens (context, source, settings.resolveOutputProperties (source, channels));

    const auto templateText = settings.filenameTemplate.isEmpty() ? juce::String ("$filename") : settings.filenameTemplate;
    // The start of the run already named the template's fault; rendering it
    // anyway (a literal "/" made a subfolder) would contradict that report.
    if (const auto syntax = FileNamingUtility::validateTemplateSyntax (templateText, FileNamingUtility::TokenUsage::Filename);
        syntax.isNotEmpty())
    {
        error = "Filename template '" + templateText + "' is not allowed: " + syntax.upToFirstOccurrenceOf ("\n", false, false);
        return std::nullopt;
    }
    auto name = naming.replaceTokens (templateText, source, context.outputNodeName, &context,
                                      FileNamingUtility::TokenUsage::Filename);

    // Find and replace works on the expanded name and runs before sanitizing, so whatever a
    // replacement brings in is still checked.
    if (settings.regexPattern.isNotEmpty())
    {
        const auto replaced = naming.applyFindReplace (name, settings.regexPattern, settings.regexReplacement, settings.useRegex);
        if (replaced.error.isNotEmpty())
            return refuseWith (error, replaced.error);
        name = replaced.output;
    }

    const auto resolvedName = name;
    const auto sanitized = LumoraUtils::sanitizeResolvedFilenameTemplate (name, context.preserveSpaces);
    if (sanitized.rejected)
        return refuseWith (error, "Filename template resolves outside --output-dir for input '" + source.getFileName()
                                      + "': " + sanitized.error + " (template: '" + templateText + "', resolved: '"
                                      + resolvedName + "')");
    if (sanitized.wasModified)
        name = sanitized.filename;
    // Tokens, replacement or sanitizing may leave nothing, and the source's own name is then used.
    if (name.isEmpty())
        name = source.getFileNameWithoutExtension();

    // A folder template that was given but refused must not move the output
    // silently: the output goes to --output-dir when one was given (else beside
    // its source, where the template's reader puts it) and the user is told.
    auto templatedFolder = [&]
    {
        juce::String refusal;
        auto templated = naming.processPathTemplate (settings.pathTemplate, context, refusal);
        if (refusal.isEmpty())
            return templated;
        if (options.outputDirectory != juce::File())
            templated = options.outputDirectory;
        const auto displayName = context.outputNodeName.isNotEmpty() ? context.outputNodeName : juce::String (nodeId);
        HeadlessBatchInternal::warnOnce ("WARNING: output path template '" + settings.pathTemplate + "' for output '"
                                         + displayName + "' is not allowed (" + refusal + "); writing to "
                                         + templated.getFullPathName());
        return templated;
    };

    juce::File folder;
    // The order is: a path template forced by the command line, --output-dir, the preset's path
    // template, the source's own folder. With a template in the preset and --output-dir /out,
    // files go to /out; an output-path-template override for this output makes the template win.
    if (options.useOutputPathTemplates && settings.pathTemplate.isNotEmpty())
        folder = templatedFolder();
    else if (options.outputDirectory != juce::File())
        folder = options.outputDirectory;
    else if (settings.pathTemplate.isNotEmpty())
        folder = templatedFolder();
    else
        folder = source.getParentDirectory();

    if (folder.exists() && ! folder.isDirectory())
    {
        error = "Output path exists but is not a directory: " + folder.getFullPathName();
        return std::nullopt;
    }
    const auto canonicalFolder = LumoraUtils::canonicalizeWithSymlinkResolution (folder);
    if (canonicalFolder.isEmpty())
    {
        error = "Unable to canonicalize output directory safely: " + folder.getFullPathName();
        return std::nullopt;
    }
    if (policy::isBlockedSystemPath (canonicalFolder))
        return refuseWith (error, "Refusing to render into blocked system directory: " + canonicalFolder);

    double rate = 44100.0;
    int bits = 16;
    probeSourceFormat (source, rate, bits);
    const auto format = HeadlessBatchProcessor::resolveEffectiveFormat (settings, rate, bits, source);

    juce::String suffix;
    // The suffix goes between name and extension: "take" with peak normalization and ".wav"
    // becomes "take_peak_normalized.wav".
    switch (settings.normalizationType)
    {
        case LumoraNodes::NormalizationType::Peak: suffix = "_peak_normalized"; break;
        case LumoraNodes::NormalizationType::RMS: suffix = "_rms_normalized"; break;
        case LumoraNodes::NormalizationType::LUFS: suffix = "_lufs_normalized"; break;
        case LumoraNodes::NormalizationType::None: break;
    }
    auto fileName = name + suffix;
    // A name that already ends in the extension does not get it twice. The extension is added as
    // it is, so it must bring its own dot.
    if (! fileName.endsWithIgnoreCase (format.extension))
        fileName += format.extension;
    const auto target = juce::File (canonicalFolder).getChildFile (fileName);

    const bool same = HeadlessBatchInternal::targetIsSource (target, source);

    // Replacing the source itself always needs --in-place; --overwrite-outputs
    // only replaces other existing files.
    if (same && ! options.inPlace)
        return refuseWith (error, "Refusing to render: output would overwrite the input '" + sourcePath
                                      + "'; pass --in-place to allow, or --output-dir to redirect the output.");

    if (HeadlessBatchInternal::keepsExistingOutput (target, same, options))
    {
        // The empty error is the signal for a skip; planBatch would count any text left here as a
        // failure.
        error.clear();
        return std::nullopt;
    }

    juce::String policyError;
    const auto frozen = policy::freezeCanonicalTarget (target, juce::File (canonicalFolder), same, policyError);
    if (! frozen.has_value())
        return refuseWith (error, policyError);

    // Taken from the frozen path, not from folder, because the frozen path is the one returned to
    // the caller.
    const auto finalFolder = frozen->getParentDirectory();
    // Workers of one run may create the same folder at once: a folder that
    // exists after the attempt is as good as one this call created.
    if (options.dryRun || finalFolder.isDirectory())
        return frozen;
    const auto created = finalFolder.createDirectory();
    if (finalFolder.isDirectory())
        return frozen;

    // The caller reports the failure. The reason is the system's for the
    // folder itself (JUCE's names the first parent it tried, "File exists"
    // for a parent that is a file).
    juce::String reason = created.getErrorMessage();
    // A second, direct attempt made for its errno, which describes this very folder. If it
    // succeeds after all, the folder is there and the path can be used.
    if (::mkdir (finalFolder.getFullPathName().toRawUTF8(), 0777) != 0)
        reason = std::error_code (errno, std::generic_category()).message();
    else if (finalFolder.isDirectory())
        return frozen;
    error = "Output directory does not exist and could not be created: " + finalFolder.getFullPathName()
          + (reason.isNotEmpty() ? ": " + reason : juce::String());
    return std::nullopt;
}
} // namespace lumora
