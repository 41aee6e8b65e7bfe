/*
 * Encodes MP3 by staging the caller's samples as a WAV file in a private folder and running an
 * external encoder on it once writing is over. createWriterFor checks the format, turns the
 * quality index and metadata into command-line options and hands them to a Writer. The Writer's
 * write() only appends to the stage. The first flush(), or else the destructor, closes the stage,
 * runs the encoder and copies its MP3 into the output stream, so that stream gets no audio before
 * then.
 */
#include "lumora_core/utils/LumoraMp3AudioFormat.h"

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lumora
{
namespace
{
constexpr const char* kFormatName = "MP3 file";
constexpr const char* kStagingFolderName = "LumoraMp3Encode";

/** Runs the program at `args[0]` with the arguments that follow, no shell and
    no PATH search, stdin, stdout and stderr on /dev/null. True only when it
    exits normally with status 0. */
bool runToCompletion (const juce::StringArray& args)
{
    if (args.isEmpty())
        return false;

    // The strings own the characters that argv points into, so this vector must stay alive and
    // unchanged until the spawn has returned.
    std::vector<std::string> storage;
    storage.reserve ((size_t) args.size());
    for (const auto& arg : args)
        storage.push_back (arg.toStdString());

    std::vector<char*> argv;
    argv.reserve (storage.size() + 1);
    for (auto& arg : storage)
        argv.push_back (arg.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init (&actions) != 0)
        return false;

    bool prepared = posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
                 && posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
                 && posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;

    pid_t pid = -1;
    if (prepared)
        prepared = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;

    // Reached whether or not the spawn worked, so the failure return has to come after it.
    posix_spawn_file_actions_destroy (&actions);

    if (! prepared)
        return false;

    int status = 0;
    // A signal can interrupt the wait with EINTR, which is retried. After any other error the exit
    // status is unknown, and that counts as failure.
    for (;;)
    {
        const auto waited = waitpid (pid, &status, 0);
        if (waited == pid)
            break;
        if (waited < 0 && errno != EINTR)
            return false;
    }

    // A process killed by a signal has no exit code, so WIFEXITED is asked before the code is
    // read.
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

// The position of each entry equals its level, and createWriterFor parses the digit after "quality
// ", so the wording is part of the logic.
juce::StringArray vbrOptions()
{
    return { "VBR quality 0 (best)", "VBR quality 1", "VBR quality 2", "VBR quality 3",
             "VBR quality 4 (normal)", "VBR quality 5", "VBR quality 6", "VBR quality 7",
             "VBR quality 8", "VBR quality 9 (smallest)" };
}

constexpr int kCbrRates[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
} // namespace

//==============================================================================
class LumoraMp3AudioFormat::Writer : public juce::AudioFormatWriter
{
public:
    // The base class owns the destination and deletes it on destruction. Every early return here
    // leaves pcmWriter null, which isReady() reports.
    Writer (juce::OutputStream* destination, const juce::File& encoderFile, juce::StringArray encoderOptions,
            double rate, unsigned int channels, int bits)
        : juce::AudioFormatWriter (destination, kFormatName, rate, channels, (unsigned int) bits),
          encoder (encoderFile),
          options (std::move (encoderOptions))
    {
        folder = getStagingFolder();
        if (! folder.isDirectory())
            return;

        pcmFile = std::make_unique<juce::TemporaryFile> (folder.getChildFile ("stage.wav"));
        // A stream that records its first failed write, flush or close: a stage
        // short of its last bytes would be encoded into a shorter MP3.
        auto stream = detail::StagingOutputStream::create (pcmFile->getFile());
        if (stream == nullptr)
            return;
        // The status is shared because it is read after the stream itself has been destroyed.
        pcmStatus = stream->getStatus();

        juce::WavAudioFormat wav;
        // The WAV writer takes over the stream only when it is created. Until then the unique_ptr
        // keeps it, so a failure deletes it once.
        pcmWriter.reset (wav.createWriterFor (stream.get(), rate, channels, bits, {}, 0));
        if (pcmWriter != nullptr)
            stream.release();
    }

    ~Writer() override
    {
        // The output is still alive here, since the base destructor runs later. The result is
        // dropped, so a caller that needs it must call flush() first.
        finish();
    }

    bool isReady() const noexcept { return pcmWriter != nullptr; }

    /** Gives the output stream back to the caller (a writer that is not ready). */
    void releaseStream() noexcept { output = nullptr; }

    bool write (const int** samples, int numSamples) override
    {
        if (finished || pcmWriter == nullptr)
            return false;

        if (! pcmWriter->write (samples, numSamples))
        {
            // One failed write bars the encoding for good, even if later writes succeed.
            pcmFailed = true;
            passStageFailureToOutput();
            return false;
        }
        return true;
    }

    /** Runs the encoder and copies its MP3 into the output; writes after this fail. */
    bool flush() override
    {
        return finish();
    }

private:
    // Does its work once: later calls, including the destructor's after a flush(), return the
    // stored result without encoding again.
    bool finish()
    {
        if (finished)
            return succeeded;
        finished = true;
        succeeded = encodeIntoOutput();
        // encodeIntoOutput() can return with the stage still open, so the writer is closed before
        // its file is deleted.
        pcmWriter.reset();
        pcmFile.reset();
        return succeeded;
    }

    bool encodeIntoOutput()
    {
        if (pcmWriter == nullptr || pcmFailed)
            return false;

        // Closing the PCM writer completes its header.
        pcmWriter.reset();
        // The status is read after the close, because the last buffered bytes or the header update
        // can still fail there.
        if (pcmStatus == nullptr || pcmStatus->failed())
        {
            passStageFailureToOutput();
            return false;
        }

        // Creating a writer does not check the encoder, so an unsuitable one is refused only here,
        // after the samples were staged.
        if (! isTrustedEncoderFile (encoder))
            return false;

        // TemporaryFile picks an unused name beside the given one and deletes the file on each
        // return below.
        juce::TemporaryFile mp3 (folder.getChildFile ("encoded.mp3"));

        // The order is program, options, input, output, for example: lame --quiet --vbr-new -V 4,
        // then the WAV and the MP3 path.
        auto args = options;
        args.insert (0, encoder.getFullPathName());
        args.add (pcmFile->getFile().getFullPathName());
        args.add (mp3.getFile().getFullPathName());

        if (! runToCompletion (args))
            return false;

        // An exit status of 0 is not enough: a missing file also has size 0 and fails here.
        const auto size = mp3.getFile().getSize();
        if (size <= 0)
            return false;

        juce::FileInputStream in (mp3.getFile());
        if (! in.openedOk())
            return false;

        // The -1 copies to the end of the file, and a count other than the file's size means a
        // short copy.
        if (output == nullptr || output->writeFromInputStream (in, -1) != size)
            return false;

        // A file stream buffers its data, so a write error may show only after this flush. For
        // other stream types the byte count decides.
        output->flush();
        if (auto* fileOut = dynamic_cast<juce::FileOutputStream*> (output))
            return fileOut->getStatus().wasOk();
        return true;
    }

    /** The output cannot be whole when its stage is not: a staging output
        stream learns why, so its owner refuses it with the stage's reason. */
    void passStageFailureToOutput() noexcept
    {
        if (auto* staging = dynamic_cast<detail::StagingOutputStream*> (output); staging != nullptr && pcmStatus != nullptr)
            staging->markFailed (pcmStatus->errorNumber);
    }

    juce::File encoder;
    juce::StringArray options;
    juce::File folder;
    std::shared_ptr<const StagingStreamStatus> pcmStatus;
    std::unique_ptr<juce::TemporaryFile> pcmFile;
    std::unique_ptr<juce::AudioFormatWriter> pcmWriter;
    // Set by write() and never cleared.
    bool pcmFailed = false;
    bool finished = false;
    bool succeeded = false;
};

//==============================================================================
LumoraMp3AudioFormat::LumoraMp3AudioFormat (const juce::File& encoderExecutable)
    : juce::AudioFormat (kFormatName, ".mp3"),
      encoder (encoderExecutable)
{
}

LumoraMp3AudioFormat::~LumoraMp3AudioFormat() = default;

bool LumoraMp3AudioFormat::isTrustedEncoderFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return false;

    struct stat info {};
    // stat follows links, so the mode and owner tested are those of the link's target.
    if (::stat (path.toRawUTF8(), &info) != 0)
        return false;

    if (! S_ISREG (info.st_mode))
        return false;
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return false;

    return ::access (path.toRawUTF8(), X_OK) == 0;
}

juce::File LumoraMp3AudioFormat::findEncoderOnPath()
{
    const char* pathVariable = std::getenv ("PATH");
    if (pathVariable == nullptr)
        return {};

    juce::StringArray folders;
    folders.addTokens (juce::String::fromUTF8 (pathVariable), ":", {});

    for (const auto& folder : folders)
    {
        // Empty and relative entries such as "bin" are skipped, as they would depend on the
        // current folder.
        if (! juce::File::isAbsolutePath (folder))
            continue;

        const auto candidate = juce::File (folder).getChildFile ("lame");
        if (candidate.existsAsFile() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    }
    return {};
}

juce::File LumoraMp3AudioFormat::getStagingFolder()
{
    return paths::detail::getPrivateTempFolder (kStagingFolderName);
}

juce::Array<int> LumoraMp3AudioFormat::getPossibleSampleRates() { return { 32000, 44100, 48000 }; }
juce::Array<int> LumoraMp3AudioFormat::getPossibleBitDepths() { return { 16 }; }
bool LumoraMp3AudioFormat::canDoStereo() { return true; }
bool LumoraMp3AudioFormat::canDoMono() { return true; }
bool LumoraMp3AudioFormat::isCompressed() { return true; }
bool LumoraMp3AudioFormat::canHandleFile (const juce::File&) { return false; }

juce::StringArray LumoraMp3AudioFormat::getQualityOptions()
{
    auto options = vbrOptions();
    // These follow the ten VBR entries, so index 10 is "32 Kb/s CBR" and index 23 is "320 Kb/s
    // CBR".
    for (const auto rate : kCbrRates)
        options.add (juce::String (rate) + " Kb/s CBR");
    return options;
}

juce::AudioFormatReader* LumoraMp3AudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails)
{
    if (deleteStreamIfOpeningFails)
        delete stream;
    return nullptr;
}

juce::AudioFormatWriter* LumoraMp3AudioFormat::createWriterFor (juce::OutputStream* streamToWriteTo,
                                                                double sampleRateToUse,
                                                                unsigned int numberOfChannels,
                                                                int bitsPerSample,
                                                                const juce::StringPairArray& metadataValues,
                                                                int qualityOptionIndex)
{
    if (streamToWriteTo == nullptr)
        return nullptr;
    // The second test refuses fractions: 44100.5 is cut to 44100, which is in the list, but
    // differs from the original value.
    if (! getPossibleSampleRates().contains ((int) sampleRateToUse) || (double) (int) sampleRateToUse != sampleRateToUse)
        return nullptr;
    if (! getPossibleBitDepths().contains (bitsPerSample))
        return nullptr;
    if (numberOfChannels != 1 && numberOfChannels != 2)
        return nullptr;

    juce::StringArray options;
    options.add ("--quiet");

    // An index out of range gives an empty string, which ends up as VBR level 4 below.
    const auto quality = getQualityOptions()[qualityOptionIndex];
    if (quality.contains ("CBR"))
    {
        // getIntValue() reads the leading digits, so "128 Kb/s CBR" gives 128.
        options.addArray ({ "--cbr", "-b", juce::String (quality.getIntValue()) });
    }
    else
    {
        // "VBR quality 9 (smallest)" is cut to "9 (smallest)", which reads as 9.
        const int level = quality.isEmpty() ? 4 : quality.fromFirstOccurrenceOf ("quality ", false, false).getIntValue();
        options.addArray ({ "--vbr-new", "-V", juce::String (level) });
    }

    static constexpr std::pair<const char*, const char*> tags[] = {
        { "id3title", "--tt" },   { "id3artist", "--ta" }, { "id3album", "--tl" },       { "id3comment", "--tc" },
        { "id3date", "--ty" },    { "id3genre", "--tg" },  { "id3trackNumber", "--tn" },
    };
    for (const auto& [key, flag] : tags)
    {
        const auto value = metadataValues.getValue (key, {});
        // Each value is an argument of its own, so spaces and quotes in it need no escaping.
        // Absent or empty tags add no flag.
        if (value.isNotEmpty())
            options.addArray ({ flag, value });
    }

    auto writer = std::make_unique<Writer> (streamToWriteTo, encoder, options, sampleRateToUse, numberOfChannels, bitsPerSample);
    if (! writer->isReady())
    {
        // Must come before the writer is destroyed, or the base class would delete a stream that
        // still belongs to the caller.
        writer->releaseStream();
        return nullptr;
    }
    return writer.release();
}
} // namespace lumora
