// The main screen's painting and the pointer gestures of its shared surface.
#include "editor/Screen.h"

#include "core/Rudo.h"

#include <cmath>

namespace zazodur
{
namespace
{
// Time across the plot for the normal mix; shownRender replaces it with the real length when it
// picks a longer bounce.
constexpr double previewSpanMs = 500.0;
}

juce::String Screen::noteName(int midiNote) const
{
    static const char* const names[12] { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    // Note 60 is C with the octave number middleC: 60 / 12 - 5 is 0. With middleC at 3, note 69
    // reads A3. The note must not be negative, since it indexes the table.
    return juce::String(names[midiNote % 12]) + juce::String(midiNote / 12 - 5 + middleC);
}

juce::String Screen::levelText(float peak, int midiNote)
{
    // Silence and very small peaks stop at -100 dB, which also keeps zero away from the logarithm.
    // A peak of 0.5 reads -6.0.
    const double level = peak > 0.0f ? juce::jmax(-100.0, 20.0 * std::log10((double) peak)) : -100.0;
    return juce::String(level, 1) + " dBFS    /    " + juce::String(midiNote) + " MIDI";
}

juce::String Screen::gridLabel(int i, double spanMs) const
{
    // The visible window is 1 / zoom of the span and starts at scroll. With zoom 2, scroll 0.25
    // and 500 ms, label 0 reads 125 and label 10 reads 375.
    const double t = ((double) i * 0.1 / (double) zoom + (double) scroll) * spanMs;
    return juce::String(t, zoom > 3 ? 1 : 0);
}

// Returns the x of the beat length on the plot, or -1 when there is nothing to draw: sync is off,
// a single layer is shown, or the point lies outside the visible window.
float Screen::beatMarkerX(double spanMs) const
{
    auto value = [this](const char* name) { return (double) param(name)->get(); };
    if (value("Beat sync") <= 0.5 || layerView)
        return -1.0f;
    const double host = processor.motion.hostTempo.load();
    // The BPM parameter is used in manual mode and also while the host tempo is 0, which would
    // otherwise be a divisor below.
    const double tempo = value("Beat manual") > 0.5 || host == 0.0 ? value("Beat BPM") : host;
    const int rhythm = (int) value("Beat rhythm");
    // Rhythm 1 shortens the note to two thirds (triplet), 2 lengthens it by half (dotted), and
    // other values leave it straight.
    const double factor = rhythm == 1 ? 2.0 / 3.0 : rhythm == 2 ? 1.5 : 1.0;
    // The base is a quarter of a beat, doubled for each step of the division. At 120 BPM, division
    // 0, straight and without a gap, this is 0.25 * 60000 / 120 = 125 ms. The gap is taken off
    // before the limits apply.
    const double length = juce::jlimit(
        5.0, 16000.0, std::pow(2.0, value("Beat division")) * 0.25 * 60000.0 * factor / tempo - value("Beat gap ms"));
    // Inverse of the scale in gridLabel: 125 ms of a 500 ms span, unzoomed and unscrolled, lands
    // at 0.25 * 1120 + 39 = 319.
    const float x = (float) (1120.0 * zoom * (length / spanMs - scroll) + 39.0);
    return x >= 39.0f && x <= 1159.0f ? x : -1.0f;
}

juce::String Screen::engineSummary() const
{
    int on = 0;
    for (int d = 1; d <= 4; ++d)
        if (param("D" + juce::String(d) + " On")->get() > 0.5f)
            ++on;
    juce::String text;
    // The bypass text replaces the count only if at least one of the four stages is on; with none
    // on, the bypass is not mentioned.
    if (on > 0)
        text = param("Lab bypass")->get() > 0.5f ? juce::String("FX bypass") : "Lab " + juce::String(on);
    const int mode = juce::jlimit(0, 3, (int) param("Synth mode")->get());
    if (mode != 0)
        text = on > 0 ? text + " / " + modeNames[mode] : juce::String(modeNames[mode]);
    else if (on == 0)
        text = "Zozo   /   2.12";
    return text;
}

void Screen::paint(juce::Graphics& g)
{
    g.fillAll(bg);
    box(g, { 20, 15, 39, 39 }, mint, 10.0f);
    // The badge's word is wider than its square at this height with the framework's font metrics: it is
    // drawn narrowed to fit instead of ending in an ellipsis.
    g.setColour(bg);
    g.setFont(juce::Font(22.0f, juce::Font::bold));
    g.drawFittedText("Zozo", { 20, 15, 39, 39 }, juce::Justification::centred, 1, 0.5f);
    left(g, { 71, 15, 183, 39 }, "Devorarod", 24.0f, ink, true);
    label(g, { 719, 17, 64, 34 }, noteName(note), 15.0f, ink, true, juce::Justification::centred);
    box(g, { 20, 71, 1160, 145 }, card, 9.0f);

    double spanMs = previewSpanMs;
    // This call also sets spanMs, which the grid labels and the beat marker below use, so they
    // share the time scale of the curve.
    const juce::AudioBuffer<float>* shown = shownRender(spanMs);
    if (preview != nullptr)
    {
        float peak = 0.0f;
        if (layerView)
        {
            const auto& stems = preview->layerStems;
            // Stems hold two channels for each layer, so layer 3 is at channels 6 and 7. A missing
            // pair or a cleared buffer leaves the peak at 0, shown as -100 dBFS.
            if (!stems.hasBeenCleared() && stems.getNumChannels() >= 2 * selected + 2)
                for (int ch = 0; ch < 2; ++ch)
                    peak = juce::jmax(peak, stems.getMagnitude(2 * selected + ch, 0,
                                                               juce::jmin(previewLength, stems.getNumSamples())));
            label(g, { 133, 79, 206, 31 }, levelText(peak, preview->note), 13.0f, dim, false,
                  juce::Justification::centredLeft);
        }
        else
        {
            const bool empty = shown == nullptr || shown->getNumChannels() == 0 || shown->getNumSamples() == 0;
            if (!empty)
                for (int ch = 0; ch < shown->getNumChannels(); ++ch)
                    peak = juce::jmax(peak, shown->getMagnitude(ch, 0, shown->getNumSamples()));
            label(g, { 133, 79, 206, 31 }, levelText(empty ? 0.0f : peak, preview->note), 13.0f, dim, false,
                  juce::Justification::centredLeft);
        }
    }

    g.setColour(edge);
    for (int i = 0; i <= 10; ++i)
    {
        const float x = (float) (39 + 112 * i);
        g.drawLine(x, 112.0f, x, 188.0f);
        label(g, { 16 + 112 * i, 189, 46, 22 }, gridLabel(i, spanMs), 12.0f, dim, false, juce::Justification::centred);
        // The label is drawn in another colour, so the line colour is set again for the next grid
        // line and for the centre line after the loop.
        g.setColour(edge);
    }
    g.drawLine(39.0f, 150.0f, 1159.0f, 150.0f);

    if (preview != nullptr)
    {
        if (layerView)
        {
            waveform(g, preview->layerStems, 2 * selected, { 39, 110, 1120, 80 }, accent(selected), true, false);
            // Drawn after the waveform so the handles lie on top. It also records where they are,
            // which mouseDown needs to find them.
            fadeOverlay(g, preview->layerPositions);
        }
        else if (shown != nullptr)
            waveform(g, *shown, 0, { 39, 110, 1120, 80 }, mint, true, false);
    }

    const float beat = beatMarkerX(spanMs);
    if (beat >= 0.0f)
    {
        g.setColour(gold);
        g.drawLine(beat, 111.0f, beat, 189.0f, 1.5f);
        g.fillRoundedRectangle(beat - 4.0f, 110.0f, 8.0f, 5.0f, 1.0f);
    }

    // The page bodies (the layer list of page 0 and the painters of the other pages) are drawn by their
    // pages once they are built; until then the area between the tabs and the master row stays empty.

    left(g, { 20, 722, 670, 33 }, status, 13.0f, dim, false);
    label(g, { 691, 722, 122, 33 }, engineSummary(), 12.0f, dim, true, juce::Justification::centred);
}

// Returns one low/high range for each pixel column of the visible window, followed by an extra
// last entry whose end is the peak of the whole buffer. Silent or cleared audio, a missing channel
// or a zero width gives an empty list, so callers must test for that before using back().
std::vector<juce::Range<float>> Screen::stripColumns(const juce::AudioBuffer<float>& buffer, int channel, int width,
                                                     bool mono) const
{
    std::vector<juce::Range<float>> columns;
    const int n = buffer.getNumSamples();
    // In mono the same channel is read twice, which lets the loops below stay the same for both
    // cases.
    const int second = mono ? channel : channel + 1;
    if (n <= 0 || width <= 0 || channel < 0 || second >= buffer.getNumChannels() || buffer.hasBeenCleared())
        return columns;
    const float* a = buffer.getReadPointer(channel);
    const float* b = buffer.getReadPointer(second);
    // The peak covers the whole buffer, not just the visible part, so the curve keeps its height
    // while the user scrolls or zooms.
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = juce::jmax(peak, std::abs(a[i]), std::abs(b[i]));
    if (peak < 0.000001f)
        return columns;
    // With 24000 samples, zoom 2 and scroll 0.25 the window starts at 6000 and spans 12000. Over
    // 1120 pixels, column 0 then reads samples 6000 to 6009.
    const int first = (int) ((float) n * scroll);
    const int span = n / zoom;
    columns.reserve((size_t) width + 1);
    for (int c = 0; c < width; ++c)
    {
        // The product is formed in 64 bits because span * c can exceed an int in a long bounce.
        // Neighbouring columns share their boundary, so no sample is skipped or read twice.
        const int from = first + (int) ((juce::int64) span * c / width);
        const int to = juce::jmin(n, first + (int) ((juce::int64) span * (c + 1) / width));
        // Both ends start at 0, so a range always includes the centre line, and a column without
        // samples has length 0.
        float lo = 0.0f, hi = 0.0f;
        for (int i = from; i < to; ++i)
        {
            lo = juce::jmin(lo, a[i], b[i]);
            hi = juce::jmax(hi, a[i], b[i]);
        }
        columns.emplace_back(lo, hi);
    }
    columns.emplace_back(0.0f, peak);
    return columns;
}

// Picks the buffer to draw and writes its length to spanMs, even when it returns null. The pointer
// leads into preview and is valid only while that preview is held.
const juce::AudioBuffer<float>* Screen::shownRender(double& spanMs) const
{
    spanMs = previewSpanMs;
    if (preview == nullptr)
        return nullptr;
    const auto& bounce = preview->bounce;
    // The bounce is used only on page 8 and when it lasts over half a second, the span already
    // covered by the mix.
    if (pageIndex == 8 && !anyPageFlag() && bounce.rate > 0.0 && bounce.audio.getNumSamples() > bounce.rate * 0.5)
    {
        spanMs = bounce.audio.getNumSamples() * 1000.0 / bounce.rate;
        return &bounce.audio;
    }
    return &preview->mix;
}

void Screen::waveform(juce::Graphics& g, const juce::AudioBuffer<float>& buffer, int channel, juce::Rectangle<int> r,
                      juce::Colour colour, bool gradient, bool mono) const
{
    const auto columns = stripColumns(buffer, channel, r.getWidth(), mono);
    if (columns.empty())
        return;
    // The loudest sample reaches 47 percent of the height from the centre: 37.6 pixels in an 80
    // pixel strip, whatever its level. Dividing is possible because stripColumns returns nothing
    // for near silence.
    const float scale = (float) r.getHeight() * 0.47f / columns.back().getEnd();
    const int centre = r.getY() + r.getHeight() / 2;
    juce::Path path;
    for (int c = 0; c < r.getWidth(); ++c)
    {
        const auto column = columns[(size_t) c];
        // The minimum height of half a pixel keeps quiet passages visible as a thin line.
        path.addRectangle((float) (r.getX() + c), (float) centre - column.getEnd() * scale, 0.93f,
                          juce::jmax(0.5f, column.getLength() * scale));
    }
    if (gradient)
    {
        juce::ColourGradient fill(colour, (float) r.getX(), 0.0f, purple, (float) r.getRight(), 0.0f, false);
        fill.addColour(0.48, juce::Colour(0xff65c8fcu));
        g.setGradientFill(fill);
    }
    else
        g.setColour(colour);
    g.fillPath(path);
}

namespace
{
// The first render sample in [i, j) whose source position is at least target, or j when there is none.
int firstAtLeast(const float* positions, int i, int j, double target)
{
    // The halving needs positions that do not fall between i and j. Entries below mid are ruled
    // out when mid is too small, and mid itself stays in play when it qualifies, so lo ends on the
    // first match.
    int lo = i, hi = j;
    while (lo < hi)
    {
        const int mid = lo + (hi - lo) / 2;
        if ((double) positions[mid] >= target)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}
}

void Screen::fadeOverlay(juce::Graphics& g, const juce::AudioBuffer<float>& positions)
{
    // Cleared before the early returns, so handles from an earlier paint cannot be grabbed when
    // none are drawn now.
    fadeHandles[0] = fadeHandles[1] = -1;
    const Layer layer = processor.layer(selected);
    if (layer.frames <= 0 || selected >= positions.getNumChannels())
        return;
    const int n = juce::jmin(previewLength, positions.getNumSamples());
    const float* pos = positions.getReadPointer(selected);
    // A negative position marks a render sample with no source frame. i and j become the first and
    // last samples that have one, and both fades are drawn between them.
    int i = 0;
    while (i < n && pos[i] < 0.0f)
        ++i;
    if (i >= n - 1)
        return;
    int j = n - 1;
    while (j > i && pos[j] < 0.0f)
        --j;
    if (j <= i)
        return;

    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(32, 108, 1136, 84);
    const auto& lp = processor.layerParams[selected];
    // Gives pixels from the left edge of the plot, which itself starts at 39; callers add that
    // offset.
    auto xOf = [this](int s) { return (int) std::round(((double) s / previewLength - scroll) * zoom * 1120.0); };

    auto handle = [&](int which, double shownMs, int k, int from)
    {
        const int p = xOf(k);
        const int x = p + 39;
        g.setColour(gold);
        // The ramp is drawn even if its handle is scrolled out of view, since part of it may still
        // be visible; the clip region cuts the rest. Only a visible handle is recorded for the
        // mouse.
        g.drawLine((float) (xOf(from) + 39), 186.0f, (float) x, 119.0f, 1.5f);
        if (p < 0 || p > 1120)
            return;
        fadeHandles[which] = x;
        g.setColour(gold);
        g.fillEllipse((float) (x - 5), 114.0f, 10.0f, 10.0f);
        // The tag sits inside the faded region: right of the IN handle, left of the OUT handle.
        const juce::Rectangle<int> tag =
            which == 0 ? juce::Rectangle<int>(x + 7, 111, 54, 17) : juce::Rectangle<int>(x - 61, 111, 54, 17);
        box(g, tag, bg, 6.0f);
        label(g, tag, juce::String(which == 0 ? "IN " : "OUT ") + juce::String(shownMs, 1), 11.0f, gold, true,
              juce::Justification::centred);
    };

    // The parameter is an offset to the layer's own fade, and the sum cannot go below 0.
    const double inMs = juce::jmax(0.0, (double) layer.inMs + (double) lp.inMs->get());
    // Converts the fade end to a source frame. A 10 ms fade at 44100 Hz ends 441 frames after the
    // start point; the search then finds the render sample that plays that frame.
    const double inSource = inMs * 0.001 * layer.rate + (double) layer.frames * layer.startFraction;
    handle(0, inMs, firstAtLeast(pos, i, j, inSource), i);

    const double outMs = juce::jmax(0.0, (double) layer.outMs + (double) lp.outMs->get());
    const double outSource = (double) layer.frames * layer.endFraction - outMs * 0.001 * layer.rate;
    handle(1, outMs, firstAtLeast(pos, i, j, outSource), j);
}

// Reverses fadeOverlay: pointer x to render sample, to source position, to fade length, to
// parameter offset.
void Screen::fadeDragTo(int x, const juce::AudioBuffer<float>& positions)
{
    if (fadeDrag < 0 || selected >= positions.getNumChannels())
        return;
    const Layer layer = processor.layer(selected);
    const int n = juce::jmin(previewLength, positions.getNumSamples());
    if (n <= 0)
        return;
    const int d = juce::jlimit(0, n - 1, (int) (((x - 39) / (zoom * 1120.0) + scroll) * previewLength));
    // Over a sample that plays no source frame there is no length to derive, so the parameter
    // keeps its last value.
    const double position = positions.getSample(selected, d);
    if (position < 0.0 || layer.rate <= 0.0)
        return;
    const auto& lp = processor.layerParams[selected];
    const double distance = fadeDrag == 0 ? position - (double) layer.frames * layer.startFraction
                                          : (double) layer.frames * layer.endFraction - position;
    const double own = fadeDrag == 0 ? layer.inMs : layer.outMs;
    Param* target = fadeDrag == 0 ? lp.inMs : lp.outMs;
    // The layer's own fade is subtracted because the parameter holds only the difference: a handle
    // 20 ms from the start of a layer with a 12 ms fade sets 8.
    const double v = juce::jlimit(-1500.0, 1500.0, distance * 1000.0 / layer.rate - own);
    target->setValueNotifyingHost(target->convertTo0to1((float) v));
}

void Screen::mouseDown(const juce::MouseEvent& e)
{
    // The pickers of the Amp env, Morph, Synth and Pitch pages and Drive Lab curve drawing take their
    // presses here, before the gestures below, once those pages are built.
    const int x = e.x, y = e.y;
    pressX = x;
    // The handles are tested before scrolling because both areas overlap from y 110 on. When both
    // handles are within 13 pixels, IN wins.
    if (layerView && preview != nullptr && y >= 108 && y <= 137)
    {
        int handle = -1;
        if (fadeHandles[0] >= 0 && std::abs(x - fadeHandles[0]) <= 13)
            handle = 0;
        else if (fadeHandles[1] >= 0 && std::abs(x - fadeHandles[1]) <= 13)
            handle = 1;
        if (handle >= 0)
        {
            fadeDrag = handle;
            // One snapshot at the press makes the whole drag a single undo step.
            remember();
            const auto& lp = processor.layerParams[selected];
            (handle == 0 ? lp.inMs : lp.outMs)->beginChangeGesture();
            return;
        }
    }
    if (y >= 110 && y <= 198)
    {
        dragOrigin = scroll;
        scrolling = true;
        return;
    }
    if (!anyPageFlag() && pageIndex == 0 && y >= 302 && y <= 649)
    {
        // Rows are 29 pixels high from y 302, so the accepted range gives rows 0 to 11.
        const int row = (y - 302) / 29;
        selected = row;
        repaint();
        if (x >= 200 && x <= 420)
        {
            const auto& lp = processor.layerParams[row];
            layerDrag = row;
            // The shift is split into whole milliseconds and a fine part in microseconds, joined
            // here into one start value. dragOrigin holds a scroll fraction instead while
            // scrolling.
            dragOrigin = lp.shiftMs->get() + 0.001f * processor.fineUs[row]->get();
            remember();
            lp.shiftMs->beginChangeGesture();
            processor.fineUs[row]->beginChangeGesture();
        }
    }
}

void Screen::mouseDrag(const juce::MouseEvent& e)
{
    const int distance = e.x - pressX;
    if (fadeDrag >= 0)
    {
        if (preview != nullptr)
            fadeDragTo(e.x, preview->layerPositions);
        return;
    }
    if (layerDrag >= 0 && !scrolling)
    {
        // Movement is measured from the press, so rounding does not add up over a drag. At zoom 1
        // a pixel is about 2.29 ms; Shift makes it 0.01 ms.
        const double step = e.mods.isShiftDown() ? 0.01 : 500.0 / (zoom * 218.0);
        const double t = juce::jlimit(-500.0, 500.0, (double) dragOrigin + distance * step);
        Param* shift = processor.layerParams[layerDrag].shiftMs;
        Param* fine = processor.fineUs[layerDrag];
        // The order matters: the fine part is the remainder after the value shift reads back. If t
        // is 12.34 and shift reads 12.3, fine receives 40.
        shift->setValueNotifyingHost(shift->convertTo0to1((float) t));
        fine->setValueNotifyingHost(fine->convertTo0to1((float) ((t - (double) shift->get()) * 1000.0)));
        return;
    }
    if (scrolling)
    {
        // Moving right lowers scroll, so the curve follows the pointer. The upper limit keeps the
        // window inside the render; at zoom 1 it is 0 and nothing moves.
        scroll =
            juce::jlimit(0.0f, 1.0f - 1.0f / (float) zoom, dragOrigin - (float) distance / ((float) zoom * 1120.0f));
        repaint();
    }
}

void Screen::mouseUp(const juce::MouseEvent&)
{
    // Closes the gestures opened in mouseDown, which must happen before the drag indices are
    // cleared below.
    if (layerDrag >= 0)
    {
        processor.layerParams[layerDrag].shiftMs->endChangeGesture();
        processor.fineUs[layerDrag]->endChangeGesture();
    }
    if (fadeDrag >= 0)
    {
        const auto& lp = processor.layerParams[selected];
        (fadeDrag == 0 ? lp.inMs : lp.outMs)->endChangeGesture();
    }
    layerDrag = -1;
    fadeDrag = -1;
    drawingCurve = false;
    scrolling = false;
}

void Screen::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (!anyPageFlag() && pageIndex == 0 && e.y >= 302 && e.y <= 649 && e.x >= 200 && e.x <= 420)
    {
        // The row needs no selecting here, as the press before has already done so in mouseDown.
        layerView = true;
        repaint();
    }
}
}
