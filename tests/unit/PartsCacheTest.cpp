// The parts and sustain caches: the split of a kit into attack, body and sub against a plain computation,
// the two cache files byte for byte, their validation (each damaged file is rendered and written again, a
// valid pair is read without a render), the bank hash in the file names, which instances join the
// process-wide cache, and the build on several threads.
#include "core/Rudo.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

namespace
{
using Sample = KitParts::Sample;
// Bytes one kit takes in the parts file: 6 channels x 24000 frames x 4 bytes = 576000. Kit k
// therefore starts at k x kitBytes, with no header before it.
constexpr int kitBytes = 6 * Sample::frames * 4;

// --- the split ---------------------------------------------------------------------------------------

// The split of one channel as plainly written, in double precision.
struct ReferenceSplit
{
    // One value per frame of a single channel, all three as long as the input. Sample's sustain
    // vectors interleave two channels instead, so frame i here is compared with index 2 * i + ch
    // there.
    std::vector<double> attack, body, sub;

    // Splits by a crossfade in time and a one-pole low-pass in frequency. The three weights add up
    // to the input: (1 - c) x + c (x - lp) + c lp = x, which is what lets the tests check the
    // parts by summing them.
    explicit ReferenceSplit(const std::vector<float>& x)
    {
        // Coefficient of a one-pole low-pass at 110 Hz for 48 kHz, about 0.0143.
        const double k = 1.0 - std::exp(-2.0 * juce::MathConstants<double>::pi * 110.0 / 48000.0);
        double lp = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            // Milliseconds, at 48 frames each.
            const double t = (double) i / 48.0;
            // Ramps from 0 at 14 ms (frame 672) to 1 at 38 ms (frame 1824) and is clamped outside,
            // so before 14 ms all of the signal is attack and from 38 ms on none of it is.
            const double u = std::min(1.0, std::max(0.0, (t - 14.0) / 24.0));
            // Smoothstep, flat at both ends of the ramp: at 26 ms u is 0.5 and c = 0.25 x 2 = 0.5.
            const double c = u * u * (3.0 - 2.0 * u);
            // The filter runs from frame 0, while c is still 0, so it has followed the signal for
            // 672 frames when the sub fades in. It is updated before body and sub are taken, so
            // both use the same lp and cancel in the sum.
            lp += (x[i] - lp) * k;
            attack.push_back((1.0 - c) * x[i]);
            body.push_back(c * (x[i] - lp));
            sub.push_back(c * lp);
        }
    }
};

// Calls f once per frame in rising order; a generator with state, such as the random one below,
// depends on that to be repeatable.
std::vector<float> signal(int frames, const std::function<float(int)>& f)
{
    std::vector<float> v((size_t) frames);
    for (int i = 0; i < frames; ++i)
        v[(size_t) i] = f(i);
    return v;
}

// The length comes from left alone, so right must hold at least as many frames.
juce::AudioBuffer<float> stereo(const std::vector<float>& left, const std::vector<float>& right)
{
    juce::AudioBuffer<float> b(2, (int) left.size());
    for (int i = 0; i < b.getNumSamples(); ++i)
    {
        b.setSample(0, i, left[(size_t) i]);
        b.setSample(1, i, right[(size_t) i]);
    }
    return b;
}

// --- fixture banks and cache folders ------------------------------------------------------------------

// A temporary cache folder, removed with the object.
struct CacheFolder
{
    // createTempFile only picks an unused name and creates nothing. The build has to make the
    // folder itself, and a test may put a plain file at this path instead.
    juce::File dir = juce::File::createTempFile("zozo-cache");
    ~CacheFolder() { dir.deleteRecursively(); }
    // Answers an empty File unless exactly one file matches, so a stray second file shows up as a
    // failed size check in the caller rather than an arbitrary pick.
    juce::File only(const juce::String& prefix) const
    {
        const auto files = dir.findChildFiles(juce::File::findFiles, false, prefix + "*");
        return files.size() == 1 ? files[0] : juce::File();
    }
};

// Interleaved stereo with the right channel as the inverse of the left, so a mix-up of channels
// changes the sign. The first frame is at 1.0, since sin(0) >= 0 selects +1, and the level has
// fallen to about 0.3 after 14400 frames (e^-1.2).
std::vector<float> hardKick(int frames)
{
    // A square-like kick at full scale: the hottest signal a layer can hold.
    std::vector<float> v;
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / 48000.0;
        const float s =
            std::sin(2.0 * juce::MathConstants<double>::pi * (45.0 + 200.0 * std::exp(-t * 30.0)) * t) >= 0.0 ? 1.0f
                                                                                                              : -1.0f;
        v.push_back(s * (float) std::exp(-t * 4.0));
        v.push_back(-s * (float) std::exp(-t * 4.0));
    }
    return v;
}

// Three kits: a decaying sine, a hard square-like kick and a click of 100 frames.
struct SmallBank
{
    FixtureBank bank;
    // Has to equal the number of addKit calls in the constructor, because the tests pass it to
    // buildParts and compute file sizes from it.
    static constexpr int kits = 3;

    // The order of the addKit calls sets the kit indices: 0 sine, 1 hard, 2 click. Tests address
    // kits by these numbers, for instance cache[2] for the click, so a new kit belongs at the end.
    // The bank is written last, once all kits are in.
    SmallBank()
    {
        FixtureBank::LayerSpec sine, hard, click;
        sine.frames = FixtureBank::kick(48000.0, 0.3, 60.0, 0.9f, 0.06);
        hard.frames = hardKick(14400);
        click.frames = FixtureBank::kick(48000.0, 100 / 48000.0, 900.0, 0.7f, 0.001);
        bank.addKit({ "Test / Cache / Sine", { sine } });
        bank.addKit({ "Test / Cache / Hard", { hard } });
        bank.addKit({ "Test / Cache / Click", { click } });
        bank.write();
    }
    const juce::File& folder() const { return bank.folder(); }
};

// Every value of a cache, for comparisons of two builds.
std::vector<float> flatten(const std::vector<Sample>& cache)
{
    // Each kit adds its six part channels one after another, then its three sustain vectors, with
    // a marker after each group.
    std::vector<float> all;
    for (const Sample& s : cache)
    {
        for (int ch = 0; ch < s.parts.getNumChannels(); ++ch)
            all.insert(all.end(), s.parts.getReadPointer(ch), s.parts.getReadPointer(ch) + s.parts.getNumSamples());
        // A marker no valid sample can equal, since values are bounded by about 2. Without it, a
        // value moved from the end of one vector to the start of the next would leave the flat
        // list unchanged.
        all.push_back(-1e9f);
        for (const auto* v : { &s.attackSustain, &s.bodySustain, &s.subSustain })
        {
            all.insert(all.end(), v->begin(), v->end());
            all.push_back(-1e9f);
        }
    }
    return all;
}

// Stricter than comparing floats: 0.0 and -0.0 differ, and NaNs with the same bits match. The size
// check comes first so that memcmp cannot run past the shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A file that does not exist leaves the block empty, so callers check the size before they read
// values at offsets.
juce::MemoryBlock bytesOf(const juce::File& f)
{
    juce::MemoryBlock m;
    f.loadFileAsData(m);
    return m;
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but goes on.
void writeBytes(const juce::File& f, const juce::MemoryBlock& m)
{
    ASSERT_TRUE(f.replaceWithData(m.getData(), m.getSize()));
}

// Assembles the value from little-endian bytes, so the result does not depend on the host's byte
// order or on the offset being aligned. The bits are copied, not cast, to keep them exact. The
// caller ensures that offset + 4 lies within the block.
float floatAt(const juce::MemoryBlock& m, size_t offset)
{
    const juce::uint32 bits = juce::ByteOrder::littleEndianInt(static_cast<const char*>(m.getData()) + offset);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

int intAt(const juce::MemoryBlock& m, size_t offset)
{
    return (int) juce::ByteOrder::littleEndianInt(static_cast<const char*>(m.getData()) + offset);
}

// The inverse of floatAt. Copying the bits keeps the exact pattern of a NaN or infinity that a
// test plants. It overwrites in place and never grows the block.
void putFloat(juce::MemoryBlock& m, size_t offset, float f)
{
    juce::uint32 bits;
    std::memcpy(&bits, &f, 4);
    bits = juce::ByteOrder::swapIfBigEndian(bits);
    std::memcpy(static_cast<char*>(m.getData()) + offset, &bits, 4);
}

// Negative values keep their two's complement bits, which intAt turns back into the same int.
void putInt(juce::MemoryBlock& m, size_t offset, int v)
{
    const juce::uint32 bits = juce::ByteOrder::swapIfBigEndian((juce::uint32) v);
    std::memcpy(static_cast<char*>(m.getData()) + offset, &bits, 4);
}

// A kit's full-length render as the sustain file keeps it, made here the plain way on a fresh bare
// processor: 4096-sample blocks while the voice sounds (at least one), cut at 768000 frames, the silent
// end dropped, never below 2 frames.
std::vector<float> fullRender(int kit, int channel)
{
    // Built with both flags set, the kind of instance that stays out of the process-wide cache, so
    // this render cannot come from the cache under test.
    Rudo r(nullptr, true, true);
    r.prepareToPlay(48000.0, 4096);
    // Set before the trigger, so that it already holds when the first block starts the voice.
    RenderRun::set(r.fullTail, 1.0f);
    r.forcedKit = kit;
    // Consumed by the first processBlock; the MIDI buffer stays empty throughout.
    r.pendingTrigger = 36;
    std::vector<float> out[2];
    juce::AudioBuffer<float> block(2, 4096);
    juce::MidiBuffer midi;
    // The test comes after the block because the voice starts inside processBlock: before the
    // first one there would be no position to look at. It also guarantees one block for a kit that
    // is silent at once.
    do
    {
        r.processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            out[c].insert(out[c].end(), block.getReadPointer(c), block.getReadPointer(c) + 4096);
    } while (r.voicePosition >= 0 && out[0].size() < 768000);
    // 768000 frames are 187.5 blocks, so a long kit stops after 188 blocks with 770048 frames and
    // the surplus is cut here, before the trim looks at the end.
    size_t n = std::min<size_t>(out[0].size(), 768000);
    // Both channels are judged together and share one n, so left and right keep equal lengths even
    // if one falls silent earlier.
    while (n > 0 && std::fabs(out[0][n - 1]) + std::fabs(out[1][n - 1]) < 0.00001f)
        --n;
    // A fully silent render trims to 0 and is raised to 2, the smallest frame count the sustain
    // file accepts.
    n = std::max<size_t>(n, 2);
    out[channel].resize(n);
    // Both channels are rendered on each call and one is returned, so asking for left and right
    // renders twice and relies on a fresh processor giving the same result each time.
    return out[channel];
}

// The 500 ms render of a kit on a fresh bare processor.
juce::AudioBuffer<float> hitRender(int kit)
{
    // Renders the whole hit as one block of 24000 frames (500 ms at 48 kHz), without the fullTail
    // setting that fullRender uses.
    Rudo r(nullptr, true, true);
    r.prepareToPlay(48000.0, 24000);
    r.forcedKit = kit;
    r.pendingTrigger = 36;
    juce::AudioBuffer<float> block(2, 24000);
    juce::MidiBuffer midi;
    r.processBlock(block, midi);
    return block;
}

// Runs body in a fresh copy of this test program, where the process-wide cache is not built yet, and
// expects it to answer an empty text; the text of a failure is printed by the copy.
void inFreshProcess(const std::function<std::string()>& body)
{
    // The threadsafe style starts the program again and runs only this test up to the statement
    // below. The fast style would fork, and the child would inherit a cache and render count left
    // by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code alone carries the result: an empty text gives 0, anything else 1. The empty
    // pattern matches whatever the copy prints. Bodies report by returning text, since the parent
    // does not see a failed EXPECT in the copy.
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty())
                std::fprintf(stderr, "%s\n", failure.c_str());
            std::exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
}

// Runs four signals through analyse and sustain and holds them to ReferenceSplit in three ways:
// the error against double precision, the sum of the parts against the input, and the 500 ms parts
// against the sustain vectors.
TEST(KitPartsSplit, MatchesAPlainComputation)
{
    // Longer than the 24000 frames of the 500 ms parts, so the sustain split is also checked where
    // analyse has already stopped.
    const int n = 30000;
    juce::Random random(7);
    // For the square the low-pass settles near +-0.89 before each flip, so the body peaks at about
    // (1 + 0.89) x 0.986 = 1.87. This is why cache values are bounded near 2 and not 1.
    const std::vector<std::vector<float>> signals {
        signal(n, [](int i) { return 0.9f * (float) std::sin(i * 0.0079); }),
        signal(n, [&random](int) { return random.nextFloat() * 2.0f - 1.0f; }),
        signal(n, [](int i) { return (i / 200) % 2 == 0 ? 1.0f : -1.0f; }), // square: the body reaches past 1
        signal(n, [](int i) { return i == 0 ? 1.0f : 0.0f; }),
    };
    for (size_t k = 0; k < signals.size(); ++k)
    {
        SCOPED_TRACE(k);
        const std::vector<float>& left = signals[k];
        // The right channel takes the next signal, wrapping from the last to the first. The
        // channels always differ, so swapped or shared filter state would show.
        const std::vector<float>& right = signals[(k + 1) % signals.size()];
        const ReferenceSplit refL(left), refR(right);

        Sample s;
        s.analyse(stereo(left, right));
        ASSERT_EQ(s.parts.getNumChannels(), 6);
        ASSERT_EQ(s.parts.getNumSamples(), 24000);
        s.sustain(stereo(left, right));
        // 1824 frames are 38 ms at 48 kHz, where the attack weight reaches 0; nothing after that
        // is stored. The factor 2 is for the two interleaved channels.
        ASSERT_EQ(s.attackSustain.size(), 2u * 1824u);
        ASSERT_EQ(s.bodySustain.size(), 2u * (size_t) n);
        ASSERT_EQ(s.subSustain.size(), 2u * (size_t) n);

        // Largest deviation from the reference over all parts, frames and channels of this signal.
        // It is collected and checked once after the loop, as single-precision filtering drifts
        // slightly from double.
        double worst = 0.0;
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < 2; ++ch)
            {
                const ReferenceSplit& ref = ch == 0 ? refL : refR;
                const float x = (ch == 0 ? left : right)[(size_t) i];
                const float b = s.bodySustain[2 * (size_t) i + (size_t) ch];
                const float u = s.subSustain[2 * (size_t) i + (size_t) ch];
                worst = std::max({ worst, std::fabs(b - ref.body[(size_t) i]), std::fabs(u - ref.sub[(size_t) i]) });
                if (i < 1824)
                {
                    // Read only below frame 1824, because attackSustain ends there.
                    const float a = s.attackSustain[2 * (size_t) i + (size_t) ch];
                    worst = std::max(worst, std::fabs(a - ref.attack[(size_t) i]));
                    EXPECT_NEAR(a + b + u, x, 1e-6f);
                }
                else
                    ASSERT_NEAR(b + u, x, 1e-6f) << i; // the attack weight is 0 from 38 ms on
                if (i < 672)
                    ASSERT_EQ(b, 0.0f) << i; // nor body nor sub before 14 ms
                if (i < 24000)
                {
                    // The 500 ms parts are the same split, frame for frame.
                    if (i < 1824)
                        ASSERT_EQ(s.parts.getSample(ch, i), s.attackSustain[2 * (size_t) i + (size_t) ch]);
                    else
                        ASSERT_EQ(s.parts.getSample(ch, i), 0.0f);
                    // Channel order in parts: 0 and 1 attack, 2 and 3 body, 4 and 5 sub, left
                    // before right. The comparison is exact, so analyse and sustain must do the
                    // same arithmetic in the same order.
                    ASSERT_EQ(s.parts.getSample(2 + ch, i), b);
                    ASSERT_EQ(s.parts.getSample(4 + ch, i), u);
                }
            }
        EXPECT_LT(worst, 2e-5);
    }
    EXPECT_NEAR(Sample::splitCoef, 1.0 - std::exp(-2.0 * juce::MathConstants<double>::pi * 110.0 / 48000.0), 1e-9);
}

// Uses one Sample for all the calls, so each of them has to replace what the one before it left.
TEST(KitPartsSplit, ShapesAndShortBuffers)
{
    Sample s;
    juce::AudioBuffer<float> none(2, 0);
    s.sustain(none); // nothing is written for an empty buffer
    EXPECT_TRUE(s.attackSustain.empty() && s.bodySustain.empty() && s.subSustain.empty());

    // A render shorter than 38 ms keeps its own length for the attack too.
    const auto x = signal(1000, [](int i) { return 0.5f * (float) std::cos(i * 0.01); });
    // The attack is min(1000, 1824) frames long, which makes 2000 interleaved values.
    s.sustain(stereo(x, x));
    EXPECT_EQ(s.attackSustain.size(), 2000u);
    EXPECT_EQ(s.bodySustain.size(), 2000u);
    // Appending to the earlier 2000 values would give 5648 for the attack, not 3648.
    s.sustain(stereo(std::vector<float>(5000, 0.25f), std::vector<float>(5000, 0.25f)));
    EXPECT_EQ(s.attackSustain.size(), 2u * 1824u);
    EXPECT_EQ(s.subSustain.size(), 10000u);

    // analyse reshapes a buffer of another shape and reads only the first 24000 frames.
    s.parts.setSize(2, 10);
    // Silent for exactly the first 24000 frames and 1 after them, so a single frame read too far,
    // or an old value left in the reshaped buffer, makes a magnitude non-zero.
    const auto longer = signal(30000, [](int i) { return i < 24000 ? 0.0f : 1.0f; });
    s.analyse(stereo(longer, longer));
    ASSERT_EQ(s.parts.getNumChannels(), 6);
    ASSERT_EQ(s.parts.getNumSamples(), 24000);
    for (int ch = 0; ch < 6; ++ch)
        EXPECT_EQ(s.parts.getMagnitude(ch, 0, 24000), 0.0f);
}

// Computes the hash by hand and expects bankHash to agree, then expects the two cache files to
// carry it in their names. A change of the hash or of the 22 in the names makes existing cache
// files unreachable, so they are rendered anew.
TEST(PartsCache, BankHashAndFileNames)
{
    SmallBank bank;
    const juce::File dir = bank.folder();
    const juce::File samples = dir.getChildFile("samples.bin");
    const juce::String text = dir.getChildFile("rack.json").loadFileAsString();

    // Multiply by 101 and add each character, wrapping at 64 bits, over the text of rack.json.
    // This is JUCE's hashCode64, as the second expectation confirms.
    juce::uint64 h = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
        h = h * 101u + (juce::uint64) p.getAndAdvance();
    // The samples file enters through its modification time in milliseconds and its size; its
    // content is not read.
    h ^= (juce::uint64) samples.getLastModificationTime().toMilliseconds() ^ (juce::uint64) samples.getSize();
    EXPECT_EQ(Rudo::bankHash(dir), h);
    EXPECT_EQ(Rudo::bankHash(dir), (juce::uint64) text.hashCode64()
                                       ^ (juce::uint64) samples.getLastModificationTime().toMilliseconds()
                                       ^ (juce::uint64) samples.getSize());

    FixtureBank::Use use(dir);
    CacheFolder cache;
    Rudo::buildParts(dir, SmallBank::kits, cache.dir, 1);
    char hex[32];
    // Lower-case hex without leading zeros, so the names vary in length when the top digits are 0.
    std::snprintf(hex, sizeof hex, "%llx", (unsigned long long) h);
    EXPECT_TRUE(cache.dir.getChildFile("Parts-22-" + juce::String(hex) + ".bin").existsAsFile());
    EXPECT_TRUE(cache.dir.getChildFile("Sustain-22-" + juce::String(hex) + ".bin").existsAsFile());
    EXPECT_EQ(cache.dir.findChildFiles(juce::File::findFiles, false).size(), 2); // no temporary file is left

    // The cache folder is "Zozo Devorarod" in the user's cache folder (a temporary one in the tests).
    EXPECT_EQ(Rudo::cacheDir(),
              juce::File(juce::String::fromUTF8(std::getenv("XDG_CACHE_HOME"))).getChildFile("Zozo Devorarod"));
}

// Checks the layout of both files by reading them at computed offsets, and their content against
// renders made outside buildParts. The two layouts differ: the parts file has a fixed size per kit
// and no header, the sustain file has counts and must be walked from the start.
TEST(PartsCache, FilesHoldTheRendersByteForByte)
{
    SmallBank bank;
    FixtureBank::Use use(bank.folder());
    CacheFolder folder;
    // The counter covers the whole process and is never reset here, so the tests compare
    // differences.
    const int before = Rudo::cacheRenders;
    const auto cache = Rudo::buildParts(bank.folder(), SmallBank::kits, folder.dir, 1);
    // Each kit is rendered twice, once for 500 ms and once at full length: 2 x 3 = 6.
    EXPECT_EQ(Rudo::cacheRenders - before, 2 * SmallBank::kits);
    ASSERT_EQ(cache.size(), (size_t) SmallBank::kits);

    // Parts file: per kit its six channels of 24000 little-endian floats, nothing else.
    const juce::MemoryBlock parts = bytesOf(folder.only("Parts-22-"));
    ASSERT_EQ(parts.getSize(), (size_t) SmallBank::kits * 576000u);
    for (int k = 0; k < SmallBank::kits; ++k)
    {
        Sample fresh; // every kit rendered alone on a new processor gives the same parts
        fresh.analyse(hitRender(k));
        for (int ch = 0; ch < 6; ++ch)
            for (int i = 0; i < 24000; i += 1)
            {
                // Channels are stored whole, one after another. Kit 1, channel 3, frame 700 lies
                // at 576000 + (3 x 24000 + 700) x 4 = 866800.
                const float v = floatAt(parts, (size_t) k * kitBytes + ((size_t) ch * 24000 + (size_t) i) * 4);
                ASSERT_EQ(v, cache[(size_t) k].parts.getSample(ch, i)) << k << " " << ch << " " << i;
                ASSERT_EQ(v, fresh.parts.getSample(ch, i)) << k << " " << ch << " " << i;
            }
    }

    // Sustain file: the kit count, then per kit n and the n left and n right floats of its full-length
    // render; the cache holds their split.
    const juce::MemoryBlock sustain = bytesOf(folder.only("Sustain-22-"));
    ASSERT_GE(sustain.getSize(), 4u);
    EXPECT_EQ(intAt(sustain, 0), SmallBank::kits);
    // Read position, starting after the 4-byte kit count. Where a kit begins depends on the
    // lengths of those before it.
    size_t at = 4;
    for (int k = 0; k < SmallBank::kits; ++k)
    {
        SCOPED_TRACE(k);
        ASSERT_LE(at + 4, sustain.getSize());
        const int n = intAt(sustain, at);
        at += 4;
        const std::vector<float> left = fullRender(k, 0), right = fullRender(k, 1);
        ASSERT_EQ(n, (int) left.size());
        // 8 bytes per frame, one float for each channel. Checked before the loop below, which
        // reads without bounds.
        ASSERT_LE(at + 8 * (size_t) n, sustain.getSize());
        std::vector<float> fileLeft, fileRight;
        for (int i = 0; i < n; ++i)
        {
            fileLeft.push_back(floatAt(sustain, at + 4 * (size_t) i));
            // All n left values come first, then all n right ones; the file is not interleaved,
            // unlike the split vectors in the cache.
            fileRight.push_back(floatAt(sustain, at + 4 * ((size_t) n + (size_t) i)));
        }
        at += 8 * (size_t) n;
        EXPECT_TRUE(sameBits(fileLeft, left));
        EXPECT_TRUE(sameBits(fileRight, right));

        // Only the render is stored, so the split is made again after a read. Bit equality here
        // means that a cache read from the file matches one that was just built.
        Sample split;
        split.sustain(stereo(fileLeft, fileRight));
        EXPECT_TRUE(sameBits(split.attackSustain, cache[(size_t) k].attackSustain));
        EXPECT_TRUE(sameBits(split.bodySustain, cache[(size_t) k].bodySustain));
        EXPECT_TRUE(sameBits(split.subSustain, cache[(size_t) k].subSustain));
    }
    EXPECT_EQ(at, sustain.getSize()); // the file ends after the last kit

    // The click falls silent in its first block: one 4096-frame block is rendered, then its silent end is
    // trimmed; its attack part has the render's length.
    const int clickFrames = (int) cache[2].bodySustain.size() / 2;
    // More than the 2-frame minimum, so the click really sounded, and fewer than 1824, so the
    // short attack case is exercised.
    EXPECT_GT(clickFrames, 2);
    EXPECT_LT(clickFrames, 1824);
    EXPECT_EQ(cache[2].attackSustain.size(), cache[2].bodySustain.size());
}

// Starts each case from the same good pair of files, damages the bytes in memory, writes them out
// and builds again. The render count then tells which file was refused, and the bytes on disk tell
// whether it was written again. The two files are judged separately: damage to one must not cause
// a render for the other.
TEST(PartsCache, DamagedFilesAreRenderedAgainValidOnesAreRead)
{
    SmallBank bank;
    FixtureBank::Use use(bank.folder());
    CacheFolder folder;
    constexpr int K = SmallBank::kits;
    const std::vector<float> built = flatten(Rudo::buildParts(bank.folder(), K, folder.dir, 1));
    const juce::File partsFile = folder.only("Parts-22-"), sustainFile = folder.only("Sustain-22-");
    const juce::MemoryBlock parts = bytesOf(partsFile), sustain = bytesOf(sustainFile);
    const int n0 = intAt(sustain, 4);
    // 4 bytes of kit count, 4 bytes of kit 0's frame count, then 8 bytes for each of its n0
    // frames.
    const size_t kit1 = 8 + 8 * (size_t) n0;                         // offset of kit 1's frame count
    // 576000 + 72700 x 4 = 866800, well inside the file, so the cases that use it show that values
    // are checked beyond the first kit.
    const size_t sample = (size_t) kitBytes + (3 * 24000 + 700) * 4; // kit 1, body right, frame 700

    // The flags say which file must be refused and rendered again; the other must be read and left
    // alone.
    struct Case
    {
        const char* name;
        std::function<void(juce::MemoryBlock& p, juce::MemoryBlock& s)> damage;
        bool partsRendered, sustainRendered;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The bound is inclusive: 2.001 is read with either sign and 2.0011 is not. NaN needs its own
    // cases because every ordered comparison with it is false, so a plain "greater than the bound"
    // test would let it pass. For the sustain file, n has to lie in 2 to 768000 and the counts
    // must use up the file exactly. Appending one byte of "" adds its terminating zero.
    const std::vector<Case> cases {
        { "valid pair", [](auto&, auto&) {}, false, false },
        { "parts one byte short", [](auto& p, auto&) { p.setSize(p.getSize() - 1); }, true, false },
        { "parts one byte long", [](auto& p, auto&) { p.append("x", 1); }, true, false },
        { "parts 2.001 read", [&](auto& p, auto&) { putFloat(p, sample, 2.001f); }, false, false },
        { "parts -2.001 read", [&](auto& p, auto&) { putFloat(p, sample, -2.001f); }, false, false },
        { "parts 2.0011", [&](auto& p, auto&) { putFloat(p, sample, 2.0011f); }, true, false },
        { "parts NaN", [&](auto& p, auto&) { putFloat(p, sample, nan); }, true, false },
        { "parts infinity", [&](auto& p, auto&) { putFloat(p, 4, -inf); }, true, false },
        { "parts last sample NaN", [&](auto& p, auto&) { putFloat(p, p.getSize() - 4, nan); }, true, false },
        { "parts missing", [](auto& p, auto&) { p.reset(); }, true, false },
        { "sustain n 1", [&](auto&, auto& s) { putInt(s, kit1, 1); }, false, true },
        { "sustain n 768001", [&](auto&, auto& s) { putInt(s, kit1, 768001); }, false, true },
        { "sustain n past the end", [&](auto&, auto& s) { putInt(s, kit1, intAt(s, kit1) + 1); }, false, true },
        { "sustain trailing byte", [](auto&, auto& s) { s.append("", 1); }, false, true },
        { "sustain one byte short", [](auto&, auto& s) { s.setSize(s.getSize() - 1); }, false, true },
        { "sustain kit count", [](auto&, auto& s) { putInt(s, 0, SmallBank::kits + 1); }, false, true },
        { "sustain 2.0011", [&](auto&, auto& s) { putFloat(s, kit1 + 4 + 40, 2.0011f); }, false, true },
        { "sustain NaN", [&](auto&, auto& s) { putFloat(s, kit1 + 4 + 40, nan); }, false, true },
        { "sustain missing", [](auto&, auto& s) { s.reset(); }, false, true },
        { "both missing",
          [](auto& p, auto& s)
          {
              // An empty block makes the loop below leave the file out altogether.
              p.reset();
              s.reset();
          },
          true, true },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh copies, so damage does not carry over to the next case.
        juce::MemoryBlock p = parts, s = sustain;
        c.damage(p, s);
        // Both files are removed first, since the case before may have left either of them, and
        // the "missing" cases need them gone.
        partsFile.deleteFile();
        sustainFile.deleteFile();
        if (p.getSize() > 0)
            writeBytes(partsFile, p);
        if (s.getSize() > 0)
            writeBytes(sustainFile, s);

        const int before = Rudo::cacheRenders;
        const std::vector<float> got = flatten(Rudo::buildParts(bank.folder(), K, folder.dir, 1));
        // K renders for each refused file: 0, 3 or 6 with three kits.
        EXPECT_EQ(Rudo::cacheRenders - before, K * ((c.partsRendered ? 1 : 0) + (c.sustainRendered ? 1 : 0)));
        // A rendered file is written again as it was; a file that was read stays as it is.
        EXPECT_TRUE(bytesOf(partsFile) == (c.partsRendered ? parts : p));
        EXPECT_TRUE(bytesOf(sustainFile) == (c.sustainRendered ? sustain : s));
        // The two cases that read an altered 2.001 are left out, since their cache rightly differs
        // from the built one at that sample.
        if (c.partsRendered || c.sustainRendered || std::string(c.name) == "valid pair")
            EXPECT_TRUE(sameBits(got, built));
        // Two files also after a rewrite, so replacing a damaged file leaves no temporary one
        // behind.
        EXPECT_EQ(folder.dir.findChildFiles(juce::File::findFiles, false).size(), 2);
    }
}

// Plants 1.5 in a stored render and expects it to reach the cache through the split, with no
// render and no rewrite of the file.
TEST(PartsCache, SustainValuesUpToTwoAreRead)
{
    // The sustain file holds the full-length render, whose split can exceed 1 in its body part; the file
    // is held to the parts file's bound of 2.001, so a value of 1.5 is read, not rendered again.
    SmallBank bank;
    FixtureBank::Use use(bank.folder());
    CacheFolder folder;
    const auto built = Rudo::buildParts(bank.folder(), SmallBank::kits, folder.dir, 1);
    const juce::File sustainFile = folder.only("Sustain-22-");
    juce::MemoryBlock s = bytesOf(sustainFile);
    // Kit 0's left samples start at byte 8, after the kit count and its own frame count, so frame
    // 3000 is at 8 + 12000 = 12008.
    putFloat(s, 8 + 4 * 3000, 1.5f); // kit 0, left, frame 3000
    writeBytes(sustainFile, s);

    const int before = Rudo::cacheRenders;
    const auto got = Rudo::buildParts(bank.folder(), SmallBank::kits, folder.dir, 1);
    EXPECT_EQ(Rudo::cacheRenders, before);
    // Left of frame 3000 is index 2 x 3000 in the interleaved body. The frame lies past 1824,
    // where the attack weight is 0, so the change has to appear in body and sub.
    EXPECT_NE(got[0].bodySustain[6000], built[0].bodySustain[6000]); // the file's value was split
    EXPECT_TRUE(bytesOf(sustainFile) == s);
}

// Moves only the modification time of samples.bin. The audio is the same, so the second cache must
// match the first bit for bit, although all of it is rendered again under another hash.
TEST(PartsCache, AChangedSamplesTimeRendersUnderNewNames)
{
    SmallBank bank;
    FixtureBank::Use use(bank.folder());
    CacheFolder folder;
    const auto first = flatten(Rudo::buildParts(bank.folder(), SmallBank::kits, folder.dir, 1));
    // Looked up before the second build: only() answers an empty File once two files share the
    // prefix.
    const juce::File oldParts = folder.only("Parts-22-"), oldSustain = folder.only("Sustain-22-");
    const juce::uint64 oldHash = Rudo::bankHash(bank.folder());

    const juce::File samples = bank.folder().getChildFile("samples.bin");
    ASSERT_TRUE(samples.setLastModificationTime(samples.getLastModificationTime() + juce::RelativeTime::seconds(10)));
    EXPECT_NE(Rudo::bankHash(bank.folder()), oldHash);

    const int before = Rudo::cacheRenders;
    const auto second = flatten(Rudo::buildParts(bank.folder(), SmallBank::kits, folder.dir, 1));
    EXPECT_EQ(Rudo::cacheRenders - before, 2 * SmallBank::kits);
    EXPECT_TRUE(sameBits(first, second));
    // Two files for each hash. The build does not remove those of an earlier hash.
    EXPECT_EQ(folder.dir.findChildFiles(juce::File::findFiles, false).size(), 4); // old files stay
    EXPECT_TRUE(oldParts.existsAsFile() && oldSustain.existsAsFile());
    // Formats the 64 bits as the %llx in BankHashAndFileNames does, lower case and without leading
    // zeros.
    const juce::String hex = juce::String::toHexString((juce::int64) Rudo::bankHash(bank.folder()));
    EXPECT_TRUE(folder.dir.getChildFile("Parts-22-" + hex + ".bin").existsAsFile());
    EXPECT_TRUE(folder.dir.getChildFile("Sustain-22-" + hex + ".bin").existsAsFile());
}

// Puts a plain file where the parent folder would be, so no folder can be created below it. The
// caller must still get a full cache, at the price of rendering on each start.
TEST(PartsCache, AFolderThatCannotBeMadeStillGivesTheWholeCache)
{
    SmallBank bank;
    FixtureBank::Use use(bank.folder());
    CacheFolder blocker;
    ASSERT_TRUE(blocker.dir.replaceWithText("a file where the folder would go"));
    const juce::File folder = blocker.dir.getChildFile("Zozo Devorarod");

    CacheFolder good;
    const auto reference = flatten(Rudo::buildParts(bank.folder(), SmallBank::kits, good.dir, 1));
    // The second run shows that the first stored nothing that could be read back: it renders all 6
    // times again.
    for (int run = 0; run < 2; ++run)
    {
        const int before = Rudo::cacheRenders;
        const auto got = flatten(Rudo::buildParts(bank.folder(), SmallBank::kits, folder, 1));
        EXPECT_EQ(Rudo::cacheRenders - before, 2 * SmallBank::kits); // nothing could be stored
        EXPECT_TRUE(sameBits(got, reference));
    }
    EXPECT_FALSE(folder.exists());
}

// Covers both limits of the stored length, the cut at the top and the 2-frame minimum at the
// bottom.
TEST(PartsCache, LongAndSilentKits)
{
    // A kit that sounds past 16 s is cut at exactly 768000 frames; a silent one keeps 2 frames.
    FixtureBank bank;
    FixtureBank::LayerSpec drone, silent;
    // 17 s are 816000 frames, more than the 768000 of the cut, and the decay of 1000 keeps the
    // sound from fading below the trim threshold first.
    drone.frames = FixtureBank::kick(48000.0, 17.0, 50.0, 0.5f, 1000.0);
    silent.frames = FixtureBank::constant(4800, 0.0f);
    bank.addKit({ "Test / Cache / Drone", { drone } });
    bank.addKit({ "Test / Cache / Silent", { silent } });
    bank.write();
    FixtureBank::Use use(bank.folder());
    CacheFolder folder;
    const auto cache = Rudo::buildParts(bank.folder(), 2, folder.dir, 2);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0].bodySustain.size(), 2u * 768000u);
    EXPECT_EQ(cache[0].attackSustain.size(), 2u * 1824u);
    // 2 frames x 2 channels. The attack has the same size because the render is shorter than 1824
    // frames.
    EXPECT_EQ(cache[1].bodySustain.size(), 4u);
    EXPECT_EQ(cache[1].attackSustain.size(), 4u);
    const juce::MemoryBlock sustain = bytesOf(folder.only("Sustain-22-"));
    EXPECT_EQ(intAt(sustain, 4), 768000);
    // Kit 1's frame count follows the kit count, kit 0's count and its 768000 frames: 4 + 4 +
    // 6144000 = 6144008.
    EXPECT_EQ(intAt(sustain, 8 + 8 * 768000), 2);
    // Adds up to 6144028 bytes; the last 16 are the silent kit's 2 frames x 2 channels x 4 bytes.
    EXPECT_EQ(sustain.getSize(), 4u + 4u + 8u * 768000u + 4u + 16u);
}

TEST(PartsCache, FactoryBankSecondStartReadsBothFiles)
{
    // The whole factory bank, with its hottest kit, renders once and is read back on the next start; the
    // files are the same whether one processor renders every kit or four share them.
    const juce::File factory = RenderRun::factoryBank();
    if (factory == juce::File())
        GTEST_SKIP() << "no factory bank in this build";
    FixtureBank::Use use(factory);
    CacheFolder folder, shared;
    // Counted on a bare instance, which does not join the cache, so nothing is rendered before the
    // counter is read.
    const int kits = (int) Rudo(nullptr, true, true).kits.size();
    int before = Rudo::cacheRenders;
    const auto first = Rudo::buildParts(factory, kits, folder.dir, 1);
    EXPECT_EQ(Rudo::cacheRenders - before, 2 * kits);
    // Only the files matter here; the returned cache is dropped.
    Rudo::buildParts(factory, kits, shared.dir, 4);
    EXPECT_TRUE(bytesOf(folder.only("Parts-22-")) == bytesOf(shared.only("Parts-22-")));
    EXPECT_TRUE(bytesOf(folder.only("Sustain-22-")) == bytesOf(shared.only("Sustain-22-")));

    float hottestRender = 0.0f, hottestBody = 0.0f;
    int hottestKit = -1;
    for (int k = 0; k < kits; ++k)
    {
        const Sample& s = first[(size_t) k];
        for (size_t i = 0; i < s.bodySustain.size(); ++i)
        {
            const size_t frame = i / 2;
            // Adds the three parts back up to the rendered sample. The attack is included below
            // frame 1824 only, as its vector ends there.
            const float x = s.bodySustain[i] + s.subSustain[i] + (frame < 1824 ? s.attackSustain[i] : 0.0f);
            hottestRender = std::max(hottestRender, std::fabs(x));
            if (std::fabs(s.bodySustain[i]) > hottestBody)
            {
                hottestBody = std::fabs(s.bodySustain[i]);
                hottestKit = k;
            }
        }
    }
    RecordProperty("hottestKit", hottestKit);
    RecordProperty("hottestBody", juce::String(hottestBody).toStdString());
    RecordProperty("hottestRender", juce::String(hottestRender).toStdString());
    // A body above 2.001 would be refused when read, so the bank would be rendered again on each
    // start.
    EXPECT_LE(hottestBody, 2.001f);

    before = Rudo::cacheRenders;
    // Leaves the thread count at its default; with both files valid nothing is rendered.
    const auto second = Rudo::buildParts(factory, kits, folder.dir);
    EXPECT_EQ(Rudo::cacheRenders, before);
    EXPECT_TRUE(sameBits(flatten(first), flatten(second)));
}

// Creates the instances that must stay out first and one that joins afterwards. The order matters:
// the cache belongs to the process, so the checks for "nothing built yet" hold only before the
// first join.
TEST(PartsCache, OnlyHostPreviewAndAnalysisInstancesJoin)
{
    inFreshProcess(
        []() -> std::string
        {
            const juce::File dir = Rudo::cacheDir();
            {
                // Bare instances, a companion, and every kind in a bank without layers stay out.
                SmallBank bank;
                FixtureBank::Use use(bank.folder());
                Rudo bare(nullptr, true, true);
                Rudo companion(&bare, false, false);
                if (bare.kitParts.cache != nullptr || companion.kitParts.cache != nullptr)
                    return "a bare instance or a companion joined";

                FixtureBank layerless;
                FixtureBank::LayerSpec refused;
                refused.frames = FixtureBank::kick(48000.0, 0.1);
                // A rate at which the layer is refused, which leaves the bank with a kit but no
                // usable layer.
                refused.rate = 999.0;
                layerless.addKit({ "Test / Cache / None", { refused } });
                layerless.write();
                FixtureBank::Use none(layerless.folder());
                Rudo host(nullptr, false, false), worker(nullptr, true, false);
                // A bank without usable layers still has one entry in bankLayers, so 1 is the
                // count to expect and not 0.
                if (host.bankLayers.size() != 1)
                    return "the layerless bank has layers";
                if (host.kitParts.cache != nullptr || worker.kitParts.cache != nullptr)
                    return "an instance without bank layers joined";
            }
            // The absolute count can be compared with 0 because this runs in a fresh process.
            if (dir.exists() || Rudo::cacheRenders != 0)
                return "the cache files were touched";

            SmallBank bank;
            FixtureBank::Use use(bank.folder());
            Rudo host(nullptr, false, false);
            Rudo companion(&host, false, false);
            if (host.kitParts.cache == nullptr || host.kitParts.cache->size() != (size_t) SmallBank::kits)
                return "the host instance did not join";
            if (companion.kitParts.cache != nullptr)
                return "the companion joined";
            if (dir.findChildFiles(juce::File::findFiles, false).size() != 2)
                return "the host instance did not write both files";
            // The empty text stands for success in inFreshProcess.
            return {};
        });
}

// Lets a host and a worker instance be constructed at the same moment, so both ask for the cache
// before it exists. One of them must build it while the other ends up with the same object.
TEST(PartsCacheConcurrency, TwoJoiningInstancesBuildTheCacheOnce)
{
    inFreshProcess(
        []() -> std::string
        {
            SmallBank bank;
            FixtureBank::Use use(bank.folder());
            // A start gate: each thread counts itself in and spins until both have arrived, so
            // neither finishes constructing before the other begins.
            std::atomic<int> ready { 0 };
            std::unique_ptr<Rudo> host, worker;
            auto make = [&ready](std::unique_ptr<Rudo>& out, bool isWorker)
            {
                ++ready;
                while (ready.load() < 2)
                    std::this_thread::yield();
                out = std::make_unique<Rudo>(nullptr, isWorker, false);
            };
            // Each thread writes its own pointer, and both are joined before the pointers are
            // read, so they need no lock.
            std::thread a(make, std::ref(host), false), b(make, std::ref(worker), true);
            a.join();
            b.join();

            // Compares addresses, not contents: two equal caches built separately would fail.
            if (host->kitParts.cache == nullptr || host->kitParts.cache != worker->kitParts.cache)
                return "the two instances do not share one cache";
            if (host->kitParts.cache->size() != (size_t) SmallBank::kits)
                return "the cache has the wrong size";
            // 6 renders for three kits are one build; 12 would mean that each instance built its
            // own.
            if (Rudo::cacheRenders != 2 * SmallBank::kits)
                return "the cache was rendered " + std::to_string(Rudo::cacheRenders.load()) + " kit times";
            // Created after the threads have ended, it must take the finished cache without
            // rendering.
            Rudo third(nullptr, false, false);
            if (third.kitParts.cache != host->kitParts.cache || Rudo::cacheRenders != 2 * SmallBank::kits)
                return "a later instance built the cache again";
            if (Rudo::cacheDir().findChildFiles(juce::File::findFiles, false).size() != 2)
                return "the files were not written once";
            return {};
        });
}

// Four threads for three kits, so there are more threads than work. Neither the order in which
// kits finish nor the sharing of processors may change a byte of the files.
TEST(PartsCacheConcurrency, RenderThreadsWriteTheSameFiles)
{
    SmallBank bank;
    FixtureBank::Use use(bank.folder());
    CacheFolder one, four;
    const auto a = flatten(Rudo::buildParts(bank.folder(), SmallBank::kits, one.dir, 1));
    const auto b = flatten(Rudo::buildParts(bank.folder(), SmallBank::kits, four.dir, 4));
    EXPECT_TRUE(sameBits(a, b));
    EXPECT_TRUE(bytesOf(one.only("Parts-22-")) == bytesOf(four.only("Parts-22-")));
    EXPECT_TRUE(bytesOf(one.only("Sustain-22-")) == bytesOf(four.only("Sustain-22-")));
}
