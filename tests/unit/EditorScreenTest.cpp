// The editor's main screen and widgets, rendered and driven headless: layout, page switching, the
// widgets' paint and mouse behaviour, the kit search, the strip's columns and the painted readouts.
#include "analysis/Preview.h"
#include "core/Rudo.h"
#include "editor/Panel.h"
#include "editor/Screen.h"
#include "support/FixtureBank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <dirent.h>
#include <thread>

using zazodur::Key;
using zazodur::KitSearch;
using zazodur::Screen;
using zazodur::Value;

namespace
{
// The fixture writes one bank of five kits to disk for the whole suite, while each test builds its
// own Rudo and so starts from default parameters. An edit made by one test therefore does not
// reach the next through the processor.
struct EditorFixture : ::testing::Test
{
    static void SetUpTestSuite()
    {
        // The order of the names is the kit index that the tests rely on: index 0 is "Acoustic /
        // Deep / Round", shown at start-up, and index 4 is the last, where stepping back from 0
        // must land. The five kits share the same single layer.
        bank = new FixtureBank;
        FixtureBank::LayerSpec body;
        body.frames = FixtureBank::kick(48000.0, 0.3);
        const char* names[] { "Acoustic / Deep / Round", "Acoustic / Tight / Punch", "Electronic / Hard / Round",
                              "Lo-fi / Dusty / Thump", "Electronic / Soft / Sub" };
        for (auto* name : names)
            bank->addKit({ name, { body } });
        folder = new juce::File(bank->write());
    }
    static void TearDownTestSuite()
    {
        // Deleting the juce::File frees only the object holding the path. It does not remove the
        // folder it names.
        delete folder;
        delete bank;
    }

    // Dereferences the shared folder, so SetUpTestSuite must have run before a fixture object is
    // built. The test framework keeps that order.
    EditorFixture() : use(*folder) {}

    // Returns null both when no parameter has that name and when the match is not a Param, so a
    // renamed parameter shows up as a null result. The 256 is the length limit passed to getName,
    // long enough that the names used here are not cut short.
    Param* find(const juce::String& name)
    {
        for (auto* p : processor.getParameters())
            if (p->getName(256) == name)
                return dynamic_cast<Param*>(p);
        return nullptr;
    }

    // Identifies a key by its exact rectangle instead of its caption, since captions can change
    // while the screen runs. Moving or resizing a key by one pixel makes this return null. Bounds
    // are relative to the parent, and the first match wins.
    Key* keyAt(Screen& s, juce::Rectangle<int> r)
    {
        for (auto* k : s.keyList)
            if (k->getBounds() == r)
                return k;
        return nullptr;
    }

    static FixtureBank* bank;
    static juce::File* folder;
    // Declared before the processor on purpose: members are built in this order and destroyed in
    // reverse, so the bank is in use before Rudo is constructed and until after it is gone.
    FixtureBank::Use use;
    Rudo processor { nullptr, false, false };
};
FixtureBank* EditorFixture::bank = nullptr;
juce::File* EditorFixture::folder = nullptr;

// Counts the host notifications of one processor.
struct HostSpy : juce::AudioProcessorListener
{
    // Stores one entry for each notification, repeats included, so size() counts the changes and
    // contains() tells which parameter moved.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override { changed.add(index); }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++begun; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { ++ended; }
    juce::Array<int> changed;
    // Counted separately so that a gesture that was begun but not ended shows up as a difference
    // between the two.
    int begun = 0, ended = 0;
};

// Builds a synthetic event in the component's own coordinates. The last argument marks it as
// dragged whenever at differs from down, so a press passes the same point twice. Pass clicks = 2
// for the events of a double click.
juce::MouseEvent mouse(juce::Component& c, juce::Point<int> at, juce::Point<int> down, int clicks = 1,
                       juce::ModifierKeys mods = {})
{
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at.toFloat(), mods, 1.0f, 0.0f, 0.0f,
                            0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(), down.toFloat(),
                            juce::Time::getCurrentTime(), clicks, at != down);
}

// A press at from, a drag to to and a release there.
void drag(juce::Component& c, juce::Point<int> from, juce::Point<int> to, juce::ModifierKeys mods = {})
{
    // The handlers are called directly, so hit testing and the enabled state play no part. The
    // press and the release carry the same modifiers as the drag, and one single mouseDrag covers
    // the whole distance.
    c.mouseDown(mouse(c, from, from, 1, mods));
    c.mouseDrag(mouse(c, to, from, 1, mods));
    c.mouseUp(mouse(c, to, from, 1, mods));
}

juce::Colour pixel(juce::Component& c, int x, int y)
{
    // Scale 1.0 makes image pixels equal component coordinates whatever the display's own scale.
    // Each call paints the component afresh, so state set just before it is seen.
    return c.createComponentSnapshot(c.getLocalBounds(), false, 1.0f).getPixelAt(x, y);
}
}

TEST(EditorPalette, HelpersAndAccents)
{
    // Padding applies only below two digits: 5 becomes "05", while 123 keeps its three digits and
    // is not cut.
    EXPECT_EQ(zazodur::two(5), "05");
    EXPECT_EQ(zazodur::two(0), "00");
    EXPECT_EQ(zazodur::two(123), "123");
    // Indices 6 and 0 give the same mint, and 11 still yields a colour.
    EXPECT_EQ(zazodur::accent(6), zazodur::mint);
    EXPECT_EQ(zazodur::accent(0), zazodur::mint);
    EXPECT_EQ(zazodur::accent(2), juce::Colour(0xff70c6ffu));
    EXPECT_EQ(zazodur::accent(11), juce::Colour(0xffe0da73u));
    EXPECT_EQ(Screen::sky, juce::Colour(0xff74ceffu));

    // The 0.01 step lets the parameter hold 0.49, just under the switching point. The two cases
    // pin the threshold: 0.5 counts as on and toggles to 0, 0.49 counts as off and toggles to 1.
    Param sw(juce::ParameterID { "sw", 1 }, "sw", juce::NormalisableRange<float>(0.0f, 1.0f, 0.01f), 0.5f);
    zazodur::toggle(&sw);
    EXPECT_EQ(sw.get(), 0.0f);
    zazodur::put(&sw, 0.49f);
    zazodur::toggle(&sw);
    EXPECT_EQ(sw.get(), 1.0f);
}

TEST_F(EditorFixture, ASmallestWindowScalesClicksOntoTheSurface)
{
    // createEditor hands ownership to the caller, so the unique_ptr deletes the editor. That
    // happens before the fixture destroys the processor the editor refers to.
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    auto* panel = dynamic_cast<Panel*>(editor.get());
    ASSERT_NE(panel, nullptr);
    // 900 x 570 is three quarters of the 1200 x 760 surface, so a window point is divided by 0.75:
    // (450, 285) becomes (600, 380), centre to centre.
    panel->setSize(900, 570);
    EXPECT_EQ(panel->screen.getLocalPoint(panel, juce::Point<int>(450, 285)), juce::Point<int>(600, 380));
    // The window's constrainer keeps it within its limits and at its aspect.
    auto* constrainer = panel->getConstrainer();
    const auto screenArea = juce::Desktop::getInstance().getDisplays().getTotalBounds(true);
    juce::Rectangle<int> bounds(0, 0, 600, 300);
    // The four flags name the edges being stretched: top, left, bottom, right. Here the bottom
    // right corner is dragged, and 600 x 300 is too small both ways, so both minimums must take
    // hold.
    constrainer->checkBounds(bounds, panel->getBounds(), screenArea, false, false, true, true);
    EXPECT_GE(bounds.getWidth(), 900);
    EXPECT_GE(bounds.getHeight(), 570);
    // A square request breaks the aspect as well as the maximum. The largest window, 1800 x 1140,
    // is 1.5 times the surface and has the same ratio of about 1.579.
    bounds = { 0, 0, 4000, 4000 };
    constrainer->checkBounds(bounds, panel->getBounds(), screenArea, false, false, true, true);
    EXPECT_LE(bounds.getWidth(), 1800);
    EXPECT_LE(bounds.getHeight(), 1140);
    EXPECT_NEAR((double) bounds.getWidth() / bounds.getHeight(), 1200.0 / 760.0, 0.01);
}

TEST_F(EditorFixture, HeaderCompareRowTabsAndMastersAreWhereTheTablesPutThem)
{
    Screen s(processor);
    struct Row
    {
        juce::Rectangle<int> r;
        const char* caption;
        juce::Colour colour;
    };
    // Each row gives bounds, caption and colour. The bounds are the lookup key, so a layout change
    // needs the same change here and in the other tests that find keys by rectangle.
    const Row rows[] {
        { { 258, 17, 34, 34 }, "<", zazodur::mint },
        { { 577, 17, 55, 34 }, "Find", zazodur::mint },
        { { 636, 17, 34, 34 }, ">", zazodur::mint },
        { { 690, 17, 29, 34 }, "-", zazodur::mint },
        { { 783, 17, 29, 34 }, "+", zazodur::mint },
        { { 820, 17, 92, 34 }, "Play", zazodur::mint },
        { { 932, 17, 68, 34 }, "Undo", zazodur::mint },
        { { 1004, 17, 68, 34 }, "Redo", zazodur::mint },
        { { 1080, 17, 100, 34 }, "Reset...", zazodur::mint },
        { { 34, 82, 87, 25 }, "Output", zazodur::purple },
        { { 349, 82, 35, 25 }, "A", zazodur::mint },
        { { 388, 82, 35, 25 }, "B", zazodur::mint },
        { { 428, 82, 108, 25 }, "Copy A > B", zazodur::mint },
        { { 548, 82, 127, 25 }, "Note   /   Listening...", zazodur::purple },
        { { 687, 82, 99, 25 }, "Morph", Screen::sky },
        { { 790, 82, 99, 25 }, "Variants", zazodur::purple },
        { { 893, 82, 99, 25 }, "Match WAV", zazodur::gold },
        { { 1003, 83, 38, 24 }, "1x", zazodur::mint },
        { { 1045, 83, 38, 24 }, "2x", zazodur::mint },
        { { 1087, 83, 38, 24 }, "4x", zazodur::mint },
        { { 1129, 83, 38, 24 }, "8x", zazodur::mint },
        { { 20, 230, 67, 34 }, "Layers", zazodur::mint },
        { { 91, 230, 85, 34 }, "Drive Lab", zazodur::gold },
        { { 180, 230, 75, 34 }, "Pitch", zazodur::purple },
        { { 259, 230, 74, 34 }, "Synth", Screen::sky },
    };
    for (const auto& row : rows)
    {
        auto* k = keyAt(s, row.r);
        // Stops the test at the first missing key and names its caption, since the checks below
        // dereference the pointer.
        ASSERT_NE(k, nullptr) << row.caption;
        EXPECT_EQ(k->shownCaption(), row.caption);
        EXPECT_EQ(k->colour, row.colour) << row.caption;
        // The rectangle alone does not prove where a key lives, because bounds are relative to the
        // parent. This makes sure that the key sits on the screen itself and not inside a page
        // container.
        EXPECT_EQ(k->getParentComponent(), &s) << row.caption;
    }
    ASSERT_NE(s.kitKey, nullptr);
    EXPECT_EQ(s.kitKey->getBounds(), juce::Rectangle<int>(296, 17, 277, 34));
    EXPECT_EQ(s.kitKey->shownCaption(), "Acoustic / Deep / Round     v");
    EXPECT_EQ(keyAt(s, { 577, 17, 55, 34 })->getTooltip(), "Search by kit name or style");

    const char* params[] { "Snap", "Fall", "Root", "Kit FX", "Width", "Heat", "Tone", "Output" };
    const char* captions[] { "SNAP ST", "FALL MS", "ROOT", "KIT FX", "WIDTH", "HEAT DB", "TONE DB", "OUTPUT DB" };
    ASSERT_EQ(s.valueList.size(), 8);
    for (int i = 0; i < 8; ++i)
    {
        auto* v = s.valueList[i];
        EXPECT_EQ(v->param->getName(256), params[i]);
        // Boxes are 139 wide at a pitch of 146, which leaves 7 pixels between them. The last one
        // starts at 20 + 146 * 7 = 1042 and ends at 1181.
        EXPECT_EQ(v->getBounds(), juce::Rectangle<int>(20 + 146 * i, 666, 139, 52));
        EXPECT_EQ(v->labelText, captions[i]);
        // Index 5 is Heat, the one box of the row in gold.
        EXPECT_EQ(v->colour, i == 5 ? zazodur::gold : zazodur::mint);
    }
    // Undo and Redo are disabled while their lists are empty.
    EXPECT_FALSE(keyAt(s, { 932, 17, 68, 34 })->isEnabled());
    EXPECT_FALSE(keyAt(s, { 1004, 17, 68, 34 })->isEnabled());
    // The search overlay lies above everything else but the tooltips.
    EXPECT_EQ(s.getChildComponent(s.getNumChildComponents() - 1), &s.tooltips);
    // JUCE paints children in index order, so the highest index is frontmost and the one before it
    // lies directly beneath.
    EXPECT_EQ(s.getChildComponent(s.getNumChildComponents() - 2), &s.kitSearch);
    EXPECT_FALSE(s.kitSearch.isVisible());
    EXPECT_EQ(s.kitSearch.getBounds(), juce::Rectangle<int>(0, 0, 1200, 760));
}

TEST_F(EditorFixture, PagesShowTheirContainerSetTheirFlagsAndHints)
{
    Screen s(processor);
    EXPECT_EQ(s.status, "Drag a waveform to move a layer. Click a name to swap it.");
    EXPECT_TRUE(s.pages[0].isVisible());
    // Set by hand to tell the pages apart: page(1) must leave the layer view on, while page(7)
    // further down must turn it off.
    s.layerView = true;
    s.page(1);
    EXPECT_TRUE(s.labShown);
    EXPECT_TRUE(s.layerView);
    EXPECT_EQ(s.status, "Select a stage and enable it to hear its effect.");
    s.page(7);
    // Checks all nine containers, so a page left visible under the new one fails as well as a page
    // that is not shown.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(s.pages[i].isVisible(), i == 7) << i;
    EXPECT_FALSE(s.layerView);
    EXPECT_EQ(s.pageIndex, 7);
    EXPECT_FALSE(s.labShown);
    EXPECT_EQ(s.status,
              "Drag a point to shape layer gain. Alt-click to reset one point. Times are measured from note-on.");
    // Any value other than -1 would do here. It lets the test see that page(3) drops the layer of
    // the readout.
    s.tunerLayer = 4;
    s.page(3);
    EXPECT_EQ(s.tunerLayer, -1);
    EXPECT_TRUE(s.synthShown);
    // Page 3 has no index of its own: it shows container 0 with synthShown set. The keys must
    // therefore look at the flag too, or Layers would light together with Synth.
    EXPECT_EQ(s.pageIndex, 0);
    EXPECT_TRUE(keyAt(s, { 259, 230, 74, 34 })->isOn());
    EXPECT_FALSE(keyAt(s, { 20, 230, 67, 34 })->isOn());
    keyAt(s, { 893, 82, 99, 25 })->onClick();
    // This key opens page 6 and must clear synthShown on the way. If the flag stayed set, it would
    // still mark the synth page as shown.
    EXPECT_EQ(s.pageIndex, 6);
    EXPECT_FALSE(s.synthShown);
    EXPECT_TRUE(keyAt(s, { 893, 82, 99, 25 })->isOn());
}

TEST_F(EditorFixture, HeaderKeysStepTheNoteChooseKitsAndPlay)
{
    Screen s(processor);
    auto* minus = keyAt(s, { 690, 17, 29, 34 });
    auto* plus = keyAt(s, { 783, 17, 29, 34 });
    // The note stops at both ends of the MIDI range and does not wrap, unlike the kit keys below.
    s.note = 0;
    minus->onClick();
    EXPECT_EQ(s.note, 0);
    s.note = 127;
    plus->onClick();
    EXPECT_EQ(s.note, 127);
    keyAt(s, { 820, 17, 92, 34 })->onClick();
    // Play leaves the current note in an atomic of the processor. No audio block runs in this
    // test, so the value is still there to be read.
    EXPECT_EQ(processor.pendingTrigger.load(), 127);

    keyAt(s, { 258, 17, 34, 34 })->onClick(); // "<" from the first kit wraps to the last
    EXPECT_EQ(processor.currentKit(), 4);
    keyAt(s, { 636, 17, 34, 34 })->onClick();
    EXPECT_EQ(processor.currentKit(), 0);
    EXPECT_EQ(s.status, "Layer edits carry across kits. Reset clears edits.");

    // Zoom keys set the factor, go back to the start and light the key of their factor.
    s.scroll = 0.5f;
    keyAt(s, { 1087, 83, 38, 24 })->onClick();
    EXPECT_EQ(s.zoom, 4);
    EXPECT_EQ(s.scroll, 0.0f);
    EXPECT_TRUE(keyAt(s, { 1087, 83, 38, 24 })->isOn());
    EXPECT_FALSE(keyAt(s, { 1003, 83, 38, 24 })->isOn());
}

namespace
{
// Calls paintButton directly with chosen hover and press flags, so the fills can be tested without
// a real mouse over the key.
struct OpenKey : Key
{
    using Key::Key;
    juce::Colour fillAt(bool over, bool down, int x = 40, int y = 3)
    {
        // The image starts out cleared to transparent, so a pixel that paintButton leaves alone
        // reads as alpha 0. The check of a clear key depends on that.
        juce::Image image(juce::Image::ARGB, getWidth(), getHeight(), true);
        juce::Graphics g(image);
        paintButton(g, over, down);
        return image.getPixelAt(x, y);
    }
};
}

TEST(EditorKey, HoverAndPressFills)
{
    OpenKey k("Go");
    k.setSize(80, 30);
    k.colour = zazodur::gold;
    EXPECT_EQ(k.fillAt(false, false), zazodur::cell);
    // Hover picks the fill first and a press then darkens whatever was picked. An unlit key goes
    // from cell to edge and then darker edge, a lit one from its colour to a brighter one and then
    // to that darkened.
    EXPECT_EQ(k.fillAt(true, false), zazodur::edge);
    EXPECT_EQ(k.fillAt(true, true), zazodur::edge.darker(0.2f));
    k.isOn = [] { return true; };
    EXPECT_EQ(k.fillAt(true, false), zazodur::gold.brighter(0.15f));
    EXPECT_EQ(k.fillAt(false, true), zazodur::gold.darker(0.2f));
    EXPECT_EQ(k.fillAt(true, true), zazodur::gold.brighter(0.15f).darker(0.2f));
    // An empty isOn function counts as off, so painting must test it before calling it.
    k.isOn = {};
    // A clear key has no fill at rest but still shows the hover fill, so it stays recognisable as
    // a key.
    k.clear = true;
    EXPECT_EQ(k.fillAt(false, false).getAlpha(), 0);
    EXPECT_EQ(k.fillAt(true, false), zazodur::edge);
    // A disabled key keeps its fill.
    k.clear = false;
    k.setEnabled(false);
    EXPECT_EQ(k.fillAt(false, false), zazodur::cell);
    // "Play" gets its triangle in the caption colour; "play" does not.
    OpenKey play("Play");
    play.setSize(92, 34);
    // At 92 x 34 the point (20, 17) lies inside the triangle, left of the caption. The match on
    // "Play" is case sensitive, so the lower-case key shows its plain fill at the same point.
    EXPECT_EQ(play.fillAt(false, false, 20, 17), zazodur::ink);
    OpenKey lower("play");
    lower.setSize(92, 34);
    EXPECT_EQ(lower.fillAt(false, false, 20, 17), zazodur::cell);
}

TEST(EditorKey, FillsAndCaptions)
{
    Key k("Go");
    k.setSize(80, 30);
    EXPECT_EQ(pixel(k, 40, 3), zazodur::cell);
    k.colour = zazodur::gold;
    k.isOn = [] { return true; };
    EXPECT_EQ(pixel(k, 40, 3), zazodur::gold);
    k.isOn = {};
    k.clear = true;
    EXPECT_EQ(pixel(k, 40, 3).getAlpha(), 0);
    // A caption function takes precedence over the text given to the constructor, so the key shows
    // this text instead of "Go".
    k.caption = [] { return juce::String("Ref: L03  v"); };
    EXPECT_EQ(k.shownCaption(), "Ref: L03  v");
    // The chevron is drawn in the caption colour near the right edge.
    k.clear = false;
    EXPECT_NE(pixel(k, 67, 16), zazodur::cell);
    Key narrow("Play");
    // At 4 pixels wide there is practically no room for the triangle or the caption, and painting
    // must cope with that without throwing.
    narrow.setSize(4, 30);
    EXPECT_NO_THROW(narrow.createComponentSnapshot(narrow.getLocalBounds()));
}

TEST_F(EditorFixture, ValueDragStepsGesturesAndHost)
{
    HostSpy spy;
    processor.addListener(&spy);
    Param* width = find("Width");
    ASSERT_NE(width, nullptr);
    Value v(width, zazodur::mint, "WIDTH");
    v.setBounds(0, 0, 139, 52);
    int hooks = 0;
    v.onDragStart = [&] { ++hooks; };
    const float start = width->get();
    const auto& range = width->range;
    // By default a drag of 290 pixels covers the whole range, whatever the units of the parameter.
    const float perPixel = (range.end - range.start) / 290.0f;

    v.mouseDown(mouse(v, { 50, 20 }, { 50, 20 }));
    v.mouseDrag(mouse(v, { 55, 20 }, { 50, 20 }));
    v.mouseDrag(mouse(v, { 60, 20 }, { 50, 20 }));
    EXPECT_NEAR(width->get(), range.snapToLegalValue(start + 10 * perPixel), 1e-4);
    // Back at the press point the value must be the starting one again. That holds only if the
    // offset is taken from the press; adding up snapped steps could leave a rounding error behind.
    v.mouseDrag(mouse(v, { 50, 20 }, { 50, 20 }));
    EXPECT_NEAR(width->get(), start, 1e-4);
    v.mouseUp(mouse(v, { 50, 20 }, { 50, 20 }));
    // Three drag events still make one hook call and one begin and end pair, so the host can treat
    // the whole drag as a single edit.
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(spy.begun, 1);
    EXPECT_EQ(spy.ended, 1);
    EXPECT_GE(spy.changed.size(), 2);
    EXPECT_TRUE(spy.changed.contains(width->getParameterIndex()));

    // Shift scales the step by 0.05, so 10 pixels move the value as far as half a pixel would
    // without it. The value is still snapped to the parameter's grid.
    drag(v, { 50, 20 }, { 60, 20 }, juce::ModifierKeys::shiftModifier);
    EXPECT_NEAR(width->get(), range.snapToLegalValue(start + 10 * perPixel * 0.05f), 1e-4);
    // Past the end the value stops at the range.
    drag(v, { 0, 20 }, { 100000, 20 });
    EXPECT_EQ(width->get(), range.end);
    // A double click resets to the default in one gesture of its own; its second press starts no drag.
    const int begunBefore = spy.begun;
    // Events arrive in the order a real double click delivers them. If the second press also
    // opened a gesture, begun would rise by two instead of one.
    v.mouseDown(mouse(v, { 50, 20 }, { 50, 20 }, 2));
    v.mouseDoubleClick(mouse(v, { 50, 20 }, { 50, 20 }, 2));
    v.mouseUp(mouse(v, { 50, 20 }, { 50, 20 }, 2));
    EXPECT_EQ(width->get(), width->convertFrom0to1(v.defaultNormalised()));
    EXPECT_EQ(spy.begun, begunBefore + 1);
    EXPECT_EQ(spy.ended, spy.begun);
    // The spy is a local and dies before the processor, which would otherwise keep a pointer to
    // it.
    processor.removeListener(&spy);
}

TEST_F(EditorFixture, ValueStepRulesTextAndBar)
{
    struct Case
    {
        const char* name;
        double step;
    };
    const Case cases[] { { "Body length ms", 4.0 }, { "Env length ms", 1.0 }, { "Donor end ms", 8.0 },
                         { "L1 Stretch", 0.01 },    { "L1 Shift ms", 1.0 },   { "Fall", 1.0 / 290.0 } };
    for (const auto& c : cases)
    {
        Param* p = find(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        Value v(p, zazodur::mint, {});
        // Fall has no fixed step, so its expected value comes from its own range over 290 pixels.
        // The others move by a fixed amount per pixel, independent of their range.
        const double step = juce::String(c.name) == "Fall" ? (p->range.end - p->range.start) / 290.0 : c.step;
        EXPECT_DOUBLE_EQ(v.stepPerPixel(false), step) << c.name;
        EXPECT_DOUBLE_EQ(v.stepPerPixel(true), step * 0.05) << c.name;
    }

    Param* root = find("Root");
    Value rootBox(root, zazodur::mint, "ROOT");
    // The lowest value of Root is shown as a word, and ordinary notes are shown without decimals.
    zazodur::put(root, -1.0f);
    EXPECT_EQ(rootBox.text(), "Auto");
    zazodur::put(root, 40.0f);
    EXPECT_EQ(rootBox.text(), "40");
    Param* donorEnd = find("Donor end ms");
    Value donorBox(donorEnd, zazodur::mint, {});
    zazodur::put(donorEnd, 0.0f);
    EXPECT_EQ(donorBox.text(), "Full");
    Param* envLength = find("Env length ms");
    Value envBox(envLength, zazodur::mint, {});
    zazodur::put(envLength, 0.0f); // clamps to its 5 ms minimum; 0 reads "Full" only for "Donor end ms"
    EXPECT_EQ(envBox.text(), "5.0");

    // At its default the bar is a 2-pixel mark at the default's place on the track.
    Param* tone = find("Tone");
    Value toneBox(tone, zazodur::gold, {});
    toneBox.setSize(108, 30);
    const auto image = toneBox.createComponentSnapshot(toneBox.getLocalBounds(), false, 1.0f);
    // In a box 108 wide the track is 100 pixels long and starts at x 4, so the mark sits at 4 plus
    // the default in percent. The probes 4 to the right and 3 to the left must miss it, which
    // tells a mark from a filled bar.
    const int mark = 4 + (int) (toneBox.defaultNormalised() * 100.0f);
    EXPECT_EQ(image.getPixelAt(mark, 27), zazodur::gold);
    EXPECT_NE(image.getPixelAt(mark + 4, 27), zazodur::gold);
    EXPECT_NE(image.getPixelAt(mark - 3, 27), zazodur::gold);
}

TEST_F(EditorFixture, ValueFineRemainderKeepsTheExactOffset)
{
    Param* shift = processor.layerParams[0].shiftMs;
    Param* fine = processor.fineUs[0];
    zazodur::put(shift, 2.0f);
    // The offset is split over two parameters, milliseconds in shift and microseconds in fine.
    // Both start at known values so that the sum can be checked.
    zazodur::put(fine, 0.0f);
    Value v(shift, zazodur::mint, {});
    v.fine = fine;
    v.setBounds(0, 0, 60, 24);
    drag(v, { 10, 10 }, { 11, 10 });
    // With a fine parameter attached one pixel moves 0.25 ms, so 2.0 becomes 2.25.
    EXPECT_NEAR(v.combined(), 2.25, 1e-4);
    // The coarse part cannot hold 2.25, so 50 microseconds remain: 2.2 plus 50 or 2.3 minus 50,
    // depending on the rounding. Both are right, hence the absolute value.
    EXPECT_TRUE(std::abs(fine->get()) == 50.0f) << fine->get();
    EXPECT_EQ(v.text(), "2.250");
    drag(v, { 10, 10 }, { 100000, 10 });
    // At the end of the range the remainder must be 0, or the sum of the two would lie beside the
    // limit.
    EXPECT_EQ(shift->get(), shift->range.end);
    EXPECT_EQ(fine->get(), 0.0f);
    v.mouseDoubleClick(mouse(v, { 10, 10 }, { 10, 10 }, 2));
    EXPECT_EQ(fine->get(), 0.0f);
}

TEST_F(EditorFixture, ValueHookOfTheScreenSelectsTheLayer)
{
    Screen s(processor);
    s.refLayer = 4;
    // val() creates the box, adds it to the given parent and to valueList, and sets the drag hook
    // that ties it to a layer.
    auto* v = s.val(s, { 400, 400, 80, 24 }, processor.layerParams[4].gainDb, zazodur::mint, {});
    EXPECT_EQ(v->getParentComponent(), &s);
    EXPECT_EQ(s.valueList.getLast(), v);
    drag(*v, { 10, 10 }, { 20, 10 });
    EXPECT_EQ(s.selected, 4);
    // Starting a drag on a layer's parameter selects that layer and drops the reference layer.
    EXPECT_EQ(s.refLayer, -1);
    auto* other = s.val(s, { 400, 430, 80, 24 }, find("Width"), zazodur::mint, {});
    drag(*other, { 10, 10 }, { 20, 10 });
    // Width belongs to no layer, so dragging it must leave the selection where it was.
    EXPECT_EQ(s.selected, 4);
}

TEST(EditorKitSearch, FiltersByNameStyleAndNumber)
{
    const juce::StringArray items { "Acoustic / Deep / Round",
                                    "Acoustic / Tight / Punch",
                                    "Electronic / Hard / Round",
                                    "Lo-fi / Dusty / Thump",
                                    "Electronic / Soft / Sub",
                                    "Six",
                                    "Seven Round" };
    int picked = -1;
    KitSearch k(items, [&](int n) { picked = n; });
    auto query = [&](const juce::String& text)
    {
        // The false suppresses the change notification, so the filter has to be run by hand on the
        // next line.
        k.field.setText(text, false);
        k.update();
        return k.results;
    };
    EXPECT_EQ(query("").size(), items.size());
    // A query of separators only holds no words and therefore matches every item, like an empty
    // one.
    EXPECT_EQ(query(" / _-").size(), items.size());
    EXPECT_EQ(query("round"), (std::vector<int> { 0, 2, 6 }));
    // Every word must occur but their order is free: "round electronic" finds "Electronic / Hard /
    // Round". Case is ignored, and '-' and '/' split words just as a space does.
    EXPECT_EQ(query("round electronic"), (std::vector<int> { 2 }));
    EXPECT_EQ(query("electronic-round"), (std::vector<int> { 2 }));
    EXPECT_EQ(query("ROUND/electronic"), (std::vector<int> { 2 }));
    // Numbers count from 1 as the user sees them, so "#7" is index 6. Words beside the number
    // narrow it further, and "#0" or a '#' without digits matches nothing.
    EXPECT_EQ(query("#7"), (std::vector<int> { 6 }));
    EXPECT_EQ(query("#7 round"), (std::vector<int> { 6 }));
    EXPECT_TRUE(query("#7 deep").empty());
    EXPECT_TRUE(query("#0").empty());
    EXPECT_TRUE(query("#abc").empty());

    // Return with no results keeps the overlay open; Escape hides it without picking.
    k.setVisible(true);
    k.field.onReturnKey();
    EXPECT_TRUE(k.isVisible());
    EXPECT_EQ(picked, -1);
    k.field.onEscapeKey();
    EXPECT_FALSE(k.isVisible());
    EXPECT_EQ(picked, -1);
}

TEST(EditorKitSearch, KeysWheelAndMouse)
{
    juce::StringArray items;
    for (int i = 0; i < 20; ++i)
        items.add("Kit " + juce::String(i));
    int picked = -1;
    KitSearch k(items, [&](int n) { picked = n; });
    k.update();
    // Keys are passed with the text field as their origin, as when the overlay listens to the keys
    // typed there.
    auto press = [&](int code) { return k.keyPressed(juce::KeyPress(code), &k.field); };
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(press(juce::KeyPress::downKey));
    EXPECT_EQ(k.selected, 10);
    // The list scrolls only as far as needed: with the selection at 10 and the first row at 3,
    // rows 3 to 10 fill the eight visible bands.
    EXPECT_EQ(k.first, 3);
    for (int i = 0; i < 8; ++i)
        press(juce::KeyPress::upKey);
    EXPECT_EQ(k.selected, 2);
    // Moving up scrolls only once the selection would leave the top, so the first row follows it
    // from 3 to 2.
    EXPECT_EQ(k.first, 2);
    press(juce::KeyPress::pageUpKey);
    EXPECT_EQ(k.selected, 0);
    press(juce::KeyPress::upKey);
    EXPECT_EQ(k.selected, 0);
    // Keys that the list does not use must return false, or the field would never receive the
    // typed letters.
    EXPECT_FALSE(k.keyPressed(juce::KeyPress('a'), &k.field));

    k.field.setText("Kit 1", false); // "Kit 1" and "Kit 10" .. "Kit 19"
    k.update();
    ASSERT_EQ(k.results.size(), 11u);
    press(juce::KeyPress::downKey);
    press(juce::KeyPress::downKey);
    press(juce::KeyPress::pageDownKey);
    // Eleven results end at index 10. Paging down from 2 reaches that last one, and the next page
    // down must stay there.
    EXPECT_EQ(k.selected, 10);
    press(juce::KeyPress::pageDownKey);
    EXPECT_EQ(k.selected, 10);
    juce::MouseWheelDetails wheel {};
    // An upward wheel movement goes one row up, from 10 to 9. A delta of zero, as a purely
    // sideways scroll gives, must not count as a direction.
    wheel.deltaY = 0.5f;
    k.mouseWheelMove(mouse(k, { 600, 300 }, { 600, 300 }), wheel);
    EXPECT_EQ(k.selected, 9);
    wheel.deltaY = 0.0f;
    k.mouseWheelMove(mouse(k, { 600, 300 }, { 600, 300 }), wheel);
    EXPECT_EQ(k.selected, 9);

    // The press on the fourth band of one result does nothing; on the second it picks; outside hides.
    k.field.setText("#6", false);
    k.update();
    ASSERT_EQ(k.results.size(), 1u);
    k.setVisible(true);
    // Rows start at y 167 and are 37 high, so this is y 283, inside the fourth band. With one
    // result that band is empty, and the press must neither pick nor close.
    k.mouseDown(mouse(k, { 600, 167 + 37 * 3 + 5 }, { 600, 167 + 37 * 3 + 5 }));
    EXPECT_TRUE(k.isVisible());
    EXPECT_EQ(picked, -1);
    k.mouseDown(mouse(k, { 600, 170 }, { 600, 170 }));
    EXPECT_FALSE(k.isVisible());
    // The callback gets the index in the full list, 5 for "#6", and not the row 0 that was
    // pressed.
    EXPECT_EQ(picked, 5);
    k.setVisible(true);
    k.mouseDown(mouse(k, { 100, 100 }, { 100, 100 }));
    EXPECT_FALSE(k.isVisible());
    EXPECT_EQ(picked, 5);
}

TEST_F(EditorFixture, StripColumnsMatchAPlainComputation)
{
    Screen s(processor);
    juce::AudioBuffer<float> b(2, 24000);
    for (int i = 0; i < 24000; ++i)
    {
        // The channels differ in shape and level, so reading the wrong one, or both in mono,
        // changes the expected columns.
        b.setSample(0, i, (float) std::sin(i * 0.013) * std::exp(-i / 6000.0f));
        b.setSample(1, i, 0.5f * (float) std::cos(i * 0.007));
    }
    for (int zoom : { 1, 8 })
        for (float scroll : { 0.0f, 0.875f })
            for (bool mono : { false, true })
            {
                // At zoom 1 the whole buffer is in view, so there is no scrolled case to compare.
                if (zoom == 1 && scroll > 0.0f)
                    continue;
                s.zoom = zoom;
                s.scroll = scroll;
                const int width = 1120;
                const auto columns = s.stripColumns(b, 0, width, mono);
                // One entry more than the width: the last range carries the peak in its end. It
                // comes from the whole buffer and not from the visible part, so the vertical scale
                // stays the same while scrolling.
                ASSERT_EQ(columns.size(), (size_t) width + 1);
                float peak = 0.0f;
                for (int ch = 0; ch < (mono ? 1 : 2); ++ch)
                    peak = std::max(peak, b.getMagnitude(ch, 0, 24000));
                EXPECT_FLOAT_EQ(columns.back().getEnd(), peak);
                // For zoom 8 at scroll 0.875 this gives first = 21000 and span = 3000, which ends
                // exactly at sample 24000.
                const int first = (int) (24000 * scroll), span = 24000 / zoom;
                for (int c = 0; c < width; c += 37)
                {
                    // Both start at 0, so each range includes the centre line even where all its
                    // samples have the same sign.
                    double lo = 0.0, hi = 0.0;
                    // Multiplying before dividing leaves no gap or overlap between columns. At
                    // zoom 1, column 1 covers samples 21 to 41 and column 2 starts at 42.
                    for (int i = first + span * c / width; i < std::min(24000, first + span * (c + 1) / width); ++i)
                        for (int ch = 0; ch < (mono ? 1 : 2); ++ch)
                        {
                            lo = std::min(lo, (double) b.getSample(ch, i));
                            hi = std::max(hi, (double) b.getSample(ch, i));
                        }
                    EXPECT_EQ(columns[(size_t) c].getStart(), (float) lo) << zoom << " " << c;
                    EXPECT_EQ(columns[(size_t) c].getEnd(), (float) hi) << zoom << " " << c;
                }
            }

    // Silent or cleared buffers draw nothing at all.
    juce::AudioBuffer<float> quiet(2, 24000);
    quiet.clear();
    EXPECT_TRUE(s.stripColumns(quiet, 0, 100, false).empty());
    // A peak of 0.0000005 still counts as silence. Scaling to such a peak would blow noise up to
    // full height.
    quiet.setSample(0, 5, 0.0000005f);
    EXPECT_TRUE(s.stripColumns(quiet, 0, 100, false).empty());
    juce::Image image(juce::Image::ARGB, 200, 100, true);
    {
        juce::Graphics g(image);
        s.waveform(g, quiet, 0, { 0, 0, 200, 100 }, zazodur::mint, true, false);
    }
    for (int x = 0; x < 200; ++x)
        ASSERT_EQ(image.getPixelAt(x, 50).getAlpha(), 0);
    // A column of zeros still draws a half-pixel mark on the centre line.
    juce::AudioBuffer<float> spike(2, 24000);
    spike.clear();
    // One sample sets the peak, so the buffer is not silent, yet the column probed at x 150 holds
    // nothing but zeros.
    spike.setSample(0, 0, 1.0f);
    s.zoom = 1;
    s.scroll = 0.0f;
    {
        juce::Graphics g(image);
        s.waveform(g, spike, 0, { 0, 0, 200, 100 }, zazodur::mint, false, false);
    }
    EXPECT_GT(image.getPixelAt(150, 50).getAlpha(), 0);
}

TEST_F(EditorFixture, PaintedReadoutsAndGridLabels)
{
    Screen s(processor);
    // Silence has no finite level in decibels, so it reads as -100. Half of full scale is 20 *
    // log10(0.5), about -6.0.
    EXPECT_EQ(Screen::levelText(0.0f, 36), "-100.0 dBFS    /    36 MIDI");
    EXPECT_EQ(Screen::levelText(0.5f, 40), "-6.0 dBFS    /    40 MIDI");
    // Octaves are numbered so that note 60 is C3, which makes 36 C1 and 61 C#3.
    EXPECT_EQ(s.noteName(36), "C1");
    EXPECT_EQ(s.noteName(61), "C#3");
    s.zoom = 8;
    s.scroll = 0.5f;
    EXPECT_EQ(s.gridLabel(0, 500.0), "250.0");
    EXPECT_EQ(s.gridLabel(10, 500.0), "312.5");
    s.zoom = 1;
    s.scroll = 0.0f;
    EXPECT_EQ(s.gridLabel(10, 2000.0), "2000");

    zazodur::put(s.param("Beat sync"), 1.0f);
    zazodur::put(s.param("Beat manual"), 1.0f);
    zazodur::put(s.param("Beat BPM"), 120.0f);
    zazodur::put(s.param("Beat division"), 2.0f);
    zazodur::put(s.param("Beat rhythm"), 0.0f);
    zazodur::put(s.param("Beat gap ms"), 0.0f);
    // A beat at 120 BPM lasts 500 ms, the full length shown. The marker therefore sits at the
    // right end of the strip, 39 + 1120 = 1159.
    EXPECT_FLOAT_EQ(s.beatMarkerX(500.0), 1159.0f);
    s.layerView = true;
    // A negative x means that there is no marker, which is the case in the layer view.
    EXPECT_LT(s.beatMarkerX(500.0), 0.0f);

    EXPECT_EQ(s.engineSummary(), "Zozo   /   2.12");
    zazodur::put(s.param("D1 On"), 1.0f);
    zazodur::put(s.param("D3 On"), 1.0f);
    // The number counts the stages that are on, here two, and is not the number of the last stage.
    EXPECT_EQ(s.engineSummary(), "Lab 2");
    zazodur::put(s.param("Synth mode"), 1.0f);
    EXPECT_EQ(s.engineSummary(), "Lab 2 / Synth");
    zazodur::put(s.param("Lab bypass"), 1.0f);
    EXPECT_EQ(s.engineSummary(), "FX bypass / Synth");
    zazodur::put(s.param("D1 On"), 0.0f);
    zazodur::put(s.param("D3 On"), 0.0f);
    zazodur::put(s.param("Synth mode"), 2.0f);
    // The bypass is still on here, but with no stage enabled there is nothing to bypass, so only
    // the synth mode is named.
    EXPECT_EQ(s.engineSummary(), "Keep Attack");

    // The painted surface: background, badge and card.
    const auto image = s.createComponentSnapshot(s.getLocalBounds(), false, 1.0f);
    EXPECT_EQ(image.getPixelAt(5, 5), zazodur::bg);
    EXPECT_EQ(image.getPixelAt(21, 34), zazodur::mint);
    EXPECT_EQ(image.getPixelAt(600, 205), zazodur::card);
}

TEST_F(EditorFixture, AMatchClipIsPostedToThePlaybackAndHeard)
{
    Screen s(processor);
    AttackPool::Clip clip;
    clip.name = "Reference";
    clip.frames = 4800;
    clip.rate = 48000.0;
    for (int i = 0; i < clip.frames; ++i)
    {
        const float v = 0.5f * (float) std::sin(i * 0.05);
        // Samples are interleaved left and right. 4800 frames at 48 kHz last 100 ms, so the clip
        // is still sounding throughout the first block of 512.
        clip.samples.push_back(v);
        clip.samples.push_back(-v);
    }
    // Taken before the call, because playMatchClip fills this slot and then moves playbackSlot on.
    // The next clip is thus written to another slot than the one just posted.
    const int filled = processor.playbackSlot;
    s.playMatchClip(clip, 0.5f);
    EXPECT_TRUE(processor.playbackRequest.posted());
    EXPECT_EQ(processor.playbackRequest.slot(), filled);
    EXPECT_NE(processor.playbackSlot, filled);
    const auto& record = processor.referencePlayback[filled];
    EXPECT_EQ(record.name, "Reference");
    EXPECT_EQ(record.frames, 4800);
    ASSERT_EQ(record.samples.size(), clip.samples.size());
    // The gain is already multiplied into the stored samples. Checking every 97th value visits
    // both channels, as 97 is odd.
    for (size_t i = 0; i < clip.samples.size(); i += 97)
        EXPECT_EQ(record.samples[i], clip.samples[i] * 0.5f);

    processor.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    // The MIDI buffer is empty, so no note is played and the sound comes from the posted clip. The
    // request must also survive the prepareToPlay above.
    processor.processBlock(buffer, midi);
    EXPECT_GT(buffer.getMagnitude(0, 0, 512), 0.01f);
    processor.releaseResources();
}

TEST_F(EditorFixture, StripScrollAndLayerTimeDrag)
{
    Screen s(processor);
    s.zoom = 8;
    drag(s, { 600, 150 }, { -100000, 150 });
    // Dragging left scrolls forwards. With an eighth of the strip in view the furthest start is 1
    // - 1/8 = 0.875, and at zoom 1 the same rule leaves nothing to scroll.
    EXPECT_FLOAT_EQ(s.scroll, 0.875f);
    drag(s, { 600, 150 }, { 100000, 150 });
    EXPECT_FLOAT_EQ(s.scroll, 0.0f);
    s.zoom = 1;
    drag(s, { 600, 150 }, { -1000, 150 });
    EXPECT_FLOAT_EQ(s.scroll, 0.0f);
    EXPECT_FALSE(s.scrolling);

    HostSpy spy;
    processor.addListener(&spy);
    // Layer rows start at y 302 and are 29 high, so this y lies 3 pixels into row 2. A drag of
    // 1000 pixels asks for far more than 500 ms and must stop there.
    drag(s, { 300, 302 + 29 * 2 + 3 }, { 1300, 302 + 29 * 2 + 3 });
    EXPECT_EQ(s.selected, 2);
    EXPECT_EQ(s.layerDrag, -1);
    EXPECT_FLOAT_EQ(processor.layerParams[2].shiftMs->get() + 0.001f * processor.fineUs[2]->get(), 500.0f);
    // The offset lives in two parameters, and the host needs a gesture for each of them.
    EXPECT_EQ(spy.begun, 2);
    EXPECT_EQ(spy.ended, 2);
    // A small drag keeps the exact offset in the two parameters together.
    zazodur::put(processor.layerParams[2].shiftMs, 0.0f);
    zazodur::put(processor.fineUs[2], 0.0f);
    s.zoom = 8;
    drag(s, { 300, 302 + 29 * 2 + 3 }, { 301, 302 + 29 * 2 + 3 });
    // The full 500 ms span 218 pixels at zoom 1, so at zoom 8 one pixel is 500 / 1744, about 0.287
    // ms. The coarse parameter alone could not meet the tolerance.
    EXPECT_NEAR(processor.layerParams[2].shiftMs->get() + 0.001 * processor.fineUs[2]->get(), 500.0 / (8 * 218.0),
                0.001);
    processor.removeListener(&spy);

    s.mouseDoubleClick(mouse(s, { 300, 320 }, { 300, 320 }, 2));
    EXPECT_TRUE(s.layerView);
}

TEST_F(EditorFixture, FadeOverlayHandlesFromThePositionCurve)
{
    Screen s(processor);
    s.selected = 0;
    const Layer layer = processor.layer(0);
    ASSERT_GT(layer.frames, 0);
    // The layer sounds from 100 ms into the preview, reading its frames one by one.
    juce::AudioBuffer<float> positions(12, 24000);
    for (int c = 0; c < 12; ++c)
        for (int i = 0; i < 24000; ++i)
            positions.setSample(c, i, c == 0 && i >= 4800 && i - 4800 < layer.frames ? (float) (i - 4800) : -1.0f);
    zazodur::put(processor.layerParams[0].inMs, 10.0f);
    juce::Image image(juce::Image::ARGB, 1200, 760, true);
    juce::Graphics g(image);
    s.fadeOverlay(g, positions);
    // The handle shows the layer's own In time plus the parameter's 10 ms, held at 0 or above.
    const double shownIn = std::max(0.0, (double) layer.inMs + 10.0);
    // Finds the first preview sample at which the layer has read as far as the In point: 4800
    // samples of delay, the In time in frames, and the frames skipped by the start fraction.
    // Rounding up matches a search for the first position at or past the target.
    const int k = 4800 + (int) std::ceil(shownIn * 0.001 * layer.rate + layer.frames * layer.startFraction);
    EXPECT_EQ(s.fadeHandles[0], (int) std::round(k / 24000.0 * 1120.0) + 39);
    EXPECT_GE(s.fadeHandles[1], s.fadeHandles[0]);
    // The fade line starts at the layer's first sounding sample: 100 ms in is x 263.
    EXPECT_GT(image.getPixelAt(263, 185).getAlpha(), 0);

    s.fadeDrag = 0;
    // The middle of the strip is sample 12000. Less the start at 4800 that leaves 7200 frames, or
    // 150 ms, and the parameter takes what remains after the layer's own In time.
    s.fadeDragTo(39 + 1120 / 2, positions); // 250 ms: 150 ms into the layer
    EXPECT_NEAR(processor.layerParams[0].inMs->get(), 150.0 - layer.inMs, 0.2);
    const float before = processor.layerParams[0].inMs->get();
    // Ten pixels in is about 4.5 ms, where the curve holds -1. There is no frame to set the In
    // point to, so the value must not move.
    s.fadeDragTo(39 + 10, positions); // silent there
    EXPECT_EQ(processor.layerParams[0].inMs->get(), before);

    // Zoomed so that the In handle lies left of the strip: no handle can be taken.
    s.zoom = 8;
    s.scroll = 0.875f;
    s.fadeOverlay(g, positions);
    EXPECT_EQ(s.fadeHandles[0], -1);
}

// Run again under ThreadSanitizer with the other concurrency suites.
using EditorConcurrency = EditorFixture;

TEST_F(EditorConcurrency, OpeningAndClosingWhileAudioPlaysLeavesNoThread)
{
    auto threads = []
    {
        int n = 0;
        // Linux lists one entry here for each thread of the process. Names starting with a dot are
        // the directory's own entries and are not threads.
        if (DIR* d = opendir("/proc/self/task"))
        {
            while (auto* e = readdir(d))
                if (e->d_name[0] != '.')
                    ++n;
            closedir(d);
        }
        return n;
    };
    // One preview render of this sound, as the preview worker makes it: the longest a close may wait.
    double renderMs = 0.0;
    {
        // The render gets an instance of its own, so the fixture's processor is left alone. Its
        // parameter values are copied over in processor order and in normalised form.
        Rudo worker(nullptr, false, false);
        worker.prepareToPlay(48000.0, Preview::length);
        Preview preview;
        for (auto* p : processor.getParameters())
            preview.params.push_back(p->getValue());
        const double t0 = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE(preview.render(worker));
        renderMs = juce::Time::getMillisecondCounterHiRes() - t0;
    }

    processor.prepareToPlay(48000.0, 256);
    std::atomic<bool> run { true };
    std::thread audio(
        [&]
        {
            // Allocated once before the loop, so the thread spends its time in processBlock.
            juce::AudioBuffer<float> buffer(2, 256);
            juce::MidiBuffer midi;
            while (run)
            {
                buffer.clear();
                processor.processBlock(buffer, midi);
            }
        });
    // Counted with the audio thread already running and before the first editor opens, so that
    // thread is part of the number to return to.
    const int before = threads();
    double slowest = 0.0;
    for (int i = 0; i < 100; ++i)
    {
        const double t0 = juce::Time::getMillisecondCounterHiRes();
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        auto* panel = dynamic_cast<Panel*>(editor.get());
        ASSERT_NE(panel, nullptr);
        // The index follows the order in which the screen adds its keys. A key inserted before
        // Play would make this press a different one.
        panel->screen.keyList[5]->onClick(); // Play
        if (i % 10 == 0)
            juce::Thread::sleep(3); // let a preview render be under way when the editor closes
        // Destroyed inside the timed part, so the measurement includes any wait for the preview
        // worker.
        editor.reset();
        slowest = std::max(slowest, juce::Time::getMillisecondCounterHiRes() - t0);
    }
    // A stopped framework thread returns from its stop before its task has left the process: give the
    // last one a moment to go (a thread left running still fails).
    for (int waited = 0; threads() != before && waited < 2000; waited += 10)
        juce::Thread::sleep(10);
    EXPECT_EQ(threads(), before);
    run = false;
    // The thread must have ended before releaseResources, or a block could still be processing
    // while its resources go away.
    audio.join();
    processor.releaseResources();
    // A close waits at most for the render under way (with room for a loaded machine), never for the
    // audio thread.
    EXPECT_LT(slowest, 3.0 * renderMs + 500.0) << "render " << renderMs << " ms";
}

TEST_F(EditorFixture, TheTimerAdoptsThePreviewOfTheCurrentRequestAndTheStripShowsIt)
{
    Screen s(processor);
    auto waitForPreview = [&]
    {
        // The test thread sleeps and runs no message loop, so the timer is called by hand. The
        // loop gives up after 2000 turns of 5 ms, and the assertion then reports the missing
        // preview.
        for (int i = 0; i < 2000 && s.preview == nullptr; ++i)
        {
            juce::Thread::sleep(5);
            s.timerCallback();
        }
    };
    waitForPreview();
    ASSERT_NE(s.preview, nullptr);
    EXPECT_EQ(s.preview->note, 36);
    EXPECT_FALSE(s.pitchCaption().endsWith("Listening..."));
    EXPECT_TRUE(s.pitchCaption().startsWith("Note   /   "));
    auto image = s.createComponentSnapshot(s.getLocalBounds(), false, 1.0f);
    int lit = 0;
    // Reads one line through the strip and counts pixels that are neither card nor edge, so the
    // background and lines in the edge colour do not pass for a waveform.
    for (int x = 40; x < 400; ++x)
        if (image.getPixelAt(x, 150) != zazodur::card && image.getPixelAt(x, 150) != zazodur::edge)
            ++lit;
    EXPECT_GT(lit, 100);

    // "+" requests a preview of the next note at once; the old preview stays until the new one arrives.
    auto* plus = keyAt(s, { 783, 17, 29, 34 });
    plus->onClick();
    // The request is noted at once while the shown preview still belongs to note 36, so the strip
    // does not go blank in between.
    EXPECT_EQ(s.requestedNote, 37);
    EXPECT_EQ(s.preview->note, 36);
    for (int i = 0; i < 2000 && s.preview->note != 37; ++i)
    {
        juce::Thread::sleep(5);
        s.timerCallback();
    }
    EXPECT_EQ(s.preview->note, 37);

    // A kit change resets the layer view and the readout's layer.
    s.layerView = true;
    s.tunerLayer = 2;
    // The kit is changed through its parameter, as a host would do it, and not through a key. The
    // screen notices on its next timer call.
    zazodur::put(processor.kit, 2.0f);
    s.timerCallback();
    EXPECT_FALSE(s.layerView);
    EXPECT_EQ(s.tunerLayer, -1);
}
