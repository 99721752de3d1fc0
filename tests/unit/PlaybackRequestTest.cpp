// The audition hand-over: which record each side holds after posts and takes, and, on two threads, that
// neither side ever touches a record the other holds.
#include "engine/PlaybackRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// The editor's, the request's and the audio thread's records are 0, 1 and 2 in some order.
bool permutation(int editor, const PlaybackRequest& request, int playing)
{
    return ((1 << editor) | (1 << request.slot()) | (1 << playing)) == 7;
}
}

TEST(PlaybackRequest, PostsAndTakes)
{
    PlaybackRequest request;
    int editor = 2, playing = 0;
    ASSERT_TRUE(permutation(editor, request, playing));
    EXPECT_FALSE(request.posted());

    EXPECT_FALSE(request.take(playing)) << "nothing posted: the audio thread keeps its record";
    EXPECT_EQ(playing, 0);

    request.post(editor); // the editor filled record 2
    EXPECT_TRUE(request.posted());
    EXPECT_EQ(editor, 1) << "the editor fills the record the request held next";
    EXPECT_TRUE(request.take(playing));
    EXPECT_EQ(playing, 2) << "the audio thread plays the record the editor filled";
    EXPECT_FALSE(request.posted());
    EXPECT_FALSE(request.take(playing)) << "a record is taken once";
    EXPECT_EQ(playing, 2);

    // Two posts before a take: the later clip is played, the earlier goes back to the editor unplayed,
    // and the record being played is never handed to the editor.
    request.post(editor); // record 1
    request.post(editor); // record 0, and the editor gets record 1 back
    EXPECT_EQ(editor, 1);
    EXPECT_TRUE(request.take(playing));
    EXPECT_EQ(playing, 0);
    EXPECT_TRUE(permutation(editor, request, playing));
}

TEST(PlaybackRequestConcurrency, NeitherSideTouchesTheOthersRecord)
{
    PlaybackRequest request;
    std::atomic<int> holder[3] { { 0 }, { 0 }, { 0 } }; // 1 editor, 2 audio thread, 0 neither
    std::atomic<int> clash { 0 }, taken { 0 };
    std::atomic<bool> done { false };
    int editor = 2, playing = 0;

    auto use = [&](int record, int side)
    {
        int none = 0;
        if (!holder[record].compare_exchange_strong(none, side))
            clash.fetch_add(1);
        std::this_thread::yield();
        holder[record].store(0);
    };

    std::thread audio(
        [&]
        {
            while (!done.load())
            {
                if (request.take(playing))
                    taken.fetch_add(1);
                use(playing, 2);
            }
        });
    for (int post = 0; post < 20000; ++post)
    {
        use(editor, 1);
        request.post(editor);
    }
    done.store(true);
    audio.join();

    EXPECT_EQ(clash.load(), 0);
    EXPECT_GT(taken.load(), 0);
    EXPECT_TRUE(permutation(editor, request, playing));
}
