#pragma once
// Files the client keeps only while it needs them (the job log page the viewer shows). Each is removed by
// the handler that made it once it is done; should the program end first, the file goes when it ends:
// when the main window unloads, at exit(), and on SIGTERM, SIGINT, SIGHUP or SIGQUIT before the signal
// takes its usual course.
#include <QString>

namespace platform {

class TemporaryFiles {
public:
    // Names a file to remove when the program ends; call it before the file is created. A handful of
    // names can be held at once; past that the name is not held and false is returned.
    static bool add(const QString& path);
    // Removes the file now. Returns 0, or the errno of a removal that failed (the end of the program
    // tries again). A file already gone is no failure.
    static int remove(const QString& path);
    // Removes every file named, and each one's folder once that is empty.
    static void removeAll();
    // Arranges removeAll at exit() and on the ending signals. Signals the program ignores stay ignored.
    static void removeAtProgramEnd();
};

} // namespace platform
