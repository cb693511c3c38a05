/*
 * Finds a process's windows by walking the X window tree from the root and comparing each window's
 * process id property, then raises them and asks the window manager to activate them.
 * RaiseProcessWindows does it all over a connection opened for the one call, with an error handler
 * that ignores windows vanishing midway.
 */
#include "System/Platform/Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace Zentrova::Platform {

namespace {

// A window that goes away during the walk answers BadWindow; Xlib's own handler would end the process.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Xlib hands over format 32 items as longs, even where a long has 64 bits, hence the cast below. A
// window without the property gives a count of 0 and answers false; data is freed whenever it was
// allocated, read or not.
bool WindowPid(Display* display, Window window, Atom pidAtom, long* pid) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                         &remaining, &data) == Success &&
                      data != nullptr && format == 32 && count == 1;
    if (read) {
        *pid = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return read;
}

// Descends because window managers commonly put a program's window inside a frame of their own, so
// it is not a child of the root. A match ends that branch, and its inner windows are not listed.
void CollectWindows(Display* display, Window window, Atom pidAtom, long pid, int depth, std::vector<Window>* out) {
    long owner = 0;
    if (WindowPid(display, window, pidAtom, &owner) && owner == pid) {
        out->push_back(window);
        return;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // The root is depth 0 and children are asked for down to depth 3, so windows at depth 4 are
    // still compared but not entered.
    if (depth > 3 || !XQueryTree(display, window, &root, &parent, &children, &count)) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        CollectWindows(display, children[i], pidAtom, pid, depth + 1, out);
    }
    if (children != nullptr) {
        XFree(children);
    }
}

}  // namespace

bool RaiseProcessWindows(int32_t pid) {
    const char* name = std::getenv("DISPLAY");
    if (pid < 1 || name == nullptr || *name == '\0') {
        return false;
    }
    static std::mutex mutex;
    // The error handler is one per process. Two calls interleaved could save IgnoreErrors as the
    // previous handler and leave it installed for good.
    std::lock_guard<std::mutex> guard(mutex);
    XErrorHandler previous = XSetErrorHandler(&IgnoreErrors);
    Display* display = XOpenDisplay(name);
    bool raised = false;
    if (display != nullptr) {
        // True asks only for an atom that already exists. If there is none, no window can carry
        // the property and the walk is skipped.
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
        std::vector<Window> windows;
        const Window root = DefaultRootWindow(display);
        if (pidAtom != None) {
            CollectWindows(display, root, pidAtom, pid, 0, &windows);
        }
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        // Children are listed from bottom to top, so raising them in that order keeps the order
        // among siblings: the one that was highest is raised last.
        for (Window window : windows) {
            XRaiseWindow(display, window);
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = active;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // asked for by a pager-like tool on the user's behalf
            event.xclient.data.l[1] = CurrentTime;
            // Sent to the root with these masks, the request reaches the window manager, which is
            // the client listening for them there.
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        }
        // Errors arrive later than the requests that cause them. Waiting for the server here lets
        // them come in while IgnoreErrors is still installed.
        XSync(display, False);
        raised = !windows.empty();
        XCloseDisplay(display);
    }
    XSetErrorHandler(previous);
    return raised;
}

}  // namespace Zentrova::Platform
