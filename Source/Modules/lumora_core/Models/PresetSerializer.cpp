// Preset files: the writer, the reader, backups and the quick validity test.

#include "lumora_core/Models/PresetSerializer.h"

#include "lumora_core/Models/LumoraPresetSchema.h"
#include "lumora_core/Models/PresetSchemaIdentifiers.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/UntrustedText.h"
#include "lumora_core/utils/ValueTreeJson.h"

#include <algorithm>

// Turns a live graph and its record into a preset file and back. Saving goes through
// createStandardizedPresetTree, then savePresetTreeToFileImpl, which checks the schema and hands
// JSON text to the atomic writer. Loading reverses this: bounded parsing, conversion to a tree and
// a schema check on the calling thread, then loadFromStandardizedTree on an allowed thread, with a
// graph snapshot to return to on failure. This mutex is held for the whole of saveCompletePreset
// and for the parsing part of a load. It is not recursive, so code called under it must not lock
// it again.
std::mutex g_presetSerializerMutex;

namespace
{
namespace ids = LumoraPresetSchema;

const juce::String kCancelledMessage { "Preset save cancelled" };
const juce::String kLogCategory { "PresetSerializer" };
constexpr int kTagWarningIntervalMs = 60000;
// Seven days, which is 604800000 ms.
constexpr juce::int64 kBackupMaxAgeMs = 7LL * 24 * 60 * 60 * 1000;
const char* const kPresetWildcard = "*.lumorafx";

/** A JSON object proper: juce::var counts arrays as objects too. */
bool isJsonObject (const juce::var& value)
{
    // A default var, which parsePresetText returns on failure, has no dynamic object and so fails
    // here too. One test thus covers both a failed parse and a wrong top-level value.
    return value.getDynamicObject() != nullptr && ! value.isArray();
}

bool isCancelled (const std::function<bool()>* shouldCancel)
{
    // Both the pointer and the function behind it may be empty, which means the save cannot be
    // cancelled. The callback runs anew at each call.
    return shouldCancel != nullptr && *shouldCancel && (*shouldCancel)();
}

void deleteIfExists (const juce::File& file)
{
    // createAtomicBackup returns a default File when it made no copy, so callers can pass its
    // result on without a test.
    if (file != juce::File() && file.existsAsFile())
        file.deleteFile();
}

/** The parent's first child of the type, or a new one appended to it. */
juce::ValueTree ensureChildContainer (juce::ValueTree parent, const juce::Identifier& type)
{
    // ValueTree is a handle to shared data, so changes made through the returned tree show in the
    // parent. With an invalid parent the new child stays detached.
    if (auto existing = parent.getChildWithName (type); existing.isValid())
        return existing;

    juce::ValueTree child (type);
    if (parent.isValid())
        parent.appendChild (child, nullptr);
    return child;
}

juce::Result writeTreeToFileWithCancellation (const juce::ValueTree& tree, const juce::File& target,
                                              const std::function<bool()>* shouldCancel,
                                              const lumora::AtomicWriteAnchor& anchor)
{
    if (isCancelled (shouldCancel))
        return juce::Result::fail (kCancelledMessage);

    const auto json = LumoraSerialization::ValueTreeJsonConverter::toJson (tree);
    // The converter signals a tree nested too deeply by returning something other than an object,
    // so this must be tested before the text is made.
    if (! isJsonObject (json))
        return juce::Result::fail ("Preset serialization failed due to excessive ValueTree depth");

    const auto text = juce::JSON::toString (json, false, 15);
    if (text.isEmpty())
        return juce::Result::fail ("Preset serialization produced empty JSON payload");

    // The last chance to cancel. Serializing a large tree can take a while, so the callback is
    // asked again here; once the atomic write begins it runs to its end.
    if (isCancelled (shouldCancel))
        return juce::Result::fail (kCancelledMessage);

    return lumora::writeLumorafxAtomic (target, text, anchor, lumora::AtomicWriteConfig {});
}

void appendScannedTag (std::vector<juce::String>& tags, const juce::var& value, bool warnOnBareText)
{
    juce::String text;

    // Arrays count as objects here, but they have no "value" property, so a nested array yields an
    // empty text and adds nothing. An object without "value" is skipped the same way.
    if (value.isObject())
    {
        text = value.getProperty ("value", juce::var()).toString();
    }
    else if (value.isVoid())
    {
        return;
    }
    else
    {
        text = value.toString();
        // The tag text is part of the rate-limit key, so different tags do not share one key. The
        // warning does not stop the tag from being added.
        if (warnOnBareText && text.isNotEmpty())
            lumora::logging::warningRateLimited (kLogCategory, "preset-tags-bare-string:" + text,
                                                 "Preset metadata tags contains a bare string tag value; preserving it.",
                                                 kTagWarningIntervalMs);
    }

    if (text.isNotEmpty())
        tags.push_back (text);
}

/** Parses preset text: the depth-checked parser, one level deeper than the
    tree converter accepts, so that the converter decides about depth. */
juce::var parsePresetText (const juce::String& text, const juce::File& source)
{
    lumora::untrusted::ReadOptions options;
    options.maxDepth = LumoraSerialization::kMaxValueTreeJsonDepth + 1;
    // Both callers refuse files above maxPresetFileSize before they read them, so this limit, four
    // times as wide, is only a second bound on the loaded text.
    options.maxBytes = static_cast<std::size_t> (PresetSerializer::maxPresetFileSize) * 4;
    options.sourceName = source.getFullPathName();

    juce::var parsed;
    if (! lumora::json::parseUntrusted (text, parsed, nullptr, options))
        return {};
    return parsed;
}

juce::int64 readTimeMs (const juce::ValueTree& metadata, const juce::Identifier& key)
{
    // A missing time reads as 0, which fillInfoFromTree treats as not set.
    return static_cast<juce::int64> (metadata.getProperty (key, static_cast<juce::int64> (0)));
}

/** Fills the record from the metadata section, then applies the defaults. */
void fillInfoFromTree (const juce::ValueTree& presetTree, PresetInfo& info, const juce::File* sourceFile)
{
    const auto metadata = presetTree.getChildWithName (ids::METADATA);

    if (! metadata.isValid())
    {
        // Without metadata the whole record is reset, so nothing of the caller's earlier preset
        // remains. The defaults below then fill it.
        info = PresetInfo();
    }
    else
    {
        const auto text = [&metadata] (const juce::Identifier& key)
        {
            return metadata.getProperty (key, juce::String()).toString();
        };

        info.name = text (ids::PRESET_NAME);
        info.description = text (ids::PRESET_DESCRIPTION);
        info.category = text (ids::PRESET_CATEGORY);
        info.author = text (ids::PRESET_AUTHOR);

        // Tested for presence, unlike the texts above: a file without the flag leaves the caller's
        // value as it was, whereas a missing name or author becomes empty.
        if (metadata.hasProperty (ids::IS_READ_ONLY))
            info.isReadOnly = static_cast<bool> (metadata[ids::IS_READ_ONLY]);

        info.curated = static_cast<bool> (metadata.getProperty ("curated", false));
        info.verifiedBy = text ("verifiedBy");
        // File values are forced into range: a macroCount of -3 becomes 0, and a worstSafety of 7
        // becomes 3.
        info.macroCount = std::max (0, static_cast<int> (metadata.getProperty ("macroCount", 0)));
        info.worstSafety = std::clamp (static_cast<int> (metadata.getProperty ("worstSafety", 0)), 0, 3);

        // This is the version inside the metadata section, which the writer stores apart from the
        // root's own. validateSchema judges only the root's.
        if (const auto version = text (ids::FORMAT_VERSION); version.isNotEmpty())
            info.formatVersion = version;

        info.isJsonFormat = true;

        if (const auto created = readTimeMs (metadata, ids::CREATION_TIME); created > 0)
            info.creation = juce::Time (created);
        if (const auto used = readTimeMs (metadata, ids::LAST_USED_TIME); used > 0)
            info.lastUsed = juce::Time (used);

        // Cleared first, so loading into a used record replaces its tags instead of adding to
        // them. Children of another type and empty values are passed over.
        info.tags.clear();
        if (const auto tags = metadata.getChildWithName (ids::TAGS); tags.isValid())
            for (const auto& tag : tags)
                if (tag.hasType (ids::TAG))
                    if (const auto value = tag.getProperty (ids::TAG_VALUE, juce::String()).toString(); value.isNotEmpty())
                        info.tags.push_back (value);
    }

    if (info.name.isEmpty())
    {
        // A nameless preset in "Warm.lumorafx" becomes "Warm". With no existing source file the
        // fixed text is used, so the name is never empty afterwards.
        const auto fromFile = sourceFile != nullptr && sourceFile->existsAsFile()
                                  ? sourceFile->getFileNameWithoutExtension()
                                  : juce::String();
        info.name = fromFile.isNotEmpty() ? fromFile : juce::String ("Untitled Preset");
    }

    if (info.formatVersion.isEmpty())
        info.formatVersion = "3.0";

    info.isJsonFormat = true;

    // One reading serves both times, so a preset that has neither gets equal ones. Times at or
    // before the epoch count as unset.
    const auto now = juce::Time::getCurrentTime();
    if (info.creation.toMilliseconds() <= 0)
        info.creation = now;
    if (info.lastUsed.toMilliseconds() <= 0)
        info.lastUsed = now;

    if (info.presetType.isEmpty())
        info.presetType = "node";
}

juce::Result rollBack (lumora::IPresetGraphStateTarget& target, const juce::var& snapshot, lumora::LoadResult* result,
                       const juce::String& message)
{
    // With no usable snapshot nothing is attempted, and the report keeps the NotAttempted that the
    // caller set at its start.
    if (! isJsonObject (snapshot))
        return juce::Result::fail (message);

    const bool restored = target.rollbackToPresetGraphSnapshot (snapshot);

    if (result != nullptr)
        result->serializerRollback = restored ? lumora::LoadResult::SerializerRollback::Restored
                                              : lumora::LoadResult::SerializerRollback::Failed;

    // The result is a failure even when the graph was restored: the rollback repairs the graph,
    // not the load. The suffix tells the user-visible text of the two outcomes apart.
    return juce::Result::fail (restored ? message : message + " (rollback failed)");
}

/** Deletes the folder's backups older than the cut-off, and the folder itself
    when no file at all is left in it. */
void pruneBackupFolder (const juce::File& folder, juce::int64 cutoffMs)
{
    if (folder == juce::File() || ! folder.isDirectory())
        return;

    for (const auto& backup : folder.findChildFiles (juce::File::findFiles, false, kPresetWildcard))
    {
        const auto modified = backup.getLastModificationTime().toMilliseconds();
        // Only files that match the preset wildcard are candidates. A foreign file in the folder
        // is left alone and also keeps the folder from being removed below.
        if (modified < cutoffMs)
            backup.deleteFile();
    }

    if (folder.findChildFiles (juce::File::findFiles, false, "*").isEmpty())
        folder.deleteRecursively();
}
} // namespace

//==============================================================================
// Writing

juce::Result PresetSerializer::saveCompletePreset (const juce::File& target, lumora::IPresetGraphStateSource* source,
                                                   const PresetInfo& info, lumora::IPresetStateObserver* observer,
                                                   bool createBackup)
{
    if (source == nullptr)
        return juce::Result::fail ("Invalid node graph");

    // Held from the graph capture to the end of the write, so two saves through this method cannot
    // interleave.
    const std::lock_guard<std::mutex> lock (g_presetSerializerMutex);

    auto record = info;
    // No macro set is passed on from here, so the tree gets no macros section. The copied record
    // is zeroed to agree with that, whatever the caller's record said.
    record.macroCount = 0;
    record.worstSafety = 0;

    const auto tree = createStandardizedPresetTree (source, record, observer, nullptr, nullptr);
    return savePresetTreeToFileImpl (target, tree, createBackup, nullptr, lumora::AtomicWriteAnchor {});
}

// Builds the tree without writing a file or taking the mutex. Macro figures in the given record
// are ignored and worked out again from the macro set.
juce::ValueTree PresetSerializer::buildCompletePresetTree (lumora::IPresetGraphStateSource* source, const PresetInfo& info,
                                                           lumora::IPresetStateObserver* observer,
                                                           const lumora::macro::MacroSet* macros,
                                                           juce::ValueTree* capturedGraphState)
{
    auto record = info;
    record.macroCount = 0;
    record.worstSafety = 0;

    if (macros != nullptr)
    {
        record.macroCount = static_cast<int> (macros->macros.size());

        if (source != nullptr)
        {
            int worst = 0;
            // The highest code over all targets wins: codes 0, 2 and 1 give 2. Starting at 0 and
            // clamping keeps the stored value within 0 to 3, the range the reader applies too.
            // Without a source there is nobody to ask and it stays 0.
            for (const auto& macro : macros->macros)
                for (const auto& target : macro.targets)
                    worst = std::max (worst, source->getPresetMacroTargetSafetyCode (target.nodeId, target.paramId));

            record.worstSafety = std::clamp (worst, 0, 3);
        }
    }

    return createStandardizedPresetTree (source, record, observer, macros, capturedGraphState);
}

juce::ValueTree PresetSerializer::createStandardizedPresetTree (lumora::IPresetGraphStateSource* source, const PresetInfo& info,
                                                                lumora::IPresetStateObserver* observer,
                                                                const lumora::macro::MacroSet* macros,
                                                                juce::ValueTree* capturedGraphState)
{
    // Must come before the graph state is read, so that changes the observer still holds back can
    // reach the graph and be part of the snapshot.
    if (observer != nullptr)
        observer->flushPendingStateBeforeSnapshot();

    auto root = LumoraPresetSchema::createEmptyPresetTree (info.name, info.author);

    auto metadata = root.getChildWithName (ids::METADATA);
    // createEmptyPresetTree has filled in blanks and the current time; the record's values now
    // replace them. The rating is not set here, and the additive metadata is written last, over
    // the plain fields.
    metadata.setProperty (ids::PRESET_NAME, info.name, nullptr);
    metadata.setProperty (ids::PRESET_AUTHOR, info.author, nullptr);
    metadata.setProperty (ids::PRESET_DESCRIPTION, info.description, nullptr);
    metadata.setProperty (ids::PRESET_CATEGORY, info.category, nullptr);
    metadata.setProperty (ids::IS_READ_ONLY, info.isReadOnly, nullptr);
    metadata.setProperty (ids::CREATION_TIME, info.creation.toMilliseconds(), nullptr);
    metadata.setProperty (ids::LAST_USED_TIME, info.lastUsed.toMilliseconds(), nullptr);
    metadata.setProperty (ids::FORMAT_VERSION, info.formatVersion.isNotEmpty() ? info.formatVersion : juce::String ("3.0"), nullptr);
    info.writeAdditiveMetadata (metadata);

    auto tags = metadata.getChildWithName (ids::TAGS);
    tags.removeAllChildren (nullptr);
    for (const auto& text : info.tags)
    {
        juce::ValueTree tag (ids::TAG);
        tag.setProperty (ids::TAG_VALUE, text, nullptr);
        tags.appendChild (tag, nullptr);
    }

    if (source != nullptr)
    {
        auto graph = root.getChildWithName (ids::GRAPH);
        const auto state = source->savePresetGraphState (lumora::PresetGraphStateFormat::Json);

        // A deep copy taken before the names and positions are filled in below, so the caller gets
        // the state just as the source delivered it.
        if (capturedGraphState != nullptr)
            *capturedGraphState = state.createCopy();

        if (const auto stateNodes = state.getChildWithName (ids::NODES); stateNodes.isValid())
        {
            auto nodes = ensureChildContainer (graph, ids::NODES);
            nodes.removeAllChildren (nullptr);

            for (const auto& stateNode : stateNodes)
            {
                // A node can have only one parent. Appending the original would pull it out of the
                // state while the loop walks it, so a copy is completed and appended instead.
                auto node = stateNode.createCopy();
                const int id = static_cast<int> (node.getProperty (ids::NODE_ID, 0));
                const auto type = node.getProperty (ids::NODE_TYPE, juce::String()).toString();
                const auto nodeId = static_cast<NodeID> (id);

                // Names fall back in order: the stored one, the source's display name, the type,
                // then "Node 7" for id 7. The source is not asked about id 0, which is no valid
                // id.
                if (node[ids::NODE_NAME].toString().isEmpty())
                {
                    auto name = id != 0 ? source->getPresetNodeDisplayName (nodeId) : juce::String();
                    if (name.isEmpty())
                        name = type;
                    if (name.isEmpty())
                        name = "Node " + juce::String (id);
                    node.setProperty (ids::NODE_NAME, name, nullptr);
                }

                const bool hasX = node.hasProperty (ids::NODE_X);
                const bool hasY = node.hasProperty (ids::NODE_Y);
                // Only the missing coordinate is written. A node with x 120 and no y keeps 120 and
                // takes y from the source, or 0 when the source has no position for it.
                if (! hasX || ! hasY)
                {
                    juce::Point<double> position (0.0, 0.0);
                    if (id != 0)
                    {
                        juce::Point<double> found;
                        if (source->getPresetNodePosition (nodeId, found))
                            position = found;
                    }

                    if (! hasX)
                        node.setProperty (ids::NODE_X, position.x, nullptr);
                    if (! hasY)
                        node.setProperty (ids::NODE_Y, position.y, nullptr);
                }

                nodes.appendChild (node, nullptr);
            }
        }

        if (const auto stateConnections = state.getChildWithName (ids::CONNECTIONS); stateConnections.isValid())
        {
            auto connections = ensureChildContainer (graph, ids::CONNECTIONS);
            connections.removeAllChildren (nullptr);

            for (const auto& connection : stateConnections)
                connections.appendChild (connection.createCopy(), nullptr);
        }

        // The state's own graph version takes precedence over the one set by createEmptyGraphTree.
        // It is stored as text, and validateGraph refuses it if blank.
        if (state.hasProperty (ids::GRAPH_VERSION))
            graph.setProperty (ids::GRAPH_VERSION, state[ids::GRAPH_VERSION].toString(), nullptr);
        else if (! graph.hasProperty (ids::GRAPH_VERSION))
            graph.setProperty (ids::GRAPH_VERSION, ids::CURRENT_FORMAT_VERSION, nullptr);

        static const juce::Identifier activeOutputNode ("activeOutputNode");
        if (state.hasProperty (activeOutputNode))
            graph.setProperty (activeOutputNode, state[activeOutputNode], nullptr);

        // A graph lacking either container is refused by validateGraph on save and by
        // validateGraphForLoad on load, so both must exist even for an empty graph.
        ensureChildContainer (graph, ids::NODES);
        ensureChildContainer (graph, ids::CONNECTIONS);
    }

    if (observer != nullptr)
    {
        // The observer writes into this tree before it is attached. It is appended even if left
        // empty, so a later load reports a view state as found whenever an observer took part in
        // the save.
        juce::ValueTree viewState (ids::VIEW_STATE);
        observer->onPresetWillSave (viewState);
        root.appendChild (viewState, nullptr);
    }

    // An empty set leaves no section behind, so a preset without macros looks the same whether the
    // set was empty or not given.
    if (macros != nullptr && ! macros->macros.empty())
        root.appendChild (lumora::macro::macroSetToValueTree (*macros), nullptr);

    return root;
}

juce::Result PresetSerializer::savePresetTreeToFileImpl (const juce::File& target, const juce::ValueTree& presetTree,
                                                         bool createBackup, const std::function<bool()>* shouldCancel,
                                                         const lumora::AtomicWriteAnchor& anchor)
{
    if (isCancelled (shouldCancel))
        return juce::Result::fail (kCancelledMessage);

    juce::File backup;
    // Only an existing target has something to back up; for a new file the backup stays a default
    // File, which deleteIfExists ignores. The copy must be made before the write below replaces
    // the target.
    if (createBackup && target.getFullPathName().isNotEmpty() && target.existsAsFile())
        backup = createAtomicBackup (target);

    // Checked on the way out as well, so a tree the loader would refuse for its schema, such as
    // one with an empty name, does not replace a good file.
    if (const auto error = LumoraPresetSchema::validateSchema (presetTree, nullptr); error.isNotEmpty())
        return juce::Result::fail ("Schema validation failed: " + error);

    if (isCancelled (shouldCancel))
    {
        deleteIfExists (backup);
        return juce::Result::fail (kCancelledMessage);
    }

    const auto written = writeTreeToFileWithCancellation (presetTree, target, shouldCancel, anchor);

    // The atomic writer leaves the target as it was when it fails, so the backup
    // is never copied back (a copy over the target could itself fail half-way,
    // on a full disk for instance, and lose the preset).
    deleteIfExists (backup);
    return written;
}

std::vector<juce::String> PresetSerializer::parseScannedTags (const juce::var& tagsMember)
{
    std::vector<juce::String> tags;

    // The array case must come first, because isObject is also true for arrays. Three shapes are
    // read: a plain array, an object with a "tag" member, and a single text. Another kind of value
    // gives an empty list.
    if (const auto* array = tagsMember.getArray())
    {
        for (const auto& element : *array)
            appendScannedTag (tags, element, false);
    }
    else if (tagsMember.isObject())
    {
        // {"tag": [{"value": "Lead"}, "Warm"]} gives Lead and Warm; {"tag": "Warm"} gives Warm and
        // a warning. A missing "tag" is void and adds nothing. Duplicates are kept.
        const auto inner = tagsMember.getProperty ("tag", juce::var());
        if (const auto* innerArray = inner.getArray())
            for (const auto& element : *innerArray)
                appendScannedTag (tags, element, false);
        else
            appendScannedTag (tags, inner, true);
    }
    else if (tagsMember.isString())
    {
        appendScannedTag (tags, tagsMember, true);
    }

    return tags;
}

//==============================================================================
// Reading

juce::Result PresetSerializer::loadCompletePreset (const juce::File& file, lumora::IPresetGraphStateTarget* target,
                                                   PresetInfo& info, lumora::IPresetStateObserver* observer,
                                                   lumora::LoadResult* result)
{
    return loadCompletePresetWithWait (file, target, info, observer, result, messageThreadWaitMs);
}

juce::Result PresetSerializer::loadCompletePresetWithWait (const juce::File& file, lumora::IPresetGraphStateTarget* target,
                                                           PresetInfo& info, lumora::IPresetStateObserver* observer,
                                                           lumora::LoadResult* result, int waitMs)
{
    // Reset before the first possible return, so a report used for an earlier load does not carry
    // its old rollback outcome into this one.
    if (result != nullptr)
        result->serializerRollback = lumora::LoadResult::SerializerRollback::NotAttempted;

    if (target == nullptr)
        return juce::Result::fail ("Invalid node graph");

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return juce::Result::fail ("Preset file does not exist: " + file.getFullPathName());

    // Tested before the file is read, so an oversized one is never loaded into memory. A file of
    // exactly the maximum size is accepted.
    if (const auto size = file.getSize(); size > maxPresetFileSize)
        return juce::Result::fail ("Preset file exceeds maximum allowed size (" + juce::String (size / (1024 * 1024)) + " MB)");

    juce::ValueTree tree;
    {
        // The lock ends with this block, before the message thread is involved. Held longer, it
        // could deadlock: a save on the message thread would wait for the mutex while this thread
        // waits for the message thread.
        const std::lock_guard<std::mutex> lock (g_presetSerializerMutex);

        auto parsed = parsePresetText (file.loadFileAsString(), file);
        if (! isJsonObject (parsed))
            return juce::Result::fail ("Failed to parse JSON preset file");

        tree = LumoraSerialization::ValueTreeJsonConverter::fromJson (parsed);
        // Frees the JSON form once the tree exists, so a large preset is not held twice during
        // validation.
        parsed = juce::var();

        if (! tree.isValid())
            return juce::Result::fail ("Failed to convert JSON to ValueTree");

        // Refuses a bad tree before the message thread is troubled. Warnings are not collected
        // here because loadFromStandardizedTree validates again and adds them to the report;
        // collecting both times would double them.
        if (const auto error = LumoraPresetSchema::validateSchema (tree, nullptr); error.isNotEmpty())
            return juce::Result::fail ("Schema validation failed: " + error);
    }

    auto applied = juce::Result::ok();
    const auto apply = [&]
    {
        applied = loadFromStandardizedTree (tree, target, info, observer, &file, result, nullptr);
    };

    // On an allowed thread the step runs directly and waitMs plays no part. Other threads hand it
    // over and block until it has finished or the wait ends.
    if (lumora::message_loop::isCurrentThreadAllowed())
    {
        apply();
    }
    else
    {
        // A step that has started is always waited for, so it never writes into
        // the caller's record or report after this call has returned; one that
        // has not started when the wait ends never runs.
        if (! MessageThreadInvoker::invokeBlocking (apply, waitMs, "PresetSerializer::loadCompletePreset"))
            return juce::Result::fail ("Timed out waiting for the message thread to load preset graph state");
    }

    if (applied.failed())
        return applied;

    // Set last and only on success, since filling the record from a tree without metadata would
    // wipe an earlier value.
    info.filePath = file.getFullPathName();
    return juce::Result::ok();
}

juce::Result PresetSerializer::loadFromStandardizedTree (const juce::ValueTree& presetTree, lumora::IPresetGraphStateTarget* target,
                                                         PresetInfo& info, lumora::IPresetStateObserver* observer,
                                                         const juce::File* sourceFile, lumora::LoadResult* result,
                                                         lumora::macro::MacroSet* macros)
{
    if (target == nullptr)
        return juce::Result::fail ("Preset graph pointer is null");

    if (result != nullptr)
        result->serializerRollback = lumora::LoadResult::SerializerRollback::NotAttempted;

    // Runs before the full schema check, so a missing section or empty node type is reported in
    // this check's shorter words. Both come before the record and the graph are touched, so a
    // refused tree leaves them as they were.
    if (const auto structure = validateGraphForLoad (presetTree); structure.failed())
        return structure;

    juce::StringArray notes;
    if (const auto error = LumoraPresetSchema::validateSchema (presetTree, &notes); error.isNotEmpty())
        return juce::Result::fail ("Schema validation failed: " + error);

    if (result != nullptr)
        for (const auto& note : notes)
            result->addNote (note);

    // The record is filled before the graph is loaded. A rollback below restores the graph only,
    // so after a failed load the record already describes the new preset.
    fillInfoFromTree (presetTree, info, sourceFile);

    // Must be taken before loadPresetGraphFromValueTree, which may fail with the graph partly
    // changed. rollBack puts this state back.
    auto snapshot = target->createPresetGraphSnapshot();

    const auto graph = presetTree.getChildWithName (ids::GRAPH);
    if (! graph.isValid())
        return rollBack (*target, snapshot, result, "Graph section missing from preset tree");

    if (! target->loadPresetGraphFromValueTree (graph, result))
        return rollBack (*target, snapshot, result, "Failed to load graph data");

    // The graph is in place and no later step rolls back, so the snapshot's memory is released
    // here.
    snapshot = juce::var();

    // Macros are handed out as stored; validateMacros is not run here. loadCompletePreset passes
    // no set, so this step is skipped on that path.
    if (macros != nullptr)
        *macros = lumora::macro::macroSetFromValueTree (presetTree.getChildWithName (ids::MACROS));

    const auto viewState = presetTree.getChildWithName (ids::VIEW_STATE);
    if (result != nullptr)
        result->viewStateFound = viewState.isValid();

    // Last, so the observer is told once the new graph is in place. The result can be dropped: the
    // observer is present and the child was found by its type, so the tests in restoreViewState
    // are already met.
    if (viewState.isValid() && observer != nullptr)
        static_cast<void> (restoreViewState (viewState, observer));

    return juce::Result::ok();
}

juce::Result PresetSerializer::validateGraphForLoad (const juce::ValueTree& presetTree)
{
    const auto graph = presetTree.getChildWithName (ids::GRAPH);
    if (! graph.isValid())
        return juce::Result::fail ("Missing nodes section: graph section is missing");

    const auto nodes = graph.getChildWithName (ids::NODES);
    if (! nodes.isValid())
        return juce::Result::fail ("Missing nodes section: 'nodes' container not found in graph data");

    // The number in the message is the position in the container, not the node's id. A node
    // without a type property reads as empty text and is caught as well.
    for (int i = 0; i < nodes.getNumChildren(); ++i)
        if (nodes.getChild (i)[ids::NODE_TYPE].toString().isEmpty())
            return juce::Result::fail ("Node type cannot be empty for node " + juce::String (i));

    const auto connections = graph.getChildWithName (ids::CONNECTIONS);
    if (! connections.isValid())
        return juce::Result::fail ("Missing connections section");

    // All sources are tested before any destination. If connection 0 lacks its destination and
    // connection 2 its source, the message names connection 2.
    for (int j = 0; j < connections.getNumChildren(); ++j)
        if (! connections.getChild (j).hasProperty (ids::CONN_SOURCE_NODE))
            return juce::Result::fail ("Missing source node ID for connection " + juce::String (j));

    for (int j = 0; j < connections.getNumChildren(); ++j)
        if (! connections.getChild (j).hasProperty (ids::CONN_DEST_NODE))
            return juce::Result::fail ("Missing destination node ID for connection " + juce::String (j));

    return juce::Result::ok();
}

juce::Result PresetSerializer::restoreViewState (const juce::ValueTree& viewState, lumora::IPresetStateObserver* observer)
{
    // getChildWithName gives an invalid tree when the section is absent, so callers may pass its
    // result directly and get a failure instead of a call to the observer.
    if (observer == nullptr || ! viewState.isValid() || ! viewState.hasType (ids::VIEW_STATE))
        return juce::Result::fail ("Invalid view state tree");

    observer->onPresetDidLoad (viewState);
    return juce::Result::ok();
}

//==============================================================================
// Backups and the quick validity test

juce::File PresetSerializer::getBackupRoot()
{
    return lumora::paths::getAppCachesFolder().getChildFile ("PresetBackups");
}

juce::File PresetSerializer::getBackupFolderFor (const juce::File& presetFile)
{
    // The full path is hashed, so presets of the same name in different folders normally get
    // separate backup folders. Moving or renaming a preset gives it a new one.
    const auto hash = presetFile.getFullPathName().hashCode64();
    return getBackupRoot().getChildFile (juce::String::toHexString (hash));
}

juce::File PresetSerializer::createAtomicBackup (const juce::File& presetFile)
{
    if (presetFile.getFullPathName().isEmpty() || ! presetFile.exists())
        return {};

    const auto folder = getBackupFolderFor (presetFile);
    // The outcome can be ignored: if the folder could not be made, the copy below fails and a
    // default File is returned.
    static_cast<void> (folder.createDirectory());

    // The time goes down to the second, so a second backup of the same preset within one second
    // takes the same name. The extension has to match kPresetWildcard, or pruneBackupFolder would
    // not find the file.
    const auto backup = folder.getChildFile (presetFile.getFileNameWithoutExtension() + "_backup_"
                                             + juce::Time::getCurrentTime().formatted ("%Y%m%d_%H%M%S") + ".lumorafx");

    return presetFile.copyFileTo (backup) ? backup : juce::File();
}

void PresetSerializer::cleanupStaleBackups (const juce::Array<juce::File>& presetFolders, int)
{
    const auto cutoffMs = juce::Time::currentTimeMillis() - kBackupMaxAgeMs;

    // Looks only at presets directly in the given folders, not in their subfolders. Their backup
    // folders are found by hashing the path again.
    for (const auto& folder : presetFolders)
    {
        if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
            continue;

        for (const auto& preset : folder.findChildFiles (juce::File::findFiles, false, kPresetWildcard))
            pruneBackupFolder (getBackupFolderFor (preset), cutoffMs);
    }

    // Goes over the folders under the root itself, and so reaches those of presets that were since
    // moved or deleted, to which no current path leads.
    if (const auto root = getBackupRoot(); root.isDirectory())
        for (const auto& backupFolder : root.findChildFiles (juce::File::findDirectories, false, "*"))
            pruneBackupFolder (backupFolder, cutoffMs);
}

// Tells whether a file looks like a current preset without running the whole schema check, so true
// does not promise that a load succeeds. It takes no lock and changes nothing.
bool PresetSerializer::isValidPresetFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return false;

    if (file.getSize() > maxPresetFileSize)
        return false;

    const auto parsed = parsePresetText (file.loadFileAsString(), file);
    // Tested on the parsed JSON, so an unrelated JSON file is turned away before the cost of
    // building a tree.
    if (! isJsonObject (parsed) || ! parsed.hasProperty ("$$type$$"))
        return false;

    const auto tree = LumoraSerialization::ValueTreeJsonConverter::fromJson (parsed);
    if (! tree.isValid() || ! LumoraPresetSchema::hasValidRoot (tree))
        return false;

    // An exact text comparison, stricter than validateSchema: with a current "4.0", a file marked
    // "4" or "4.1" is answered with false here, though the loader can accept it.
    return tree.hasProperty (ids::FORMAT_VERSION) && tree[ids::FORMAT_VERSION].toString() == ids::CURRENT_FORMAT_VERSION;
}
