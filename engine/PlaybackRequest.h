#pragma once
#include <atomic>

// The hand-over of the three audition records (ReferencePlayback) between the editor and the audio
// thread. The editor holds one record, which it fills; the request holds one; the audio thread holds one,
// which it plays. Posting swaps the editor's record into the request, taking swaps the audio thread's, so
// the three indices stay a permutation of 0, 1 and 2 and neither side ever touches a record the other
// holds. No lock: one atomic word, bits 0-1 the request's record, bit 2 set while it holds a new clip.
class PlaybackRequest
{
public:
    // Editor: hands over the record editorSlot holds, filled, and takes back in editorSlot the record the
    // request held (the one to fill next). A record posted earlier and not yet taken goes back unplayed.
    void post(int& editorSlot) { editorSlot = word.exchange(editorSlot | fresh) & 3; }

    // Audio thread: when a record was posted since the last take, hands over the record playingSlot holds
    // and takes the posted one in its place; false, with playingSlot unchanged, when nothing was posted.
    bool take(int& playingSlot)
    {
        if ((word.load() & fresh) == 0)
            return false;
        playingSlot = word.exchange(playingSlot) & 3;
        return true;
    }

    // The record the request holds, and whether it is a new clip.
    int slot() const { return word.load() & 3; }
    bool posted() const { return (word.load() & fresh) != 0; }

private:
    static constexpr int fresh = 4;
    std::atomic<int> word { 1 };
};
