/*
 * Builds what the batch tests run on: preset documents as JSON text, small WAV sources in a
 * temporary folder, and a processor over a headless engine. A test makes a BatchFixture, writes
 * its preset and sources through it, then calls the processor directly. The JSON helpers nest,
 * with presetJson making the graph and presetDocument wrapping it in the root. CapturedStream
 * swaps a stream's buffer for its own, so printed text can be checked.
 */
#pragma once

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"
#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"

#include <iostream>
#include <sstream>

/** The processor's settings that a run takes from its options, set directly. */
struct HeadlessBatchProcessorTestAccess
{
    static void setThreadCount (HeadlessBatchProcessor& processor, int threads) { processor.threadCount = threads; }
    static void setVerbose (HeadlessBatchProcessor& processor, bool verbose) { processor.verbose = verbose; }
};

namespace lumora::test
{
/** Captures what is written to one standard stream while it lives. */
class CapturedStream
{
public:
    // Installing the new buffer returns the old one, which is kept for the destructor. The member
    // order matters: buffer must be constructed before previous, whose initialiser already uses
    // it.
    explicit CapturedStream (std::ostream& streamToCapture) : stream (streamToCapture), previous (stream.rdbuf (buffer.rdbuf())) {}
    // Runs before buffer is destroyed, so the stream never points at a dead buffer. Two captures
    // of one stream must end in reverse order.
    ~CapturedStream() { stream.rdbuf (previous); }
    juce::String text() const { return buffer.str(); }

private:
    std::ostream& stream;
    std::ostringstream buffer;
    std::streambuf* previous;
};

/** One node of a preset graph. */
struct PresetNode
{
    int id;
    juce::String type;
    juce::String name;
};

/** The root of a preset document that passes the preset reader's schema check:
    the root type, format version, schema hash and metadata around `graphJson`. */
inline juce::String presetDocument (const juce::String& graphJson, const juce::String& formatVersion = "4.0",
                                    const juce::String& schemaHash = "LUMORA_PRESET_SCHEMA_V4_2025")
{
    // The version and hash are quoted and escaped here, while graphJson goes in as it is and must
    // already be valid JSON.
    return "{\"$$type$$\":\"LUMORA_PRESET_V4\",\"formatVersion\":" + juce::JSON::toString (formatVersion)
         + ",\"schemaHash\":" + juce::JSON::toString (schemaHash)
         + ",\"metadata\":{\"$$type$$\":\"metadata\",\"name\":\"Test preset\"},\"graph\":" + graphJson + "}";
}

/** A preset document: the nodes given, each connected from node 1. */
inline juce::String presetJson (const std::vector<PresetNode>& nodes, const juce::String& extraGraphProperties = {})
{
    juce::StringArray nodeTexts, connectionTexts;
    for (const auto& n : nodes)
    {
        nodeTexts.add ("{\"$$type$$\":\"node\",\"id\":" + juce::String (n.id) + ",\"type\":" + juce::JSON::toString (n.type)
                       + ",\"name\":" + juce::JSON::toString (n.name) + "}");
        // Node 1 is the source of each connection, so it gets none to itself. Nodes 1, 2 and 3
        // give the connections 1 to 2 and 1 to 3.
        if (n.id != 1)
            connectionTexts.add ("{\"$$type$$\":\"connection\",\"sourceNodeId\":1,\"sourceChannel\":0,\"destNodeId\":"
                                 + juce::String (n.id) + ",\"destChannel\":0}");
    }
    // extraGraphProperties lands right after the connections object, so it must be empty or begin
    // with a comma, as in ",\"activeOutputNode\":9".
    return presetDocument ("{\"$$type$$\":\"graph\",\"nodes\":{\"$$type$$\":\"nodes\",\"node\":[" + nodeTexts.joinIntoString (",")
                           + "]},\"connections\":{\"$$type$$\":\"connections\",\"connection\":["
                           + connectionTexts.joinIntoString (",") + "]}" + extraGraphProperties + ",\"graphVersion\":\"2.0\"}");
}

/** A temporary folder, a headless engine and a processor over it. */
struct BatchFixture
{
    // Members initialise in declaration order: the folder exists before the engine takes its
    // settings path, and the environment variable is set before the engine is made.
    BatchFixture()
        : headless ("LUMORA_HEADLESS", "1"), engine (makeHeadlessEngine (temp.child ("settings")))
    {
        engine->getTemporaryFileManager().ensureTempDirectoryExists();
        processor = std::make_unique<HeadlessBatchProcessor> (*engine);
    }

    juce::File writePreset (const juce::String& name, const juce::String& json) const
    {
        // A second call with the same name replaces the earlier text, so a loop can reuse one
        // file.
        const auto file = temp.child (name);
        file.replaceWithText (json);
        return file;
    }

    juce::Array<juce::File> writeWavs (const juce::String& folderName, int count) const
    {
        const auto folder = temp.child (folderName);
        folder.createDirectory();
        juce::Array<juce::File> files;
        for (int i = 0; i < count; ++i)
        {
            const auto file = folder.getChildFile ("take" + juce::String (i + 1) + ".wav");
            writeTestWav (file, 48000.0, 2, 480);
            files.add (file);
        }
        return files;
    }

    LumoraNodes::LumoraOutputNode* outputNode (NodeID id) const
    {
        // Gives null when the node is of another type or the lookup finds none. The processor must
        // already hold a graph.
        return dynamic_cast<LumoraNodes::LumoraOutputNode*> (processor->getNodeGraph()->getNode (id));
    }

    TempFolder temp;
    ScopedEnv headless;
    std::unique_ptr<lumora::engine::Engine> engine;
    // Declared last so that it is destroyed first, while the engine it refers to is still alive.
    std::unique_ptr<HeadlessBatchProcessor> processor;
};
} // namespace lumora::test
