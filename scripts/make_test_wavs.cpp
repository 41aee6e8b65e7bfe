// Writes short PCM WAV test files without any audio tool: a few seconds of
// tones and noise per file, so that the example run and the batch benchmark
// need nothing beyond a C++ compiler.
//
//   make_test_wavs <folder> <count> <seconds> [rate=48000] [channels=2] [bits=24]
//
// Files are named take01.wav, take02.wav, ...; each has its own pitch.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Sample data is synthesised from sines and noise and streamed to disk behind a 44-byte header,
// one file per pass of the loop in main. The two put helpers append integers low byte first, as
// WAV needs, whatever the host's byte order. writeWav relies on main for the ranges of rate,
// channels and bits. The first file that fails ends the run, and those already finished stay on
// disk.
void put16 (std::vector<unsigned char>& out, std::uint32_t v)
{
    out.push_back ((unsigned char) (v & 0xff));
    out.push_back ((unsigned char) ((v >> 8) & 0xff));
}

void put32 (std::vector<unsigned char>& out, std::uint32_t v)
{
    put16 (out, v & 0xffff);
    put16 (out, v >> 16);
}

bool writeWav (const std::string& path, int index, double seconds, int rate, int channels, int bits)
{
    const auto frames = (std::uint64_t) std::llround (seconds * rate);
    const int bytesPerSample = bits / 8;
    const auto dataBytes = frames * (std::uint64_t) channels * (std::uint64_t) bytesPerSample;
    // The RIFF size field has 32 bits and counts the data plus 36 header bytes. Testing before
    // fopen means an oversized request leaves no file behind.
    if (dataBytes > 0xffffffffull - 36)
        return false;

    std::FILE* file = std::fopen (path.c_str(), "wb");
    if (file == nullptr)
        return false;

    std::vector<unsigned char> header;
    header.insert (header.end(), { 'R', 'I', 'F', 'F' });
    put32 (header, (std::uint32_t) (36 + dataBytes));
    header.insert (header.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put32 (header, 16);
    put16 (header, 1); // PCM
    put16 (header, (std::uint32_t) channels);
    put32 (header, (std::uint32_t) rate);
    put32 (header, (std::uint32_t) (rate * channels * bytesPerSample));
    put16 (header, (std::uint32_t) (channels * bytesPerSample));
    put16 (header, (std::uint32_t) bits);
    header.insert (header.end(), { 'd', 'a', 't', 'a' });
    put32 (header, (std::uint32_t) dataBytes);
    bool ok = std::fwrite (header.data(), 1, header.size(), file) == header.size();

    const double pi = 3.14159265358979323846;
    // Pitches cycle every twelve files: index 1 gives 137.5 Hz, 11 gives 412.5 Hz, 12 drops to 110
    // Hz and 13 repeats 1.
    const double base = 110.0 * (1.0 + (index % 12) / 4.0);
    // 32767 for 16 bits, 8388607 for 24. The parts below peak at about 0.41 in sum, so samples
    // can't overflow.
    const double fullScale = (double) ((1u << (bits - 1)) - 1);
    // Seeding from the index makes the noise differ between files yet repeat on every run.
    std::uint32_t noise = 0x12345678u + (std::uint32_t) index;
    std::vector<unsigned char> block;
    block.reserve (4096 * (size_t) channels * (size_t) bytesPerSample);

    for (std::uint64_t i = 0; i < frames && ok; ++i)
    {
        const double t = (double) i / rate;
        const double envelope = 0.5 + 0.5 * std::sin (2.0 * pi * 0.5 * t);
        for (int ch = 0; ch < channels; ++ch)
        {
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits scale to 0..1, then to about -0.01..0.01.
            const double hiss = ((double) (noise >> 8) / 16777216.0 - 0.5) * 0.02;
            const double tone = 0.3 * envelope * std::sin (2.0 * pi * base * (1.0 + 0.5 * ch) * t)
                              + 0.1 * std::sin (2.0 * pi * base * 3.0 * t);
            const auto value = (std::int32_t) std::lround ((tone + hiss) * fullScale);
            // The unsigned cast keeps two's complement, so -2 in 24 bits is stored as FE FF FF.
            for (int b = 0; b < bytesPerSample; ++b)
                block.push_back ((unsigned char) (((std::uint32_t) value >> (8 * b)) & 0xff));
        }
        // Flushes every 4096 frames and after the last one, which may leave a shorter block.
        if (block.size() >= 4096 * (size_t) channels * (size_t) bytesPerSample || i + 1 == frames)
        {
            ok = std::fwrite (block.data(), 1, block.size(), file) == block.size();
            block.clear();
        }
    }
    // fclose comes first so that the file is closed even after a failed write; it also reports
    // errors from flushing buffered data.
    return std::fclose (file) == 0 && ok;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf (stderr, "usage: %s <folder> <count> <seconds> [rate] [channels] [bits]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int count = std::atoi (argv[2]);
    const double seconds = std::atof (argv[3]);
    const int rate = argc > 4 ? std::atoi (argv[4]) : 48000;
    const int channels = argc > 5 ? std::atoi (argv[5]) : 2;
    const int bits = argc > 6 ? std::atoi (argv[6]) : 24;
    // Text that isn't a number parses as 0 and is rejected here too.
    if (count < 1 || seconds <= 0.0 || rate < 8000 || channels < 1 || channels > 8 || (bits != 16 && bits != 24))
    {
        std::fprintf (stderr, "make_test_wavs: bad arguments\n");
        return 2;
    }
    for (int i = 1; i <= count; ++i)
    {
        char name[32];
        std::snprintf (name, sizeof (name), "take%02d.wav", i);
        const auto path = folder + "/" + name;
        if (! writeWav (path, i, seconds, rate, channels, bits))
        {
            std::fprintf (stderr, "make_test_wavs: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
