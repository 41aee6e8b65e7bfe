/*
 * Runs raw input bytes through the program's readers for JSON, XML, graphs, presets, crash files,
 * command lines, naming templates and audio metadata, and ends the process when a reader breaks a
 * promise. Most targets first decode the bytes to text, and a refused input is a normal result, so
 * a target that returns gives 0. The graph targets share one pair of graphs made on first use: an
 * input loads into the first, and what that graph saves must load into the second. That shared
 * state means graph targets must not run at the same time. Targets are looked up by name in a
 * fixed table, and a stored input can be replayed from a file.
 */
#include "Fuzz/FuzzEntryPoints.h"

#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraVisualNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/BugReportSubmitter.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/FileNameSanitizing.h"
#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/TokenRegistry.h"
#include "lumora_core/utils/IKnownPluginList.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"
#include "lumora_core/utils/LumoraXml.h"
#include "lumora_core/utils/OSCrashLogCollector.h"
#include "lumora_core/utils/ValueTreeStorage.h"
#include "lumora_core/utils/ValueTreeXml.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace lumora::fuzz
{
namespace
{
/** The text of an input, decoded the way a file's contents are. */
juce::String toText (const std::uint8_t* data, std::size_t size)
{
    // Null or empty input becomes an empty string. The length is capped at 0x7fffffff because the
    // JUCE call takes an int. That call also recognises byte-order marks, so an input may be read
    // as UTF-16 as well as UTF-8.
    if (data == nullptr || size == 0)
        return {};

    return juce::String::createStringFromData (data, static_cast<int> (juce::jmin<std::size_t> (size, 0x7fffffff)));
}

/** A promise of a reader that the input broke: the process ends, so that the
    fuzzer keeps the input and a replay fails on it. */
void require (bool condition, const char* promise)
{
    // This is an ordinary function and not an assert, so the checks also hold in builds that
    // define NDEBUG.
    if (condition)
        return;

    std::fprintf (stderr, "fuzz check failed: %s\n", promise);
    std::fflush (stderr);
    std::abort();
}

/** A known-plug-in list that knows no plug-in: node types "Plugin:<xml>" are
    then parsed as plug-in descriptions (as in the program whenever a list
    exists) and refused. */
class NoKnownPlugins final : public lumora::IKnownPluginList
{
public:
    juce::PluginDescription getPluginDescriptionByID (const juce::String&, const juce::String&) const override
    {
        return {};
    }
};

/** Makes plain annotation nodes, as the canvas's factory does, so that their
    stored state is read too. */
class AnnotationFactory final : public lumora::INodeFactory
{
public:
    std::shared_ptr<LumoraNodes::LumoraNode> createVisualNode (const juce::String& type, NodeID id) override
    {
        // For any type that is not a visual one the result is a null pointer, so this factory
        // makes nothing but LumoraVisualNode objects.
        if (! lumora::isVisualNodeType (type))
            return {};

        return std::make_shared<LumoraNodes::LumoraVisualNode> (id, type);
    }

    // The namespace qualifier is needed: inside this member the bare name would find the member
    // itself and recurse without end.
    bool isVisualNodeType (const juce::String& type) const override { return lumora::isVisualNodeType (type); }
};

/** The graph every input loads into, and the graph its saved forms load into again. */
struct GraphPair
{
    // The helpers come before the graphs that are given their addresses, so reverse destruction
    // would take the graphs down first. The pair must stay where it was made, because the context
    // points at its plugins member.
    NoKnownPlugins plugins;
    AnnotationFactory annotations;
    lumora::LumoraCoreContext context;
    std::unique_ptr<LumoraNodeGraph> loaded;
    std::unique_ptr<LumoraNodeGraph> reloaded;
};

// Building waits for the first graph input, so targets that never touch a graph do not pay for
// one.
GraphPair& graphs()
{
    // Made once and never destroyed: a graph costs far more to build than one
    // input takes to load, and the process ends without tearing it down.
    static GraphPair* const pair = []
    {
        auto* made = new GraphPair;
        // The list is put into the context before either graph is made, so it is already there
        // while their constructors run.
        made->context.knownPluginList = &made->plugins;
        made->loaded = makeHeadlessGraph (&made->context);
        made->reloaded = makeHeadlessGraph (&made->context);
        made->loaded->setNodeFactory (made->annotations);
        made->reloaded->setNodeFactory (made->annotations);
        return made;
    }();

    return *pair;
}

/** Every graph the loader accepts saves, in both forms, to text that loads
    again into a graph of as many nodes. */
void requireSavedFormsLoadAgain (const LumoraNodeGraph& loaded)
{
    // The second graph still holds what the last load put there. The node counts below therefore
    // agree only if a load replaces the old content and does not add to it.
    auto& again = *graphs().reloaded;
    const auto nodeCount = loaded.getAllNodeIds().size();

    const auto tree = loaded.saveGraphState (LumoraNodeGraph::SerializationFormat::XML);
    // An invalid tree skips the XML half without counting as a failure; a void document does the
    // same for the JSON half.
    if (tree.isValid())
    {
        const auto xml = LumoraSerialization::valueTreeToXml (tree);
        require (xml != nullptr, "a valid saved tree has an XML form");
        juce::String error;
        // The saved text goes back through the reader for untrusted input, so the saver must also
        // stay within whatever that reader refuses. The reader's own reason is printed first, as
        // require prints only the broken promise.
        const auto read = LumoraSerialization::valueTreeFromUntrustedXml (xml->toString(), {}, &error);
        if (! read.isValid())
            std::fprintf (stderr, "reading the saved XML: %s\n", error.toRawUTF8());
        require (read.isValid(), "the value-tree XML saved from an accepted graph parses");
        require (again.loadGraphState (read), "the value-tree XML saved from an accepted graph loads again");
        require (again.getAllNodeIds().size() == nodeCount,
                 "the graph loaded again from its value-tree XML has as many nodes");
    }

    const auto document = loaded.saveGraphToJSON();
    if (! document.isVoid())
    {
        juce::var parsed;
        require (lumora::json::parseUntrusted (juce::JSON::toString (document), parsed),
                 "the JSON saved from an accepted graph parses");
        require (again.loadGraphFromVar (parsed), "the JSON saved from an accepted graph loads again");
        require (again.getAllNodeIds().size() == nodeCount,
                 "the graph loaded again from its JSON has as many nodes");
    }
}

// Drops each message. The override can be private because JUCE calls it through the Logger base
// class.
class SilentLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};
} // namespace

//==============================================================================
int runJson (const std::uint8_t* data, std::size_t size)
{
    juce::var parsed;
    juce::String error;

    // Only accepted text is written out again, which makes the JSON writer walk everything the
    // parser built. The result is dropped, as no promise is checked here.
    if (lumora::json::parseUntrusted (toText (data, size), parsed, &error))
        juce::ignoreUnused (juce::JSON::toString (parsed));

    return 0;
}

int runXml (const std::uint8_t* data, std::size_t size)
{
    // A refused text gives a null pointer and skips the body.
    if (const auto xml = lumora::xml::parseUntrusted (toText (data, size)))
        juce::ignoreUnused (xml->toString());

    return 0;
}

int runGraphJson (const std::uint8_t* data, std::size_t size)
{
    juce::var document;
    if (! lumora::json::parseUntrusted (toText (data, size), document))
        return 0;

    auto& graph = *graphs().loaded;
    lumora::LoadResult result;

    // Nothing here clears the graph between inputs, so each load has to cope with what the
    // previous one left, even one that was refused. The saved forms are checked only after the
    // loader accepts the document.
    if (graph.loadGraphFromVar (document, false, &result))
        requireSavedFormsLoadAgain (graph);

    return 0;
}

int runGraphXml (const std::uint8_t* data, std::size_t size)
{
    // The text becomes a value tree first, and the loader sees it only if that step gives a valid
    // tree.
    const auto tree = LumoraSerialization::valueTreeFromUntrustedXml (toText (data, size));
    if (! tree.isValid())
        return 0;

    auto& graph = *graphs().loaded;

    if (graph.loadGraphState (tree))
        requireSavedFormsLoadAgain (graph);

    return 0;
}

int runPresetState (const std::uint8_t* data, std::size_t size)
{
    juce::var state;
    if (! lumora::json::parseUntrusted (toText (data, size), state))
        return 0;

    auto& graph = *graphs().loaded;

    if (graph.loadCompletePresetState (state, false))
    {
        requireSavedFormsLoadAgain (graph);
        // The preset form is written as well, but its result is dropped; only the two graph forms
        // are loaded again and compared.
        juce::ignoreUnused (graph.saveCompletePresetState());
    }

    return 0;
}

// Tries one text in each role a stored string can have: a property value, a memory block, a value
// inside a tree, and a JSON document.
int runStorageStrings (const std::uint8_t* data, std::size_t size)
{
    const auto text = toText (data, size);
    const juce::var stored (text);

    // One stored property value, read back the ways the program reads them.
    juce::ignoreUnused (LumoraSerialization::decodeValueFromXml (stored));
    juce::ignoreUnused (LumoraNodes::LumoraNode::deserializeCustomDataFromStorage (stored));

    juce::MemoryBlock block;
    // The limit is the size of the decoded text and not of the raw input, since decoding can
    // change the byte count. It catches a size named in the text that is larger than the data
    // behind it.
    if (LumoraSerialization::readMemoryBlockText (text, block))
        require (block.getSize() <= static_cast<std::size_t> (text.getNumBytesAsUTF8()),
                 "a memory block read from text is no larger than the text");

    juce::ValueTree tree ("node");
    tree.setProperty ("value", stored, nullptr);
    // The child is a copy because a tree cannot be its own child. The decoder then meets the same
    // value at two depths.
    tree.appendChild (tree.createCopy(), nullptr);
    LumoraSerialization::decodeValueTreeFromXml (tree);

    // The same text as a JSON value holding stored strings and envelopes.
    juce::var parsed;
    if (lumora::json::parseUntrusted (text, parsed))
    {
        if (BinarySerializationHelpers::isBinaryEnvelope (parsed))
        {
            // The flag starts as false, so it has to be set for the envelope to count as accepted.
            // An accepted envelope may be empty, but a refused one must not hand back partial
            // data.
            bool ok = false;
            const auto decoded = BinarySerializationHelpers::decodeBinaryEnvelope (parsed, ok);
            require (ok || decoded.isEmpty(), "a refused binary envelope gives no block");
        }

        // This rewrites the parsed value in place, so it has to come after the envelope check,
        // which needs the value as it was read.
        LumoraSerialization::decodeNestedEncodedValuesInPlace (parsed);
    }

    return 0;
}

int runCrashMarker (const std::uint8_t* data, std::size_t size)
{
    const auto info = CrashHandler::parseCrashMarkerText (toText (data, size));
    // There is no accepted or refused result to test, so the description and the frame lookup run
    // on whatever the parser made of the text.
    juce::ignoreUnused (info.getDescription(), OSCrashLogCollector::symbolicateFrames (info));
    return 0;
}

int runCrashReport (const std::uint8_t* data, std::size_t size)
{
    juce::ignoreUnused (OSCrashLogCollector::parseIpsSummary (toText (data, size)));
    return 0;
}

int runScrubber (const std::uint8_t* data, std::size_t size)
{
    // The identity is the same for each input, so an input reaches the matching code only with
    // these exact strings or near variants of them.
    static const BugReportSubmitter::ScrubIdentity identity { "/Users/fuzz.user", "Fuzz User" };

    const auto scrubbed = BugReportSubmitter::scrubLogContent (toText (data, size), identity);
    // The output is searched as a whole, so a removal that joins its two sides into a new match
    // fails too: cutting the middle out of "Fuzz Fuzz UserUser" would leave "Fuzz User". The
    // search is case-sensitive, so other spellings are not covered.
    require (! scrubbed.contains (identity.homePath), "a scrubbed text does not hold the home path");
    require (! scrubbed.contains (identity.fullName), "a scrubbed text does not hold the user's name");
    return 0;
}

int runCommandLine (const std::uint8_t* data, std::size_t size)
{
    juce::StringArray args;
    // Each line is one argument, so an argument may contain spaces and no shell quoting applies.
    args.addLines (toText (data, size));

    const bool batch = LumoraUtils::CommandLineParser::argsSelectBatchProcess (args);
    LumoraUtils::CommandLineParser parser;
    const auto parsed = parser.parse (args);

    // Validation follows only a successful parse, and its verdict is ignored because refusing is
    // allowed. A failed parse must carry a message.
    if (parsed.success)
        parser.validate();
    else
        require (parsed.errorMessage.isNotEmpty(), "a refused command line says why");

    juce::ignoreUnused (batch);
    return 0;
}

int runNamingTemplate (const std::uint8_t* data, std::size_t size)
{
    const auto text = toText (data, size);
    // The first line is the template and all that follows is the token value: "a\nb\nc" gives "a"
    // and "b\nc". With no line break the whole text is the template and the value is empty.
    const auto templateText = text.upToFirstOccurrenceOf ("\n", false, false);
    const auto tokenValue = text.fromFirstOccurrenceOf ("\n", false, false);

    // No stored settings are touched: the value arrives as a context token,
    // which wins over every other kind and is cleaned like them.
    FileNamingUtility naming (&lumora::DefaultSettingsStore::shared(), &TokenRegistry::shared());

    using Usage = FileNamingUtility::TokenUsage;
    // The verdict is not used: tokens are replaced even in a template that fails the syntax check,
    // so the replacement code meets malformed templates too.
    FileNamingUtility::validateTemplateSyntax (templateText, Usage::Filename);

    const juce::File source ("/nonexistent/fuzz/source take.wav");
    FileNamingContext context (source, "Output");
    context.contextTokens["project"] = tokenValue;
    const auto resolved = naming.replaceTokens (templateText, source, "Output", &context, Usage::Filename);
    const auto cleaned = LumoraUtils::sanitizeResolvedFilenameTemplate (resolved, false);

    // A rejected name promises nothing, so only accepted ones are checked.
    if (! cleaned.rejected)
    {
        require (! cleaned.filename.startsWithChar ('/'), "a cleaned output name is never absolute");

        // Whole segments are compared, so "a/../b" fails while "take..1" passes.
        for (const auto& segment : juce::StringArray::fromTokens (cleaned.filename, "/", {}))
            require (segment != "." && segment != "..", "a cleaned output name never climbs out of its folder");
    }

    return 0;
}

int runSourceMetadata (const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return 0;

    // The false argument makes the stream read the caller's bytes without copying them, so they
    // must outlive the reader, which ends with this function.
    auto reader = LumoraFormatManager::createReaderFor (std::make_unique<juce::MemoryInputStream> (data, size, false));
    if (reader == nullptr)
        return 0;

    // This is a copy, trimmed against the input's size before any writer sees it. The order
    // matters, because the writers build their header chunks from these values.
    auto metadata = reader->metadataValues;
    MetadataPreservationUtility::dropImplausibleCountedMetadata (metadata, static_cast<juce::int64> (size));

    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    for (juce::AudioFormat* format : std::initializer_list<juce::AudioFormat*> { &wav, &aiff })
    {
        // The writer owns the stream and writes its header chunks when it ends.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (new juce::MemoryOutputStream(), 44100.0, 1, 16, metadata, 0));
        // Rate, channels and bit depth are fixed, so the metadata is the only thing that varies
        // between inputs. No samples are written; the headers are what is exercised.
        require (writer != nullptr, "a mono 16-bit writer is made with any checked metadata");
    }
    return 0;
}

//==============================================================================
std::span<const Target> targets() noexcept
{
    // The table is static, so the returned span stays valid for the whole run. Its size is written
    // out: raise it with each new target, as a size above the number of entries would leave blank
    // ones at the end.
    static constexpr std::array<Target, 12> all { {
        { "json", runJson },
        { "xml", runXml },
        { "graph_json", runGraphJson },
        { "graph_xml", runGraphXml },
        { "preset_state", runPresetState },
        { "storage_strings", runStorageStrings },
        { "crash_marker", runCrashMarker },
        { "crash_report", runCrashReport },
        { "scrubber", runScrubber },
        { "command_line", runCommandLine },
        { "naming_template", runNamingTemplate },
        { "source_metadata", runSourceMetadata },
    } };

    return all;
}

// The match is exact and case-sensitive, and an unknown name gives a null pointer. The result
// points into the static table, so callers must not free it.
const Target* findTarget (std::string_view name) noexcept
{
    for (const auto& target : targets())
        if (name == target.name)
            return &target;

    return nullptr;
}

// False means only that the file could not be read. A broken promise never comes back as a result,
// since require ends the process.
bool runFile (const Target& target, const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return false;

    // An empty file is run as well; it arrives with size 0, which the targets accept.
    target.run (static_cast<const std::uint8_t*> (bytes.getData()), bytes.getSize());
    return true;
}

// Sets the variable just for the time the graph is being constructed, then puts the environment
// back. The environment belongs to the whole process, so no other thread should be using it
// meanwhile.
std::unique_ptr<LumoraNodeGraph> makeHeadlessGraph (lumora::LumoraCoreContext* context)
{
    constexpr const char* variable = "LUMORA_HEADLESS";
    const char* const before = std::getenv (variable);
    // The old value is copied because setenv may invalidate the pointer from getenv. Afterwards
    // that pointer is only tested for null, which tells a variable that was unset from one that
    // was set but empty.
    const std::string previous = before != nullptr ? before : "";

    ::setenv (variable, "1", 1);
    auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), context);

    if (before != nullptr)
        ::setenv (variable, previous.c_str(), 1);
    else
        ::unsetenv (variable);

    return graph;
}

juce::File sourceFolder()
{
    // The path is compiled in, so a binary moved elsewhere still looks in the folder named at
    // build time.
    return juce::File (LUMORA_FUZZ_SOURCE_DIR);
}

void silenceLogging()
{
    // Never destroyed: destructors that run at exit may still log.
    static auto* const logger = new SilentLogger();
    // JUCE keeps only the pointer and does not take ownership. The setting covers the whole
    // process, and calling this again installs the same logger.
    juce::Logger::setCurrentLogger (logger);
}
} // namespace lumora::fuzz
