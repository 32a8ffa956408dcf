#pragma once
// A desktop of a test's own: Xvfb on a display number it picks itself, openbox as its window manager,
// and a keyboard that types into it through the X server as a real one does (XTest). Plain C++ on xcb:
// a test starts the desktop first and its QApplication on it afterwards.
#include <cstdint>
#include <string>
#include <sys/types.h>

struct xcb_connection_t;

namespace testsupport {

class Desktop {
public:
    // Starts Xvfb and openbox and waits until the window manager has taken the display.
    Desktop();
    // Ends both.
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Empty once the desktop is up; otherwise what failed.
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }

private:
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
    std::string error_;
};

// Key presses and releases through XTest on a connection of its own, so it may be used from any one
// thread. Keys are X keysyms: the Latin-1 characters as themselves ('a' is 0x61), kEscape, kAltL, kTab...
class XKeyboard {
public:
    static constexpr std::uint32_t kEscape = 0xff1b;
    static constexpr std::uint32_t kAltL = 0xffe9;
    static constexpr std::uint32_t kReturn = 0xff0d;
    static constexpr std::uint32_t kTab = 0xff09;
    static constexpr std::uint32_t kShiftL = 0xffe1;
    static constexpr std::uint32_t kEnd = 0xff57;

    explicit XKeyboard(const std::string& display);
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    bool ok() const { return ok_; }
    void tap(std::uint32_t keysym);
    // modifier held down around the key: tap(kAltL, 'u') is Alt+U.
    void tap(std::uint32_t modifier, std::uint32_t keysym);
    // Each character of text as a key of its own (lower-case letters and digits).
    void type(const std::string& text);
    // Asks for a window to close as the window manager does when its close button is pressed
    // (WM_DELETE_WINDOW).
    void requestClose(std::uint32_t window);
    // Returns once the server has taken every key sent so far and sent its events on.
    void sync();

private:
    std::uint8_t keycode(std::uint32_t keysym);
    void send(std::uint8_t type, std::uint32_t keysym);

    xcb_connection_t* c_ = nullptr;
    bool ok_ = false;
};

} // namespace testsupport
