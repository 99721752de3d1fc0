#pragma once
#include "analysis/Preview.h"
#include "analysis/RoomMatch.h"
#include "core/AttackPool.h"
#include "core/ParamValues.h"

#include <juce_core/juce_core.h>

#include <memory>

// The thread "Zozo waveform" that renders what the editor draws and exports: for every change of the sound
// a 500 ms preview at 48 kHz with its taps and pitch readings, and the full-length one-shot at the host rate
// when the preview cannot stand for it; it also answers archive checks. Requests never queue: inputs not yet
// taken are overwritten. The editor takes done and roomDone under lock.
class PreviewWorker : public juce::Thread
{
public:
    // Starts the thread at once.
    PreviewWorker();
    // Asks the thread to exit, wakes it and waits for it (a running job ends first).
    ~PreviewWorker() override;

    // Message thread: the sound to preview, its note, the host tempo (0 = none), the processor's clip pool
    // and the host sample rate.
    void request(const ParamValues& values, int audition, double hostTempo, std::shared_ptr<AttackPool> clips,
                 double hostRate);
    // Message thread: an archive check to answer with the processor's clip pool.
    void checkRoom(std::shared_ptr<RoomMatch> job, std::shared_ptr<AttackPool> clips);

    void run() override;

    std::shared_ptr<RoomMatch> roomRequest; // archive check waiting to be taken
    std::shared_ptr<RoomMatch> roomDone;    // answered archive check waiting for the editor
    juce::CriticalSection lock;             // guards every member
    std::shared_ptr<Preview> done;          // the last finished preview, waiting for the editor
    ParamValues params;                     // the pending preview request; empty = none
    std::shared_ptr<AttackPool> pool;       // installed into the private processors before every job
    int note = 36;
    double tempo = 0.0;
    double rate = 48000.0;

private:
    JUCE_DECLARE_NON_COPYABLE(PreviewWorker)
};
