#pragma once
// Finding a window's controls by their objectName, as the tests look at them.
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

namespace testsupport {

// The child of `parent` with that objectName and kind; a failure of the test when there is none.
template <typename T> T* child(QWidget& parent, const char* name)
{
    T* widget = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

} // namespace testsupport
