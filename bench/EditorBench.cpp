// The editor's cost on the message thread, headless (drawn into an image with the framework's software
// renderer):
//   editorOpen   the editor window from its constructor to its first full paint at 1200 x 760
//   editorPaint  one full paint of the main screen at 1200 x 760 with a preview shown (output view; the
//                argument 1 paints the layer view with its fade handles); the 24 Hz timer needs it well
//                under 4 ms
// Run by hand:
//     build/bench/zozo_bench --benchmark_filter=editor
#include "core/Rudo.h"
#include "editor/Panel.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
void paintOnce(juce::Component& c, juce::Image& image)
{
    juce::Graphics g(image);
    c.paintEntireComponent(g, true);
}

void editorOpen(benchmark::State& state)
{
    Rudo processor(nullptr, false, false);
    juce::Image image(juce::Image::ARGB, 1200, 760, true);
    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        paintOnce(*editor, image);
        state.PauseTiming();
        editor.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(editorOpen)->Unit(benchmark::kMillisecond);

void editorPaint(benchmark::State& state)
{
    Rudo processor(nullptr, false, false);
    zazodur::Screen screen(processor);
    for (int i = 0; i < 4000 && screen.preview == nullptr; ++i)
    {
        juce::Thread::sleep(5);
        screen.timerCallback();
    }
    if (screen.preview == nullptr)
    {
        state.SkipWithError("no preview arrived");
        return;
    }
    screen.layerView = state.range(0) != 0;
    juce::Image image(juce::Image::ARGB, 1200, 760, true);
    for (auto _ : state)
        paintOnce(screen, image);
}
BENCHMARK(editorPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}
