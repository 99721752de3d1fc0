#include "editor/Screen.h"

#include "core/Rudo.h"

#include <cmath>

namespace zazodur
{
const juce::Colour Screen::sky { 0xff74ceff };

const char* const Screen::pageHints[5] {
    "Choose a donor. The four percentages control its share at each stage of the hit.",
    "Lock layers to protect them. Generate a set, then click a pad to load and play.",
    "Drop a single kick WAV here. Select a result to compare, then load it or send it to Morph.",
    "Drag a point to shape layer gain. Alt-click to reset one point. Times are measured from note-on.",
    "Pick a donor or keep the base for each part. Solo isolates the blend. Synth modes and soloed layers bypass "
    "Parts."
};

const char* const Screen::modeNames[4] { "Off", "Synth", "Keep Attack", "Layer" };

Screen::Screen(Rudo& p)
    : kitSearch(p.kitNames, [this](int n) { choose(n); }), processor(p), lab(&p.driveLab),
      donorSearch(p.kitNames, {}) // the Morph page gives the donor picker its pick action
{
    for (auto* parameter : processor.getParameters())
        if (auto* f = dynamic_cast<Param*>(parameter))
            byName.emplace(f->getName(256), f);

    setSize(logicalWidth, logicalHeight);
    setOpaque(true);
    for (auto& container : pages)
    {
        container.setBounds(getLocalBounds());
        container.setInterceptsMouseClicks(false, true);
        addChildComponent(container);
    }

    // Header row.
    key(*this, { 258, 17, 34, 34 }, "<", [this] { choose(processor.currentKit() - 1); }, mint, {});
    kitKey = key(*this, { 296, 17, 277, 34 }, {}, [this] { kits(); }, mint, {});
    kitKey->caption = [this] { return processor.kitNames[processor.currentKit()] + "     v"; };
    key(*this, { 577, 17, 55, 34 }, "Find", [this] { kitSearch.open(); }, mint, {})
        ->setTooltip("Search by kit name or style");
    key(*this, { 636, 17, 34, 34 }, ">", [this] { choose(processor.currentKit() + 1); }, mint, {});
    key(*this, { 690, 17, 29, 34 }, "-",
        [this]
        {
            note = juce::jmax(0, note - 1);
            timerCallback();
        },
        mint, {});
    key(*this, { 783, 17, 29, 34 }, "+",
        [this]
        {
            note = juce::jmin(127, note + 1);
            timerCallback();
        },
        mint, {});
    key(
        *this, { 820, 17, 92, 34 }, "Play", [this] { processor.pendingTrigger.exchange(note); }, mint,
        [] { return true; });
    undoKey = key(*this, { 932, 17, 68, 34 }, "Undo", [this] { recall(false); }, mint, {});
    redoKey = key(*this, { 1004, 17, 68, 34 }, "Redo", [this] { recall(true); }, mint, {});
    key(*this, { 1080, 17, 100, 34 }, "Reset...", [this] { resetMenu(); }, mint, {});

    // Compare row.
    auto* view = key(
        *this, { 34, 82, 87, 25 }, {},
        [this]
        {
            layerView = !layerView;
            repaint();
        },
        purple, [this] { return layerView; });
    view->caption = [this] { return layerView ? "Layer " + two(selected + 1) : juce::String("Output"); };
    view->setTooltip("Switch between the final mix and the selected layer. Drag the layer fade handles.");
    key(
        *this, { 349, 82, 35, 25 }, "A", [this] { compareSide(false); }, mint, [this] { return !side; });
    key(
        *this, { 388, 82, 35, 25 }, "B", [this] { compareSide(true); }, mint, [this] { return side; });
    key(*this, { 428, 82, 108, 25 }, {}, [this] { copySide(); }, mint, {})->caption = [this]
    { return juce::String(side ? "Copy B > A" : "Copy A > B"); };
    auto* morph = key(
        *this, { 687, 82, 99, 25 }, {}, [this] { page(4); }, sky, [this] { return pageIndex == 4; });
    morph->caption = [this]
    {
        auto* on = param("Morph on");
        return juce::String(on != nullptr && on->get() != 0.0f ? "Morph  ON" : "Morph");
    };
    key(
        *this, { 790, 82, 99, 25 }, "Variants", [this] { page(5); }, purple, [this] { return pageIndex == 5; });
    key(
        *this, { 893, 82, 99, 25 }, "Match WAV", [this] { page(6); }, gold, [this] { return pageIndex == 6; });
    const int factors[4] { 1, 2, 4, 8 };
    for (int i = 0; i < 4; ++i)
    {
        const int factor = factors[i];
        key(
            *this, { 1003 + 42 * i, 83, 38, 24 }, juce::String(factor) + "x",
            [this, factor]
            {
                zoom = factor;
                scroll = 0.0f;
                repaint();
            },
            mint, [this, factor] { return zoom == factor; });
    }

    // Tabs of the first four pages.
    key(
        *this, { 20, 230, 67, 34 }, "Layers", [this] { page(0); }, mint,
        [this] { return pageIndex == 0 && !anyPageFlag(); });
    key(
        *this, { 91, 230, 85, 34 }, "Drive Lab", [this] { page(1); }, gold, [this] { return labShown; });
    key(
        *this, { 180, 230, 75, 34 }, "Pitch", [this] { page(2); }, purple, [this] { return pitchShown; });
    key(
        *this, { 259, 230, 74, 34 }, "Synth", [this] { page(3); }, sky, [this] { return synthShown; });

    // The controls of the nine pages are built by their own page builders; until those exist every page
    // shows its container empty.
    for (int i = 4; i < 9; ++i)
        pages[i].setBounds(getLocalBounds());

    key(*this, { 548, 82, 127, 25 }, {}, [this] { page(2); }, purple, {})->caption = [this] { return pitchCaption(); };
    keyList.getLast()->setTooltip("Detected pitch. Open Pitch for tuning and beat sync.");

    // Master value row.
    const char* masters[8] { "Snap", "Fall", "Root", "Kit FX", "Width", "Heat", "Tone", "Output" };
    for (int i = 0; i < 8; ++i)
    {
        const juce::String name = masters[i];
        juce::String caption = name;
        if (name == "Snap")
            caption << " st";
        else if (name == "Fall")
            caption << " ms";
        else if (name == "Output" || name == "Heat" || name == "Tone")
            caption << " dB";
        val(*this, { 20 + 146 * i, 666, 139, 52 }, param(name), name == "Heat" ? gold : mint, caption.toUpperCase());
    }

    addChildComponent(donorSearch);
    addChildComponent(kitSearch); // last, so that it lies above everything

    page(0);
    timerCallback();
    startTimerHz(24);
    openScreens().add(this);
}

Screen::~Screen()
{
    openScreens().removeFirstMatchingValue(this);
    stopTimer();
}

juce::Array<Screen*>& Screen::openScreens()
{
    static juce::Array<Screen*> screens;
    return screens;
}

Key* Screen::key(juce::Component& parent, juce::Rectangle<int> r, const juce::String& caption,
                 std::function<void()> action, juce::Colour colour, std::function<bool()> isOn)
{
    auto* k = keyList.add(new Key(caption));
    k->setBounds(r);
    k->colour = colour;
    k->isOn = std::move(isOn);
    k->onClick = std::move(action);
    parent.addAndMakeVisible(k);
    return k;
}

Value* Screen::val(juce::Component& parent, juce::Rectangle<int> r, Param* parameter, juce::Colour colour,
                   const juce::String& caption)
{
    auto* v = valueList.add(new Value(parameter, colour, caption));
    v->setBounds(r);
    v->onDragStart = [this, parameter]
    {
        remember();
        for (int n = 0; n < Rudo::layerSlots; ++n)
        {
            const auto& lp = processor.layerParams[n];
            const Param* own[12] { lp.sample, lp.gainDb, lp.tuneSt, lp.shiftMs, lp.inMs,  lp.outMs,
                                   lp.phase,  lp.mute,   lp.solo,   lp.track,   lp.drive, lp.stretch };
            for (auto* q : own)
                if (q == parameter)
                {
                    selected = n;
                    // The Amp env page shows the selected layer's row once that page is built.
                    if (refLayer == n)
                        refLayer = -1;
                    repaint();
                    return;
                }
        }
    };
    parent.addAndMakeVisible(v);
    return v;
}

void Screen::page(int n)
{
    pageIndex = n >= 4 ? n : 0;
    for (int i = 4; i < 9; ++i)
        pages[i].setVisible(n == i);
    synthShown = n == 3;
    labShown = n == 1;
    pitchShown = n == 2;
    pages[3].setVisible(synthShown);
    pages[1].setVisible(labShown);
    pages[2].setVisible(pitchShown);
    pages[0].setVisible(n == 0);
    // On page 7 the Amp env page refreshes its row for the selected layer once that page is built.
    if (n >= 4)
    {
        layerView = false;
        status = pageHints[n - 4];
    }
    else if (n == 3)
    {
        layerView = false;
        tunerLayer = -1;
        status = "Choose a mode or Quick starts. Drag Keep and Blend on the Output waveform.";
    }
    else if (n == 2)
    {
        layerView = false;
        status = "Pitch adds to Snap. Changes start on the next hit. End level holds after the last point.";
    }
    else if (n == 1)
        status = "Select a stage and enable it to hear its effect.";
    else
        status = "Drag a waveform to move a layer. Click a name to swap it.";
    repaint();
}

void Screen::playMatchClip(const AttackPool::Clip& clip, float gain)
{
    auto& record = processor.referencePlayback[processor.playbackSlot];
    record.name = clip.name;
    record.frames = clip.frames;
    record.rate = clip.rate;
    record.samples.resize(clip.samples.size());
    for (size_t i = 0; i < clip.samples.size(); ++i)
        record.samples[i] = clip.samples[i] * gain;
    processor.playbackRequest.post(processor.playbackSlot);
}

ParamValues Screen::capture() const
{
    ParamValues values;
    const auto& all = processor.getParameters();
    values.reserve((size_t) all.size());
    for (auto* p : all)
        values.push_back(p->getValue());
    return values;
}

juce::String Screen::pitchCaption() const
{
    juce::String text = (tunerLayer < 0 ? juce::String("Note") : "L" + two(tunerLayer + 1)) + "   /   ";
    if (preview == nullptr)
        return text + "Listening...";
    const double hz =
        tunerLayer < 0 ? preview->pitch.pitch : preview->layerPitch[juce::jlimit(0, 11, tunerLayer)].pitch;
    if (!(hz > 0.0))
        return text + "Unstable";
    const int midi = (int) std::nearbyint(12.0 * std::log2(hz / 440.0) + 69.0);
    return midi >= 0 && midi <= 127 ? text + noteName(midi) : text;
}

Param* Screen::param(const juce::String& name) const
{
    const auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}
}
