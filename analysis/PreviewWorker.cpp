/*
 * Runs a background loop that sleeps until notified, takes the pending inputs under the lock, and
 * renders with the lock released. A room check is answered first, then a preview is rendered and
 * completed with its one-shot. Each result is published under the lock as a shared pointer,
 * replacing one that has not been collected. The loop keeps its processors between jobs, so
 * preparing them is not repeated for every request.
 */
#include "analysis/PreviewWorker.h"

#include "core/Rudo.h"

PreviewWorker::PreviewWorker() : juce::Thread("Zozo waveform") { startThread(); }

// The wait has no timeout, so the members stay alive until run() has returned.
PreviewWorker::~PreviewWorker()
{
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void PreviewWorker::request(const ParamValues& values, int audition, double hostTempo,
                            std::shared_ptr<AttackPool> clips, double hostRate)
{
    const juce::ScopedLock hold(lock);
    rate = hostRate;
    params = values;
    pool = std::move(clips);
    note = audition;
    tempo = hostTempo;
    notify();
}

// Leaves params alone, so a preview request still pending survives and one wake can serve both.
void PreviewWorker::checkRoom(std::shared_ptr<RoomMatch> job, std::shared_ptr<AttackPool> clips)
{
    const juce::ScopedLock hold(lock);
    roomRequest = std::move(job);
    pool = std::move(clips);
    notify();
}

void PreviewWorker::run()
{
    constexpr double previewRate = 48000.0;
    auto processor = std::make_unique<Rudo>(nullptr, false, false);
    processor->prepareToPlay(previewRate, Preview::length);
    std::unique_ptr<Rudo> bounceProcessor; // for bounces at other host rates, made on first need
    double bounceRate = 0.0;

    while (!threadShouldExit())
    {
        wait(-1);
        if (threadShouldExit())
            break;

        auto preview = std::make_shared<Preview>();
        std::shared_ptr<RoomMatch> check;
        {
            const juce::ScopedLock hold(lock);
            check = std::move(roomRequest);
            roomRequest.reset();
            // Without a new pool the processor keeps the one from an earlier job.
            if (pool != nullptr)
                processor->attackPool = pool;
            // Swapping and clearing marks the request as taken; otherwise a wake for a room check
            // alone would render the same preview again.
            std::swap(preview->params, params);
            params.clear();
            preview->note = note;
            preview->tempo = tempo;
            preview->bounce.rate = rate;
        }

        if (check != nullptr)
        {
            check->compare(*processor);
            const juce::ScopedLock hold(lock);
            roomDone = std::move(check);
        }

        if (preview->params.empty() || !preview->render(*processor))
            continue; // nothing asked for, or values that do not fit this processor: nothing to publish

        // Read only after render() has applied the parameters to the processor, since most of
        // these conditions depend on its state.
        const bool fullLength = (processor->kitParts.active && processor->kitParts.end > Preview::length)
                                || preview->bounce.rate != previewRate || valueOf(processor->fullTail) != 0.0f
                                || processor->motion.beatLength != 0 || processor->generator.mode != 0;
        if (fullLength)
        {
            Rudo* target = processor.get();
            if (preview->bounce.rate != previewRate)
            {
                if (bounceProcessor == nullptr)
                    bounceProcessor = std::make_unique<Rudo>(nullptr, false, false);
                // Prepared again only when the host rate differs from the last bounce.
                if (bounceRate != preview->bounce.rate)
                {
                    bounceProcessor->prepareToPlay(preview->bounce.rate, Bounce::blockSize);
                    bounceRate = preview->bounce.rate;
                }
                bounceProcessor->attackPool = processor->attackPool;
                target = bounceProcessor.get();
            }
            preview->bounce.render(*target, preview->params, preview->note, preview->tempo);
        }
        else
        {
            // Reached only when the host rate is 48000 Hz and no condition asks for a longer
            // render, so the mix already is the one-shot.
            preview->bounce.audio.makeCopyOf(preview->mix);
            preview->bounce.rate = previewRate;
        }

        const juce::ScopedLock hold(lock);
        done = std::move(preview);
    }
}
