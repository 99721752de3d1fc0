#pragma once
#include "analysis/PreviewWorker.h"
#include "analysis/ReferenceMatch.h"
#include "core/VariantSet.h"
#include "editor/Key.h"
#include "editor/KitSearch.h"
#include "editor/Palette.h"
#include "editor/Value.h"
#include "fit/AutoFit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class Rudo;
class DriveLab;

namespace zazodur
{
// The main screen: the whole editor, laid out once on a fixed logical surface of 1200 x 760 pixels and
// scaled as a whole by the editor window. It owns every key and value box, the page containers, the
// background workers and the editor's view state; it paints everything that is not a widget and serves
// the pointer gestures of the shared surface.
class Screen : public juce::Component, public juce::FileDragAndDropTarget, public juce::Timer
{
public:
    static constexpr int logicalWidth = 1200;
    static constexpr int logicalHeight = 760;
    static constexpr int previewLength = 24000; // the preview's 500 ms at 48 kHz

    // One undo, redo or A/B entry: every parameter's normalised value and the pad set of the moment.
    struct Snapshot
    {
        std::vector<float> values;
        std::shared_ptr<const VariantSet> set;
    };

    explicit Screen(Rudo& processor);
    ~Screen() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void timerCallback() override;
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // Widget factories: every key and value box of the editor is made, owned and placed by these.
    Key* key(juce::Component& parent, juce::Rectangle<int> r, const juce::String& caption, std::function<void()> action,
             juce::Colour colour, std::function<bool()> isOn);
    Value* val(juce::Component& parent, juce::Rectangle<int> r, Param* parameter, juce::Colour colour,
               const juce::String& caption);

    // Shows page n (0 Layers, 1 Drive Lab, 2 Pitch, 3 Synth, 4 Morph, 5 Variations, 6 Match WAV,
    // 7 Amp env, 8 Parts), resets the view state that page asks for and writes its hint.
    void page(int n);

    // Makes kit n (counted from 0, wrapping) the current kit.
    void choose(int n);
    // The kit menu: every kit grouped by style, anchored at the kit key.
    void kits();
    // Shows a menu asynchronously; pick(id) runs when an item is chosen while the screen still exists.
    void popup(juce::PopupMenu menu, juce::Component* target, std::function<void(int)> pick);
    // Hands an audition clip, its samples multiplied by gain, to the processor's playback: fills the record
    // the editor holds and posts it; the audio thread plays it from its next block.
    void playMatchClip(const AttackPool::Clip& clip, float gain);

    // --- undo, redo and the A and B sides ---
    // The current state: every parameter's normalised value and the shared copy of the pad set (made
    // afresh after the pad set changed).
    Snapshot snapshot();
    // Pushes an undo snapshot of the current state (nothing when it equals the last entry) and empties the
    // redo list; at most undoLimit entries are kept.
    void remember();
    // Undo (false) or Redo (true): the current state goes onto the opposite list and the newest entry of
    // the source list is restored.
    void recall(bool redo);
    // Applies a snapshot: writes only the parameters whose value differs, and pushes its pad set when it is
    // not the one shown.
    void restoreSnapshot(const Snapshot& snap);
    // Shows side A (false) or B (true); each side keeps its own sound and its own undo and redo lists.
    void compareSide(bool b);
    // Copies the sound shown to the other side, keeping the overwritten version on that side's undo list.
    void copySide();
    // The Reset menu at the screen.
    void resetMenu();
    // Item id (1 .. 5) of the Reset menu: one undo step, then each parameter of the item's family back to
    // its default in its own gesture.
    void reset(int id);

    // --- the timer's parts ---
    // Pulls the processor's pad set when its version changed.
    void syncSet();
    // Pushes the editor's pad set to the processor and tells the host that its state changed.
    void commitSet();
    // Collects the reference match (and keeps the fit of the selected row running through updateFit).
    void pollMatch();
    // Starts a reference match of a WAV at the audition note.
    void matchFile(const juce::File& file);
    // Requests, cancels and collects the fit of the selected match row.
    void updateFit();
    // Cancels a running fit and forgets the kept result, so that the next updateFit asks again.
    void dropFit();
    // Whether the kept fit result is current: made for the selected row's kit, the option mask and
    // "Output" as they stand, with the reference matched at the audition note.
    bool fitCurrent() const;
    // Sends an archive check of a WAV for the current sound.
    void checkRoom(const juce::File& wav);
    // Collects the archive check and shows the missing-render-tag notice once per raise.
    void pollRoom();
    // Selects the render version: false the factory rounding, true the Auto Fit one.
    void setRoomMode(bool useAutoFit);

    // --- kit choice, files ---
    // The kit menu as kits() shows it: one submenu per group in ascending order of its text.
    juce::PopupMenu kitMenu() const;
    // The name of the current "Synth mode" value.
    juce::String modeName() const;
    // Imports a WAV as the "Keep Attack" clip and switches the synthesiser to that mode.
    void loadAttack(const juce::File& file);
    // Replaces the sound and the pad set with those of a favourite file; false, changing nothing, when the
    // file is too large, unreadable or refused.
    bool openFavorite(const juce::File& file);

    // Draws channel (and, unless mono, channel + 1) of the buffer as a min/max strip in r, scaled to its
    // own peak and honouring zoom and scroll; gradient fills it from colour to purple.
    void waveform(juce::Graphics& g, const juce::AudioBuffer<float>& buffer, int channel, juce::Rectangle<int> r,
                  juce::Colour colour, bool gradient, bool mono) const;
    // The strip's columns for a width: each column's (minimum, maximum) over its samples of the channel
    // (and channel + 1 unless mono), then one last entry (0, peak); empty when nothing is drawn (a silent or
    // cleared buffer).
    std::vector<juce::Range<float>> stripColumns(const juce::AudioBuffer<float>& buffer, int channel, int width,
                                                 bool mono) const;
    // Draws the selected layer's fade handles over the output view from the preview's position curves (one
    // channel per layer, the layer's source frame at every render sample, negative where it is silent) and
    // records their x positions in fadeHandles.
    void fadeOverlay(juce::Graphics& g, const juce::AudioBuffer<float>& positions);
    // One step of a fade-handle drag at surface x, over the same position curves.
    void fadeDragTo(int x, const juce::AudioBuffer<float>& positions);

    // The text of the level readout for a peak sample value and a MIDI note.
    static juce::String levelText(float peak, int midiNote);
    // The engine summary of the footer.
    juce::String engineSummary() const;
    // The note name of a MIDI note, with sharps, MIDI note 60 carrying octave middleC.
    juce::String noteName(int midiNote) const;
    // The grid label under line i of the output view for a span in ms.
    juce::String gridLabel(int i, double spanMs) const;
    // x of the beat marker on the output view for a span in ms, or a negative value when none is drawn.
    float beatMarkerX(double spanMs) const;
    // Every parameter's normalised value, in registration order.
    ParamValues capture() const;
    // The render the output view shows and its span in ms: the preview's mix over 500 ms, or on page 8 the
    // full-length bounce when it holds more than half a second. Null without a preview.
    const juce::AudioBuffer<float>* shownRender(double& spanMs) const;
    // The caption of the pitch readout key.
    juce::String pitchCaption() const;
    // The screens open in the process, oldest first (message thread only).
    static juce::Array<Screen*>& openScreens();
    // A parameter of the processor by name; null when there is none.
    Param* param(const juce::String& name) const;

    // --- members, in declaration order ---
    KitSearch kitSearch;
    Rudo& processor;
    DriveLab* const lab;
    PreviewWorker previewWorker;
    std::shared_ptr<const Preview> preview;
    ParamValues requested;
    int requestedNote = -1;
    double requestedTempo = -1.0;
    double requestedRate = 0.0;
    std::shared_ptr<const VariantSet> sharedSet;
    Snapshot otherSide; // no values until the first switch or copy
    bool side = false;  // false A, true B
    std::vector<Snapshot> otherUndo, otherRedo, undo, redo;
    bool layerView = false;
    juce::OwnedArray<Key> keyList;
    juce::OwnedArray<Value> valueList;
    juce::Component pages[9]; // the page containers, indexed by page
    int selected = 0;
    int alignMode = 2;
    int labSlot = 0;
    int refLayer = -1;
    int note = 36;
    int zoom = 1;
    float scroll = 0.0f;
    bool labShown = false;
    juce::String status { "Drag a waveform to move a layer. Click a name to swap it." };
    std::unique_ptr<juce::FileChooser> chooser;
    juce::TooltipWindow tooltips { this, 650 };
    Key* kitKey = nullptr;
    Key* nameKeys[12] {};
    Key* undoKey = nullptr;
    Key* redoKey = nullptr;
    bool pitchShown = false;
    int middleC = 3;
    int tunerLayer = -1;
    bool synthShown = false;
    int pageIndex = 0;
    KitSearch donorSearch;
    VariantSet variants;
    int variantsVersion = 0;

    // Gesture state of the shared surface.
    int layerDrag = -1;
    int fadeDrag = -1;
    float dragOrigin = 0.0f;
    bool drawingCurve = false;
    bool scrolling = false;
    int fadeHandles[2] { -1, -1 };
    Param* ampDrag = nullptr;
    int shareIndex = -1;
    int joinMarker = -1;
    int dragPoint = -1;
    juce::Rectangle<int> curveBox { 38, 437, 368, 185 };
    int lastCurvePoint = -1;
    juce::Rectangle<int> envelopeBox { 74, 346, 681, 211 };
    int pressX = 0;

    // The reference match and the fit of its selected row.
    std::shared_ptr<const ReferenceMatch::Result> match;
    int matchList = 0; // 0 by sound, 1 by attack, 2 by body
    int matchRow = 0;
    bool matchPending = false;
    int fitMask = AutoFit::allGroups;
    int fitKit = -1;
    int fitRequestMask = -1;
    float fitLevel = 0.0f;
    bool fitRunning = false;
    bool fitUnusable = false;
    std::shared_ptr<const AutoFit::Result> fitResult;
    // The Auto Fit panel's two action keys, enabled while the fit is current; null until the panel is built.
    Key* playFitKey = nullptr;
    Key* applyFitKey = nullptr;
    // The archive check in flight.
    std::shared_ptr<RoomMatch> roomCheck;
    // Controls whose visibility follows the sound: the phase-model controls of the Parts page, and the
    // Synth page's "Keep Attack" keys and its transient value boxes (registered by those pages' builders;
    // empty until the pages are built).
    std::vector<juce::Component*> phaseControls;
    std::vector<juce::Component*> attackKeys;
    std::vector<juce::Component*> transientValues;

    static constexpr int undoLimit = 64;
    static constexpr juce::int64 favoriteLimit = 3000000; // bytes of the largest favourite opened
    static const juce::Colour sky;
    static const char* const pageHints[5];
    static const char* const modeNames[4];

    // The reference and fitting workers: their threads start with their first request. Destruction runs in
    // reverse declaration order, so Auto Fit stops first, then the reference worker, and the preview worker
    // after the members declared since; the screen's destructor stops the timer before any of them.
    ReferenceMatch referenceMatch;
    AutoFit autoFit;

private:
    std::map<juce::String, Param*> byName;
    bool anyPageFlag() const { return labShown || synthShown || pitchShown; }

    JUCE_DECLARE_NON_COPYABLE(Screen)
};
}
