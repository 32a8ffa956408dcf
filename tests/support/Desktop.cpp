/*
 * Starts an X server and a window manager as child processes and sends input to that server over
 * xcb. Desktop runs the steps in order: Xvfb reports its display number through a pipe, openbox is
 * started on that display, and a root window property shows when it is ready. XKeyboard holds a
 * separate connection, turns keysyms into keycodes and ends its public input calls with sync, so
 * the server has processed them on return.
 */
#include "tests/support/Desktop.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Starts a program in a process group of its own, with `extraEnv` added to this process's environment;
// of the test's descriptors only keepFd stays open in it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int keepFd = -1)
{
    // extraEnv goes in front of the inherited entries because glibc's getenv takes the first
    // match: the DISPLAY given here wins over one already set.
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // These arrays point into argv and env, so neither may change before the exec. They are built
    // before the fork, leaving the child no allocation to do.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Descriptors 0 to 2 stay open for output, and keepFd keeps its number, which the child
        // may have been told on its command line.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd)
                ::close(fd);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Sends SIGTERM to the whole process group, waits up to 5 seconds (250 rounds of 20 ms), then uses
// SIGKILL. Resetting pid to -1 makes a second call do nothing.
void stop(pid_t& pid)
{
    // Covers a child that never started or a failed fork; negating -1 or 0 below would signal
    // process 1 or the test's own group.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Xvfb on a display number it picks itself (-displayfd), ready once it has written that number.
bool startXvfb(pid_t& pid, std::string& display)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    // Xvfb gets the pipe's write end by number. The parent closes its own copy right after, so if
    // Xvfb exits, read returns 0 and the loop ends before the deadline.
    pid = spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
        {}, fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The number may arrive in pieces, so reading goes on until the newline. The 100 ms poll lets
    // the deadline be checked while nothing arrives.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
        return false;
    // "99\n" becomes ":99".
    display = ":" + number.substr(0, number.find('\n'));
    return true;
}

// The window manager is up once it has set _NET_SUPPORTING_WM_CHECK on the root window.
bool waitForWindowManager(const std::string& display)
{
    // xcb_connect returns a connection object even on failure, so the error is checked separately
    // and the object is still released.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    // With only_if_exists 0 the atom is created if needed, so waiting can begin before the window
    // manager has used the name. The length leaves out the terminating zero.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr), &std::free);
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (atom && !ready && std::chrono::steady_clock::now() < deadline) {
        // Asks afresh each round; while the property is unset the reply arrives with length 0.
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr),
            &std::free);
        ready = reply && xcb_get_property_value_length(reply.get()) > 0;
        if (!ready)
            std::this_thread::sleep_for(50ms);
    }
    xcb_disconnect(c);
    return ready;
}

} // namespace

Desktop::Desktop()
{
    // On a timeout xvfb_ still holds the process id, so the destructor ends the process.
    if (!startXvfb(xvfb_, display_)) {
        error_ = "Xvfb did not start";
        return;
    }
    wm_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display_});
    if (!waitForWindowManager(display_))
        error_ = "openbox did not take the display " + display_;
}

Desktop::~Desktop()
{
    // The window manager goes first, while its display still exists.
    stop(wm_);
    stop(xvfb_);
}

XKeyboard::XKeyboard(const std::string& display)
{
    c_ = xcb_connect(display.c_str(), nullptr);
    ok_ = !xcb_connection_has_error(c_);
}

XKeyboard::~XKeyboard()
{
    xcb_disconnect(c_);
}

std::uint8_t XKeyboard::keycode(std::uint32_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, std::uint8_t(first), std::uint8_t(count)),
                                       nullptr),
        &std::free);
    if (!map)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    // The table has one row of `per` keysyms for each key, and column 0 is the unshifted one. With
    // per = 7, the row of k = 30 starts at index 210.
    const int per = map->keysyms_per_keycode;
    // The key that gives it unshifted.
    for (int k = 0; k < count; ++k)
        if (syms[k * per] == keysym)
            return std::uint8_t(first + k);
    return 0;
}

void XKeyboard::send(std::uint8_t type, std::uint32_t keysym)
{
    xcb_test_fake_input(c_, type, keycode(keysym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XKeyboard::tap(std::uint32_t keysym)
{
    send(XCB_KEY_PRESS, keysym);
    send(XCB_KEY_RELEASE, keysym);
    sync();
}

void XKeyboard::tap(std::uint32_t modifier, std::uint32_t keysym)
{
    // The modifier's press and release enclose the key's, so the server has it down for both key
    // events.
    send(XCB_KEY_PRESS, modifier);
    send(XCB_KEY_PRESS, keysym);
    send(XCB_KEY_RELEASE, keysym);
    send(XCB_KEY_RELEASE, modifier);
    sync();
}

void XKeyboard::type(const std::string& text)
{
    // Going through unsigned char keeps Latin-1 characters above 0x7f in range: 0xe9 stays 0xe9
    // instead of being sign-extended to 0xffffffe9.
    for (const char ch : text)
        tap(std::uint32_t(static_cast<unsigned char>(ch)));
}

void XKeyboard::requestClose(std::uint32_t window)
{
    auto atom = [this](const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sync();
}

void XKeyboard::sync()
{
    // The server handles one connection's requests in order, so this reply proves the earlier ones
    // were processed. Waiting for it also flushes xcb's output buffer.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

} // namespace testsupport
