/*
 * Runs RaiseProcessWindows against a private Xvfb server and reads the stacking order back through
 * a second connection. VirtualDisplay starts and stops the server, MakeWindow tags windows with a
 * process id, and Stack lists the order. DISPLAY has to point at the private server before the
 * call, because that is where the tested function looks.
 */
#include "System/Platform/Windows.h"

// GoogleTest before Xlib, whose None and Bool are macros.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "System/Platform/Process.h"

namespace Zentrova::Platform {
namespace {

// An X server of the test's own on a display it picks itself; stopped by its pid.
class VirtualDisplay {
public:
    // Leaves the name empty on each failure, which the test takes as the sign to skip. The server
    // is given the number of the pipe's write end and writes its chosen display number there once
    // it is ready, so reading it also waits for the start.
    VirtualDisplay() {
        if (!FindOnPath("Xvfb", &program_)) {
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        SpawnRequest request;
        request.executable = program_;
        request.arguments = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                             "320x240x24"};
        const bool started = SpawnProcess(request, &pid_, nullptr);
        ::close(fds[1]);
        char number[16] = {};
        // One byte less than the array is read, so the text stays terminated. "99" and a line
        // break become the name ":99".
        if (started && ReadAvailable(fds[0], number, sizeof(number) - 1, 10000) > 0) {
            name_ = ":" + std::to_string(std::atoi(number));
        }
        ::close(fds[0]);
    }
    // The child is waited for after the kill, so it does not linger as a zombie. A pid of -1 means
    // no server was started.
    ~VirtualDisplay() {
        if (pid_ > 0) {
            KillProcess(pid_);
            int32_t status = 0;
            WaitChild(pid_, 5000, &status);
        }
    }
    // A copy would hold the same pid, and both destructors would then kill and wait for it.
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& Name() const { return name_; }

private:
    std::string program_;
    std::string name_;
    int32_t pid_ = -1;
};

Window MakeWindow(Display* display, long pid) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // Format 32 data is passed as longs whatever their size, which is why pid is a long and its
    // address can be handed over directly.
    XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    return window;
}

// The root's children from the bottom of the stack to its top.
std::vector<Window> Stack(Display* display) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    // Copied before XFree, as the array belongs to Xlib.
    std::vector<Window> stack(children, children + count);
    XFree(children);
    return stack;
}

TEST(PlatformWindows, RaisesTheWindowsOfTheProcess) {
    VirtualDisplay server;
    if (server.Name().empty()) {
        GTEST_SKIP() << "no Xvfb here";
    }
    const char* saved = std::getenv("DISPLAY");
    // The value is copied because setenv may replace the memory that getenv's pointer leads to.
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("DISPLAY", server.Name().c_str(), 1);
    Display* display = XOpenDisplay(server.Name().c_str());
    ASSERT_NE(display, nullptr);
    const Window game = MakeWindow(display, CurrentProcessId());
    const Window other = MakeWindow(display, 1);
    // Makes sure the server has handled both windows before another connection goes looking for
    // them.
    XSync(display, False);
    // New windows go on top, so game starts below other. Without that start the raise would change
    // nothing, and the check after it would prove nothing.
    EXPECT_EQ(Stack(display), (std::vector<Window>{game, other}));

    EXPECT_TRUE(RaiseProcessWindows(CurrentProcessId()));
    XSync(display, False);
    // No window manager runs on this server, so the new order comes from the raise itself and not
    // from the activation request.
    EXPECT_EQ(Stack(display), (std::vector<Window>{other, game}));
    // The three refusals take different ways out: an id that neither window carries ends with an
    // empty list, 0 is turned away before any connection, and so is a missing DISPLAY.
    EXPECT_FALSE(RaiseProcessWindows(CurrentProcessId() + 100000));
    EXPECT_FALSE(RaiseProcessWindows(0));
    XCloseDisplay(display);

    ::unsetenv("DISPLAY");
    EXPECT_FALSE(RaiseProcessWindows(CurrentProcessId()));
    // Puts DISPLAY back for later tests in the process; if it was unset before, it stays unset.
    if (saved != nullptr) {
        ::setenv("DISPLAY", previous.c_str(), 1);
    }
}

}  // namespace
}  // namespace Zentrova::Platform
