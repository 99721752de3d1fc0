#pragma once
#include <juce_core/juce_core.h>

// "zozo-host editor BUNDLE --png FILE [--size W H] [--state FILE] [--click X Y]... [--drag X1 Y1 X2 Y2]...
// [--type TEXT] [--wait MS]": opens the bundle's editor in a window of its own on the X display, lets the
// message loop run until the editor shows its first preview (at most 30 s), waits --wait ms more, applies
// the clicks, drags and typing in the order given (points on the editor's 1200 x 760 surface, sent as
// real pointer and key input through the XTest extension), writes a PNG of the window and prints one JSON
// object: {"width", "height", "status", "preview", "parameters": [{"index", "name", "value", "text"}...]},
// the parameters being the plug-in's own in registration order (the wrapper's bypass and MIDI controller
// parameters left out), each with its normalised value and its text.
// args are the command line after the program name. Answers the exit code: 0, 1 failed, 2 usage.
int commandEditor(const juce::StringArray& args);
