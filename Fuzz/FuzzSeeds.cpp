/*
 * Builds small sample inputs in memory and writes them as text files, one folder per fuzz target.
 * Each add function appends texts to one shared map, whose keys are the target names and become
 * the folder names. Graph, storage and marker texts come from the program's own savers, so they
 * follow the current format, while the other texts are written out by hand. One text may serve
 * several targets, as a saved graph is also plain JSON or XML. The writer runs after all add
 * functions and touches the disk only then.
 */
#include "Fuzz/FuzzSeeds.h"

#include "Fuzz/FuzzEntryPoints.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/ValueTreeStorage.h"
#include "lumora_core/utils/ValueTreeXml.h"

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace lumora::fuzz
{
namespace
{
using Seeds = std::map<juce::String, std::vector<juce::String>>;

/** The XML text of a plug-in description, as carried by a "Plugin:" node type. */
juce::String pluginDescriptionXml()
{
    juce::PluginDescription description;
    description.name = "Seed Plugin";
    description.descriptiveName = "Seed Plugin";
    description.pluginFormatName = "VST3";
    description.manufacturerName = "Seed Audio";
    description.fileOrIdentifier = "/Library/Audio/Plug-Ins/VST3/Seed.vst3";
    description.uniqueId = 1234;
    description.deprecatedUid = 1234;
    description.numInputChannels = 2;
    description.numOutputChannels = 2;
    // One line without an XML header, because the text is embedded in a node's type string.
    return description.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

// Saves one small connected graph in every form the graph loaders read, then adds a variant with
// hand-made nodes. The order matters: nodes must exist before they are connected, since the
// connections use the ids that addNode returned.
void addGraphSeeds (Seeds& seeds)
{
    const auto made = makeHeadlessGraph (nullptr);
    auto& graph = *made;

    const auto input = graph.addNode ("Input", "Input", { 100.0, 200.0 });
    const auto output = graph.addNode ("Output", "Output", { 900.0, 200.0 });
    const auto gain = graph.addNode ("Gain", "Gain", { 300.0, 200.0 });
    const auto mixer = graph.addNode ("ChannelMixer", "Mixer", { 500.0, 250.0 });
    const auto delay = graph.addNode ("Delay", "Delay", { 700.0, 150.0 });
    graph.setActiveOutputNode (output);
    graph.connectNodes (input, 0, gain, 0);
    graph.connectNodes (input, 1, gain, 1);
    graph.connectNodes (gain, 0, mixer, 0);
    graph.connectNodes (mixer, 0, delay, 0);
    graph.connectNodes (delay, 0, output, 0);
    graph.connectNodes (delay, 1, output, 1);

    const auto json = juce::JSON::toString (graph.saveGraphToJSON());
    // The second argument puts everything on one line, so the same graph is seeded both indented
    // and compact.
    const auto compactJson = juce::JSON::toString (graph.saveGraphToJSON(), true);
    const auto xml = LumoraSerialization::valueTreeToXml (graph.saveGraphState (LumoraNodeGraph::SerializationFormat::XML))->toString();
    const auto preset = juce::JSON::toString (graph.saveCompletePresetState());

    seeds["graph_json"].push_back (json);
    seeds["graph_json"].push_back (compactJson);
    seeds["graph_xml"].push_back (xml);
    seeds["preset_state"].push_back (preset);
    seeds["json"].push_back (compactJson);
    seeds["json"].push_back (preset);
    seeds["xml"].push_back (xml);

    // A node whose type carries a plug-in description, and annotations.
    const auto plugin = pluginDescriptionXml();
    auto withPlugin = graph.saveGraphToJSON();
    // The var returned here shares its array with withPlugin, so nodes added through the pointer
    // appear in withPlugin, which also keeps the array alive. Without a "nodes" array the
    // additions are skipped and the graph is seeded as saved.
    if (auto* nodes = withPlugin.getProperty ("nodes", {}).getArray())
    {
        // The raw pointer is owned by nobody until the juce::var below takes it; from then on
        // reference counting frees it.
        auto* pluginNode = new juce::DynamicObject();
        pluginNode->setProperty ("$$type$$", "LumoraNode");
        pluginNode->setProperty ("id", 300);
        pluginNode->setProperty ("type", "Plugin:" + plugin);
        pluginNode->setProperty ("name", "Seed Plugin");
        pluginNode->setProperty ("x", 400.0);
        pluginNode->setProperty ("y", 400.0);
        nodes->add (juce::var (pluginNode));

        auto* note = new juce::DynamicObject();
        note->setProperty ("$$type$$", "LumoraNode");
        note->setProperty ("id", 10000);
        note->setProperty ("type", "StickyNote");
        note->setProperty ("name", "Note");
        note->setProperty ("isVisualNode", true);
        note->setProperty ("zOrder", 200);
        note->setProperty ("x", 50.5);
        note->setProperty ("y", -20.25);
        nodes->add (juce::var (note));
    }
    // Written out only after both nodes are in, because the text is a snapshot of the tree.
    seeds["graph_json"].push_back (juce::JSON::toString (withPlugin, true));
    seeds["xml"].push_back (plugin);
}

void addStorageSeeds (Seeds& seeds)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("name", "value");
    object->setProperty ("list", juce::Array<juce::var> { 1, 2.5, "three", true });
    // Takes ownership of the object; the calls below share it through this var.
    const juce::var objectValue (object);

    // Eight bytes that are not text: a leading zero, and -128 and -1, which are stored as 0x80 and
    // 0xFF. The hand-written envelope below states this size as 8, so the two must change
    // together.
    const char bytes[] = { 0, 1, 2, 3, 127, -128, -1, 42 };
    const juce::MemoryBlock block (bytes, sizeof (bytes));

    auto& storage = seeds["storage_strings"];
    storage.push_back (LumoraSerialization::sanitizeVarForXml (juce::Array<juce::var> { 1, "a", objectValue }).toString());
    storage.push_back (LumoraSerialization::sanitizeVarForXml (objectValue).toString());
    storage.push_back (LumoraSerialization::sanitizeVarForXml (juce::var (block)).toString());
    // JUCE's own encoding puts the byte count and a dot first, so this text starts with "8.".
    storage.push_back (block.toBase64Encoding());
    storage.push_back (LumoraNodes::LumoraNode::serializeCustomDataForStorage (objectValue).toString());
    storage.push_back (juce::JSON::toString (BinarySerializationHelpers::createBinaryEnvelope (block), true));
    // Joined by hand, without JSON escaping, to place a stored block string and a nested envelope
    // side by side in one object.
    storage.push_back (R"({"state":")" + LumoraSerialization::sanitizeVarForXml (juce::var (block)).toString()
                       + R"(","nested":{"__type":"binary","encoding":"base64","size":8,"data":")"
                       + block.toBase64Encoding() + R"("}})");

    seeds["json"].push_back (juce::JSON::toString (BinarySerializationHelpers::createBinaryEnvelope (block)));
}

void addCrashSeeds (Seeds& seeds)
{
    // Names and values are matched by index, and numRegisters must equal their common length. The
    // values include both 64-bit extremes, all ones and zero.
    const char* const names[] = { "rax", "rbx", "rip", "rsp" };
    const std::uint64_t values[] = { 0xFFFFFFFFFFFFFFFFull, 0, 0x55D0DEADBEEFull, 0x7FFC00001000ull };
    // The first frame equals the program counter. With the module base set below, it lies at
    // offset 0xEADBEEF and the second frame at 0x1234.
    const std::uint64_t frames[] = { 0x55D0DEADBEEFull, 0x55D0D0001234ull, 0x7F0000000010ull };

    CrashHandler::MarkerFields fields;
    fields.signal = SIGSEGV;
    fields.pid = 4321;
    fields.time = 1709900100;
    fields.version = "1.3.2";
    fields.architecture = "x86_64";
    fields.hasSignalInfo = true;
    fields.signalCode = 1;
    fields.faultAddress = 0x10;
    fields.hasMachineContext = true;
    fields.programCounter = 0x55D0DEADBEEFull;
    fields.registerNames = names;
    fields.registerValues = values;
    fields.numRegisters = 4;
    fields.threadId = 0xBEEF;
    fields.threadName = "Render Worker";
    fields.startTime = 1709900000;
    fields.hasModuleInfo = true;
    fields.moduleName = "Lumora";
    fields.moduleBase = 0x55D0D0000000ull;
    fields.frames = frames;
    fields.numFrames = 3;

    char buffer[CrashHandler::markerCapacity];
    // The formatter returns the length, which bounds the string, so the buffer needs no
    // terminator. The text is copied, so the buffer can be used again below.
    seeds["crash_marker"].push_back (juce::String (buffer, CrashHandler::formatMarker (fields, buffer)));

    // Only the basic fields are set, which gives the reader a marker without registers, frames or
    // module.
    CrashHandler::MarkerFields bare;
    bare.signal = SIGABRT;
    bare.pid = 77;
    bare.time = 1709900000;
    bare.version = "1.3.2";
    bare.architecture = "arm64";
    seeds["crash_marker"].push_back (juce::String (buffer, CrashHandler::formatMarker (bare, buffer)));

    auto& reports = seeds["crash_report"];
    // The triggered thread comes second here and first in the next report, so both positions are
    // covered.
    reports.push_back (R"({"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},)"
                       R"("threads":[{"frames":[{"symbol":"idle"}]},{"triggered":true,"frames":[{"symbol":"crashHere","imageOffset":4}]}]})");
    reports.push_back (R"({"app_name":"Lumora","exception":{"type":"EXC_CRASH","signal":"SIGABRT","codes":"0x0"},)"
                       R"("threads":[{"triggered":true,"id":1,"frames":[{"imageIndex":0,"imageOffset":1234,"symbol":"abort","symbolLocation":8}]}],)"
                       R"("usedImages":[{"name":"Lumora","arch":"arm64"}]})");
}

void addScrubberSeeds (Seeds& seeds)
{
    auto& texts = seeds["scrubber"];
    texts.push_back ("Loaded /Users/fuzz.user/Music/Presets/Warm.lumorafx for Fuzz User\n"
                     "Output \\\\server\\share\\renders\\take1.wav\n"
                     "Scratch C:\\Users\\someone\\AppData\\Local\\Temp\\x.tmp\n"
                     "Volume /Volumes/Audio Disk/Session/mix.wav\n");
    texts.push_back ("Authorization: Bearer abc.DEF-123~xyz\n"
                     "GET https://example.invalid/api?api_key=12345&token=abcdef&sig=ff00\n"
                     "{\"password\": \"hunter2\", \"client_secret\": 'xyz', \"refresh_token\":\"r1\"}\n"
                     "proxy-authorization: Basic dXNlcjpwYXNz\n");
}

void addCommandLineSeeds (Seeds& seeds)
{
    auto& lines = seeds["command_line"];
    lines.push_back ("--batch-process\n--input\n/music/in\n--output\n/music/out\n--preset\n/presets/Warm.lumorafx\n"
                     "--format\nflac\n--bit-depth\n24\n--max-threads\n4\n--override\nOutput.sampleRate=48000\n");
    lines.push_back ("--batch-process\n--input\n/music/take.wav\n--output\n/tmp/out\n--preset\nmix.lumorafx\n--dry-run\n");
    lines.push_back ("--help\n");
}

void addNamingSeeds (Seeds& seeds)
{
    // The first line is the template and the second the user's token value, here also a path with
    // ".." segments and shell-like text.
    auto& templates = seeds["naming_template"];
    templates.push_back ("${filename}_$project_$sample_rate{6}_$counter{3}\nMy Project");
    templates.push_back ("$date/$output_node/$filename_processed\n../../etc");
    templates.push_back ("$$${filename}$counter{15}$FILENAME\n$(whoami)");
}

void addSourceMetadataSeeds (Seeds& seeds)
{
    // Seeds are texts: a header that no format accepts. The regression inputs
    // hold real WAV and AIFF headers.
    seeds["source_metadata"].push_back ("RIFF....WAVEfmt cue LIST");
}
} // namespace

// Stops at the first failure and returns -1, leaving the files already written in place. A full
// run returns 30, the number of texts added above.
int writeSeeds (const juce::File& root)
{
    Seeds seeds;
    addGraphSeeds (seeds);
    addStorageSeeds (seeds);
    addCrashSeeds (seeds);
    addScrubberSeeds (seeds);
    addCommandLineSeeds (seeds);
    addNamingSeeds (seeds);
    addSourceMetadataSeeds (seeds);

    int written = 0;
    for (const auto& [target, texts] : seeds)
    {
        const auto folder = root.getChildFile (target);
        if (! folder.createDirectory())
            return -1;

        for (size_t i = 0; i < texts.size(); ++i)
        {
            // Numbers start at 1 with at least two digits: index 0 gives seed-01 and index 9 gives
            // seed-10. A rerun overwrites the same names but does not delete other files in the
            // folder.
            const auto file = folder.getChildFile ("seed-" + juce::String ((int) i + 1).paddedLeft ('0', 2));
            // Plain UTF-8 without a byte-order mark; the null line ending keeps each "\n" as it
            // is, where the default would rewrite it.
            if (! file.replaceWithText (texts[i], false, false, nullptr))
                return -1;
            ++written;
        }
    }

    return written;
}
} // namespace lumora::fuzz
