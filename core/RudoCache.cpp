// The process-wide parts cache: every kit of the bank rendered by bare processors and split into attack,
// body and sub, kept in two files in the user's cache folder so that only the first start after a bank
// change pays for the renders.
//
// "Parts-22-<hash>.bin": for every kit, its six part channels of 24000 little-endian float32 values one
// after the other (576000 bytes a kit, no header).
// "Sustain-22-<hash>.bin": int32 kit count, then for every kit int32 n (2 .. 768000), n left and n right
// float32 values of its full-length render (the split is made when the file is read).
#include "core/Rudo.h"

#include "platform/Folders.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>

std::atomic<int> Rudo::cacheRenders { 0 };

namespace
{
using Sample = KitParts::Sample;

constexpr int renderNote = 36;
constexpr double renderRate = 48000.0;
constexpr int sustainBlock = 4096;
constexpr juce::int64 partsBytesPerKit = 6 * (juce::int64) Sample::frames * 4;
// Largest magnitude a cached value may have: the body part c (x - lp) of an output in [-1, 1] stays
// within 2, and the full-length renders are held to the same bound.
constexpr float largest = 2.001f;
constexpr float silentFrame = 0.00001f;
constexpr int streamBuffer = 16384;

juce::String hex(juce::uint64 hash) { return juce::String::toHexString((juce::int64) hash); }

juce::File partsFile(const juce::File& folder, juce::uint64 hash)
{
    return folder.getChildFile("Parts-22-" + hex(hash) + ".bin");
}

juce::File sustainFile(const juce::File& folder, juce::uint64 hash)
{
    return folder.getChildFile("Sustain-22-" + hex(hash) + ".bin");
}

// Reads count little-endian floats into dest; false when fewer bytes arrive or a magnitude is above the
// bound (a NaN or an infinity fails too).
bool readFloats(juce::InputStream& in, float* dest, int count)
{
    const int bytes = count * (int) sizeof(float);
    if (in.read(dest, bytes) != bytes)
        return false;
#if JUCE_BIG_ENDIAN
    for (int i = 0; i < count; ++i)
        dest[i] = juce::ByteOrder::swap(dest[i]);
#endif
    for (int i = 0; i < count; ++i)
        if (!(std::fabs(dest[i]) <= largest))
            return false;
    return true;
}

bool writeFloats(juce::OutputStream& out, const float* values, int count)
{
#if JUCE_LITTLE_ENDIAN
    return out.write(values, (size_t) count * sizeof(float));
#else
    for (int i = 0; i < count; ++i)
        if (!out.writeFloat(values[i]))
            return false;
    return true;
#endif
}

// Writes a file through a temporary file beside it that replaces it only when every write succeeded and
// the stream reports no error; otherwise the temporary file is deleted and the old file stays.
template <typename Write>
bool writeThrough(const juce::File& target, Write&& write)
{
    juce::TemporaryFile temp(target);
    {
        juce::FileOutputStream out(temp.getFile(), streamBuffer);
        if (!out.openedOk())
            return false;
        const bool ok = write(out);
        out.flush();
        if (!ok || out.getStatus().failed())
            return false;
    }
    return temp.overwriteTargetFileWithTemporary();
}

// What one render thread works with: its bare processor and buffers reused from kit to kit.
struct Renderer
{
    Rudo& processor;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    std::vector<float> left, right; // a full-length render, grown once to its longest
};

// Bare processors that render the kits on several threads at once, kept from the parts renders to the
// sustain renders. Every hit is rendered from its note-on state alone, so which processor renders a kit
// changes nothing: the renders do not depend on the thread count.
class RenderPool
{
public:
    explicit RenderPool(int threads)
    {
        if (threads <= 0)
            threads = (int) juce::jlimit(1u, 8u, std::thread::hardware_concurrency());
        processors.resize((size_t) threads);
    }

    // The processor of the calling thread, made on first use.
    Rudo& first() { return processor(0); }

    // Runs job(renderer, kit) once for every kit 0 .. kits - 1: on the calling thread and on one more
    // thread per further processor; prepare(processor) runs on each processor's thread first.
    template <typename Prepare, typename Job>
    void run(int kits, Prepare&& prepare, Job&& job)
    {
        std::atomic<int> next { 0 };
        auto work = [&](size_t t)
        {
            Rudo& r = processor(t);
            prepare(r);
            Renderer renderer { r, {}, {}, {}, {} };
            for (int k = next++; k < kits; k = next++)
            {
                job(renderer, k);
                ++Rudo::cacheRenders;
            }
        };

        const size_t threads = (size_t) juce::jlimit(1, std::max(kits, 1), (int) processors.size());
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t)
        {
            try
            {
                pool.emplace_back(work, t);
            }
            catch (const std::system_error&)
            {
                break; // the threads already started and this one share the kits left
            }
        }
        work(0);
        for (auto& t : pool)
            t.join();
    }

private:
    Rudo& processor(size_t t)
    {
        if (processors[t] == nullptr)
            processors[t] = std::make_unique<Rudo>(nullptr, true, true);
        return *processors[t];
    }

    std::vector<std::unique_ptr<Rudo>> processors; // each slot touched only by its own thread
};

// Reads kits first .. end - 1 of the parts file (checked for its size beforehand) into the cache. Every
// entry is shaped 6 x 24000; the first short read or bad sample ends the reading.
bool readParts(std::vector<Sample>& cache, const juce::File& file, size_t first, size_t end)
{
    juce::FileInputStream in(file);
    bool ok = in.openedOk() && in.setPosition((juce::int64) first * partsBytesPerKit);
    for (size_t k = first; k < end; ++k)
    {
        Sample& s = cache[k];
        s.parts.setSize(6, Sample::frames); // every value is read, or the entry is rendered again
        for (int ch = 0; ok && ch < 6; ++ch)
            ok = readFloats(in, s.parts.getWritePointer(ch), Sample::frames);
    }
    return ok;
}

// Runs the jobs at once, the first on the calling thread and each other on a thread of its own (or after
// the first when no thread can be started).
void runAtOnce(const std::vector<std::function<void()>>& jobs)
{
    std::vector<std::thread> threads;
    size_t started = 1;
    try
    {
        for (; started < jobs.size(); ++started)
            threads.emplace_back(jobs[started]);
    }
    catch (const std::system_error&)
    {
    }
    if (!jobs.empty())
        jobs[0]();
    for (size_t j = started; j < jobs.size(); ++j)
        jobs[j]();
    for (auto& t : threads)
        t.join();
}

// Reads the sustain file into the cache's sustain vectors; false at the first thing that does not fit.
bool readSustain(std::vector<Sample>& cache, const juce::File& file)
{
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;
    auto left = [&in] { return in.getTotalLength() - in.getPosition(); };
    if (left() < 4 || in.readInt() != (int) cache.size())
        return false;

    juce::AudioBuffer<float> render;
    for (Sample& s : cache)
    {
        if (left() < 4)
            return false;
        const int n = in.readInt();
        if (n < 2 || n > Sample::maxSustainFrames || left() < 8 * (juce::int64) n)
            return false;
        render.setSize(2, n, false, false, true);
        if (!readFloats(in, render.getWritePointer(0), n) || !readFloats(in, render.getWritePointer(1), n))
            return false;
        s.sustain(render);
    }
    return in.isExhausted();
}

// The sustain parts of every entry from full-length renders on the given processors, written to the
// sustain file.
void renderSustain(std::vector<Sample>& samples, const juce::File& file, RenderPool& renderers)
{
    // The full-length render of every kit, cut at 768000 frames and trimmed of its silent end, is kept
    // until it is written.
    std::vector<std::vector<float>> renders[2];
    renders[0].resize(samples.size());
    renders[1].resize(samples.size());
    {
        auto prepare = [](Rudo& r)
        {
            r.prepareToPlay(renderRate, sustainBlock);
            static_cast<juce::AudioProcessorParameter*>(r.fullTail)->setValue(1.0f);
        };
        const int kits = (int) std::min(samples.size(), renderers.first().kits.size());
        renderers.run(kits, prepare,
                      [&](Renderer& w, int k)
                      {
                          Rudo& r = w.processor;
                          w.block.setSize(2, sustainBlock, false, false, true);
                          w.left.reserve((size_t) Sample::maxSustainFrames + sustainBlock);
                          w.right.reserve((size_t) Sample::maxSustainFrames + sustainBlock);
                          w.left.clear();
                          w.right.clear();
                          r.forcedKit = k;
                          r.pendingTrigger.exchange(renderNote);
                          do
                          {
                              r.processBlock(w.block, w.midi);
                              const float* l = w.block.getReadPointer(0);
                              const float* rt = w.block.getReadPointer(1);
                              w.left.insert(w.left.end(), l, l + sustainBlock);
                              w.right.insert(w.right.end(), rt, rt + sustainBlock);
                          } while (r.voicePosition >= 0 && (int) w.left.size() < Sample::maxSustainFrames);

                          const int collected = (int) w.left.size();
                          int count = std::min(collected, Sample::maxSustainFrames);
                          if (collected > 2)
                          {
                              while (count > 0
                                     && std::fabs(w.left[(size_t) count - 1]) + std::fabs(w.right[(size_t) count - 1])
                                            < silentFrame)
                                  --count;
                              if (count < 3)
                                  count = 2;
                          }
                          renders[0][(size_t) k].assign(w.left.begin(), w.left.begin() + count);
                          renders[1][(size_t) k].assign(w.right.begin(), w.right.begin() + count);

                          float* channels[2] { renders[0][(size_t) k].data(), renders[1][(size_t) k].data() };
                          samples[(size_t) k].sustain(juce::AudioBuffer<float>(channels, 2, count));
                      });
    }

    // Entries without a kit to render (a cache longer than the bank) hold two silent frames.
    for (size_t k = 0; k < samples.size(); ++k)
        if (renders[0][k].empty())
        {
            renders[0][k].assign(2, 0.0f);
            renders[1][k].assign(2, 0.0f);
            float* channels[2] { renders[0][k].data(), renders[1][k].data() };
            samples[k].sustain(juce::AudioBuffer<float>(channels, 2, 2));
        }

    // The computed sustain parts are used whether or not the file can be written.
    file.getParentDirectory().createDirectory();
    writeThrough(file,
                 [&](juce::OutputStream& out)
                 {
                     if (!out.writeInt((int) samples.size()))
                         return false;
                     for (size_t k = 0; k < samples.size(); ++k)
                     {
                         const int n = (int) renders[0][k].size();
                         if (!out.writeInt(n) || !writeFloats(out, renders[0][k].data(), n)
                             || !writeFloats(out, renders[1][k].data(), n))
                             return false;
                     }
                     return true;
                 });
}
}

juce::File Rudo::cacheDir() { return Folders::cacheHome().getChildFile("Zozo Devorarod"); }

juce::uint64 Rudo::bankHash(const juce::File& bank)
{
    const juce::File samples = bank.getChildFile("samples.bin");
    juce::uint64 h = (juce::uint64) bank.getChildFile("rack.json").loadFileAsString().hashCode64();
    h ^= (juce::uint64) samples.getLastModificationTime().toMilliseconds();
    h ^= (juce::uint64) samples.getSize();
    return h;
}

const std::vector<KitParts::Sample>& Rudo::sharedParts(const juce::File& bank, int kitCount)
{
    // Built once, under the thread-safe initialisation of a function-local static, and never changed.
    static const std::vector<KitParts::Sample> cache = buildParts(bank, kitCount, cacheDir());
    return cache;
}

std::vector<KitParts::Sample> Rudo::buildParts(const juce::File& bank, int kitCount, const juce::File& folder,
                                               int threads)
{
    std::vector<Sample> cache((size_t) std::max(kitCount, 0));
    const juce::uint64 hash = bankHash(bank);
    const juce::File file = partsFile(folder, hash);

    // Both files are read at once: the sustain file on this thread, each half of the parts file on a
    // thread of its own. The parts are read only when the file's size is exactly that of the kits.
    const juce::File sustain = sustainFile(folder, hash);
    const bool partsFit = !cache.empty() && file.getSize() == (juce::int64) cache.size() * partsBytesPerKit;
    const size_t half = cache.size() / 2;
    bool sustainRead = false, partsRead[2] { false, false };
    std::vector<std::function<void()>> jobs { [&] { sustainRead = readSustain(cache, sustain); } };
    if (partsFit)
    {
        jobs.push_back([&] { partsRead[0] = readParts(cache, file, 0, half); });
        jobs.push_back([&] { partsRead[1] = readParts(cache, file, half, cache.size()); });
    }
    runAtOnce(jobs);

    RenderPool renderers(threads);
    if (!partsRead[0] || !partsRead[1])
    {
        cache.resize(renderers.first().kits.size());
        renderers.run((int) cache.size(), [](Rudo& r) { r.prepareToPlay(renderRate, Sample::frames); },
                      [&cache](Renderer& w, int k)
                      {
                          w.block.setSize(2, Sample::frames, false, false, true);
                          w.processor.forcedKit = k;
                          w.processor.pendingTrigger.exchange(renderNote);
                          w.processor.processBlock(w.block, w.midi);
                          cache[(size_t) k].analyse(w.block);
                      });

        // The rendered parts are used whether or not the file can be written.
        if (folder.createDirectory().wasOk())
            writeThrough(file,
                         [&cache](juce::OutputStream& out)
                         {
                             for (const Sample& s : cache)
                                 for (int ch = 0; ch < 6; ++ch)
                                     if (!writeFloats(out, s.parts.getReadPointer(ch), Sample::frames))
                                         return false;
                             return true;
                         });
    }

    if (!sustainRead || cache.size() != (size_t) kitCount)
        renderSustain(cache, sustain, renderers);
    return cache;
}

bool Rudo::loadSustain(std::vector<KitParts::Sample>& samples, const juce::File& folder, juce::uint64 hash, int threads)
{
    const juce::File file = sustainFile(folder, hash);
    if (readSustain(samples, file))
        return true;
    RenderPool renderers(threads);
    renderSustain(samples, file, renderers);
    return false;
}
