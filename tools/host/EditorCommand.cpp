/*
 * Shows a plug-in's editor on an X display, plays clicks, drags and typed text into it, saves a
 * PNG of the window and prints one line of JSON with the editor's state and the parameter values.
 * parse() checks the arguments first; commandEditor() then opens the plug-in and its editor and
 * starts a script thread, while its own thread runs the message loop. The script sends the
 * gestures, takes the picture and stops the loop. Both threads share locals of commandEditor(),
 * whose results are read only after the script has been joined.
 */
#include "tools/host/EditorCommand.h"

#include "tools/host/PluginSession.h"
#include "tools/host/RawFactory.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
// Coordinates are units of the 1200 x 760 surface, not window pixels. x2 and y2 matter only to a
// drag, text only to typing.
struct Gesture
{
    enum Kind
    {
        click,
        drag,
        type
    } kind = click;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    juce::String text;
};

// An empty state file means that none is loaded. The gestures run in the order they were given.
struct EditorOptions
{
    juce::File bundle, png, state;
    int width = 1200, height = 760;
    int waitMs = 0;
    std::vector<Gesture> gestures;
};

// Code 2 stands for bad arguments, 1 for a failure after that. Flushing stdout first keeps earlier
// output ahead of the message when both go to the same place.
int failWith(int code, const juce::String& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "error\t%s\n", message.toRawUTF8());
    return code;
}

// Stricter than getIntValue(), which would read "12px" as 12. " -40 " passes as -40, while "4.5",
// "+3" and "-" fail. Nine characters at most keep the number inside an int. A number out of range
// is still stored in out, so out counts only when the result is true.
bool whole(const juce::String& text, int low, int high, int& out)
{
    const auto s = text.trim();
    if (s.isEmpty() || s.length() > 9
        || !(s.containsOnly("0123456789")
             || (s[0] == '-' && s.length() > 1 && s.substring(1).containsOnly("0123456789"))))
        return false;
    out = s.getIntValue();
    return out >= low && out <= high;
}

// Returns an empty string on success, otherwise the message to show. args[0] is not looked at.
// Relative paths start from the working directory; an absolute path replaces it.
juce::String parse(const juce::StringArray& args, EditorOptions& o)
{
    if (args.size() < 2)
        return "a bundle is needed";
    o.bundle = juce::File::getCurrentWorkingDirectory().getChildFile(args[1]);
    // Whether n values follow position i: with 5 arguments and i = 3, one value fits but two do
    // not.
    auto values = [&](int i, int n) { return i + n < args.size(); };
    for (int i = 2; i < args.size(); ++i)
    {
        const juce::String& key = args[i];
        if (key == "--png" || key == "--state" || key == "--type" || key == "--wait")
        {
            if (!values(i, 1))
                return key + " needs a value";
            // Moves i onto the value, so the loop goes on with the next option. The value is taken
            // as it is, even when it starts with "--".
            const juce::String value = args[++i];
            if (key == "--png")
                o.png = juce::File::getCurrentWorkingDirectory().getChildFile(value);
            else if (key == "--state")
                o.state = juce::File::getCurrentWorkingDirectory().getChildFile(value);
            else if (key == "--type")
            {
                Gesture g;
                g.kind = Gesture::type;
                g.text = value;
                o.gestures.push_back(g);
            }
            else if (!whole(value, 0, 600000, o.waitMs))
                return "--wait takes milliseconds from 0 to 600000";
        }
        else if (key == "--size")
        {
            if (!values(i, 2) || !whole(args[i + 1], 900, 1800, o.width) || !whole(args[i + 2], 570, 1140, o.height))
                return "--size takes a width from 900 to 1800 and a height from 570 to 1140";
            i += 2;
        }
        else if (key == "--click" || key == "--drag")
        {
            const int n = key == "--click" ? 2 : 4;
            Gesture g;
            g.kind = n == 2 ? Gesture::click : Gesture::drag;
            // In the order of the arguments: a click fills the first two, a drag all four.
            int* fields[4] { &g.x1, &g.y1, &g.x2, &g.y2 };
            if (!values(i, n))
                return key + " needs " + juce::String(n) + " coordinates";
            for (int k = 0; k < n; ++k)
                if (!whole(args[i + 1 + k], -10000, 10000, *fields[k]))
                    return key + " takes whole coordinates on the 1200 x 760 surface";
            i += n;
            o.gestures.push_back(g);
        }
        else
            return "unknown option " + key;
    }
    // Checked after the loop because --png may stand anywhere among the options.
    if (o.png == juce::File())
        return "editor needs --png FILE";
    return {};
}

// The editor probe of the bundle's module, opened again by path (the loaded module is shared).
struct Probe
{
    using Function = int (*)(void (*)(const char*, void*), void*);

    explicit Probe(const juce::File& bundle)
    {
        const juce::File module = RawFactory::moduleOf(bundle);
        // RTLD_NOLOAD only finds a module that is already loaded, so the session must have opened
        // the bundle before a Probe is made. The handle still counts as a reference, which the
        // destructor gives back.
        handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle != nullptr)
            function = reinterpret_cast<Function>(dlsym(handle, "zozoEditorProbe"));
    }
    ~Probe()
    {
        if (handle != nullptr)
            dlclose(handle);
    }

    // Without the probe function the result is a void var, from which getProperty() returns its
    // defaults. The lambda captures nothing, so it converts to a plain function pointer; the
    // string travels through the context pointer and gets its own copy of the text.
    juce::var read() const
    {
        if (function == nullptr)
            return {};
        juce::String text;
        function([](const char* json, void* context)
                 { *static_cast<juce::String*>(context) = juce::String::fromUTF8(json); },
                 &text);
        return juce::JSON::parse(text);
    }

    void* handle = nullptr;
    Function function = nullptr;
};

// The script of gestures runs on a thread of its own while the message thread runs its loop: it waits by
// sleeping and does everything that touches the editor on the message thread, waiting for it.
void pump(int ms) { juce::Thread::sleep(ms); }

// The lambda may capture by reference because the caller waits until it has run. Calling this on
// the message thread would wait forever, and so would a call once the loop has stopped.
template <typename Function>
void onMessageThread(Function&& f)
{
    juce::WaitableEvent done;
    juce::MessageManager::callAsync(
        [&]
        {
            f();
            done.signal();
        });
    done.wait();
}

// Real pointer and key input at root coordinates, through the XTest extension.
struct Input
{
    // A connection of its own, null when there is no display; commandEditor() checks that before
    // any method is used.
    Display* display = XOpenDisplay(nullptr);
    ~Input()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    // Screen -1 means the screen the pointer is on. XFlush sends the request, which would
    // otherwise sit in the client's buffer, and the pause gives the editor time to handle it.
    void moveTo(int x, int y)
    {
        XTestFakeMotionEvent(display, -1, x, y, 0);
        XFlush(display);
        pump(30);
    }
    void button(bool down)
    {
        XTestFakeButtonEvent(display, 1, down ? True : False, 0);
        XFlush(display);
        pump(60);
    }
    // For Latin-1 characters the keysym equals the character code, so the cast is enough. A
    // character that no key produces is skipped.
    void key(juce::juce_wchar c)
    {
        const KeySym sym = c == ' ' ? XK_space : (KeySym) c;
        const KeyCode code = XKeysymToKeycode(display, sym);
        if (code == 0)
            return;
        // Shift is needed when the key's plain symbol differs from the wanted one: 'A' finds the
        // key whose plain symbol is 'a', so shift is held around the press.
        const bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
        const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
        if (shift)
            XTestFakeKeyEvent(display, shiftCode, True, 0);
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
        if (shift)
            XTestFakeKeyEvent(display, shiftCode, False, 0);
        XFlush(display);
        pump(40);
    }
};

// Reads the root window, so the picture shows what is on the screen in that rectangle, including
// anything that covers the editor.
bool writePng(Display* display, int x, int y, int w, int h, const juce::File& file, juce::String& error)
{
    XImage* shot = XGetImage(display, DefaultRootWindow(display), x, y, (unsigned) w, (unsigned) h, AllPlanes, ZPixmap);
    if (shot == nullptr)
    {
        error = "cannot read the window's pixels";
        return false;
    }
    juce::Image image(juce::Image::RGB, w, h, false);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
        {
            // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699
            // becomes 0x33, 0x66, 0x99.
            const unsigned long p = XGetPixel(shot, i, j);
            image.setPixelAt(
                i, j,
                juce::Colour((juce::uint8)((p >> 16) & 0xff), (juce::uint8)((p >> 8) & 0xff), (juce::uint8)(p & 0xff)));
        }
    XDestroyImage(shot);

    // The image goes to a temporary file first, so an earlier PNG stays whole if writing fails.
    // The inner block closes the stream before the file is moved into place.
    juce::TemporaryFile temp(file);
    {
        juce::FileOutputStream out(temp.getFile());
        if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out))
        {
            error = "cannot write " + file.getFullPathName();
            return false;
        }
        // Buffered bytes reach the file only here, so the status is read after the flush.
        out.flush();
        if (out.getStatus().failed())
        {
            error = "cannot write " + file.getFullPathName();
            return false;
        }
    }
    if (!temp.overwriteTargetFileWithTemporary())
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }
    return true;
}
}

int commandEditor(const juce::StringArray& args)
{
    EditorOptions o;
    const juce::String problem = parse(args, o);
    if (problem.isNotEmpty())
        return failWith(2, problem);

    PluginSession session;
    juce::String error;
    if (!session.open(o.bundle, 48000.0, 512, error))
        return failWith(1, error);
    // Loaded before the editor is created, so the editor opens on that state.
    if (o.state != juce::File() && !session.loadState(o.state, error))
        return failWith(1, error);
    auto& plugin = session.plugin();

    Input input;
    if (input.display == nullptr)
        return failWith(1, "no X display (run under xvfb-run)");
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(input.display, &event, &errorBase, &major, &minor))
        return failWith(1, "the X display has no XTest extension");

    // Declared after the session, so an early return also destroys the editor before the plug-in
    // it belongs to.
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin.createEditorIfNeeded());
    if (editor == nullptr)
        return failWith(1, "the plug-in has no editor");
    editor->setTopLeftPosition(0, 0);
    // Gives the editor a native window of its own, without a title bar; the script needs its
    // handle.
    editor->addToDesktop(0);
    editor->setVisible(true);
    editor->setSize(o.width, o.height);

    const Probe probe(o.bundle);
    // Written by the script, or by the message thread while the script waits for it.
    bool preview = false;
    juce::var state;
    int w = 0, h = 0;
    juce::String failure;

    std::thread script(
        [&]
        {
            // Waits for the probe to report the preview, in up to 600 pauses of 50 ms. Running out
            // of time is not a failure: preview is then printed as false. Without a probe function
            // the loop is skipped.
            for (int waited = 0; waited < 30000 && !preview && probe.function != nullptr; waited += 50)
            {
                pump(50);
                onMessageThread([&] { preview = (bool) probe.read().getProperty("preview", false); });
            }
            // The longer of the two, not their sum: --wait 0 still pauses 200 ms, --wait 1000
            // pauses 1000.
            pump(juce::jmax(200, o.waitMs));

            // The window's origin on the root window and the scale of the surface in it.
            Window peerWindow = 0;
            onMessageThread(
                [&]
                {
                    if (auto* peer = editor->getPeer())
                        peerWindow = (Window) (juce::pointer_sized_uint) peer->getNativeHandle();
                    w = editor->getWidth();
                    h = editor->getHeight();
                });
            if (peerWindow == 0)
            {
                failure = "the editor window did not open";
                // Without this the main thread would stay in its loop and never reach the join.
                juce::MessageManager::getInstance()->stopDispatchLoop();
                return;
            }
            Window child = 0;
            int originX = 0, originY = 0;
            XTranslateCoordinates(input.display, peerWindow, DefaultRootWindow(input.display), 0, 0, &originX, &originY,
                                  &child);
            // The smaller ratio wins, so the surface fits both ways. At 900 x 570 both are 0.75
            // and x = 400 lands 300 pixels from the window's left edge; at 1800 x 760 the height
            // limits the scale to 1.
            const double scale = juce::jmin(w / 1200.0, h / 760.0);
            auto rootX = [&](int x) { return originX + (int) std::lround(x * scale); };
            auto rootY = [&](int y) { return originY + (int) std::lround(y * scale); };

            for (const auto& g : o.gestures)
            {
                if (g.kind == Gesture::type)
                {
                    // Keys carry no position: they go to whatever has the keyboard focus, so a
                    // click given before the text can choose the field.
                    for (auto c : g.text)
                        input.key(c);
                }
                else
                {
                    input.moveTo(rootX(g.x1), rootY(g.y1));
                    input.button(true);
                    // Twelve small moves, so the editor sees a drag and not one jump. Multiplying
                    // before dividing keeps the integer steps even and the end exact: from 100 to
                    // 220 the first step is 110 and the last is 220.
                    if (g.kind == Gesture::drag)
                        for (int step = 1; step <= 12; ++step)
                            input.moveTo(rootX(g.x1 + (g.x2 - g.x1) * step / 12),
                                         rootY(g.y1 + (g.y2 - g.y1) * step / 12));
                    input.button(false);
                }
                pump(150);
            }
            // Park the pointer outside the surface, so no key is drawn hovered, and let the editor repaint.
            input.moveTo(originX + w + 50, originY + h + 50);
            pump(400);

            juce::String error;
            // No early return: the loop must still be stopped below.
            if (!writePng(input.display, originX, originY, w, h, o.png, error))
                failure = error;
            // Read after the gestures, and before the loop stops, since the call needs it running.
            onMessageThread([&] { state = probe.read(); });
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
    juce::MessageManager::getInstance()->runDispatchLoop();
    // From here on the script's results can be read, and the locals it refers to may go out of
    // scope.
    script.join();
    if (failure.isNotEmpty())
        return failWith(1, failure);

    // Reference-counted and not yet owned; the var made for printing takes it over.
    auto* object = new juce::DynamicObject;
    object->setProperty("width", w);
    object->setProperty("height", h);
    object->setProperty("status", state.getProperty("status", juce::String()));
    object->setProperty("kit", state.getProperty("kit", juce::String()));
    object->setProperty("preview", preview);
    juce::Array<juce::var> list;
    const auto& params = plugin.getParameters();
    for (int i = 0; i < params.size(); ++i)
    {
        auto* p = params[i];
        // The plug-in's own parameters only: not the wrapper's bypass nor its hidden MIDI controller
        // parameters (which cannot be automated).
        if (p == plugin.getBypassParameter() || !p->isAutomatable())
            continue;
        auto* item = new juce::DynamicObject;
        // The position in the plug-in's full list, so the numbers have gaps where parameters were
        // skipped.
        item->setProperty("index", i);
        item->setProperty("name", p->getName(1024));
        // The normalised value from 0 to 1; the text beside it is what the plug-in displays.
        item->setProperty("value", p->getValue());
        item->setProperty("text", p->getCurrentValueAsText());
        list.add(juce::var(item));
    }
    object->setProperty("parameters", list);
    std::printf("%s\n", juce::JSON::toString(juce::var(object), true).toRawUTF8());

    editor.reset();
    return 0;
}
