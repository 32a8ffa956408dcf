#include "platform/TemporaryFiles.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {
namespace {

// The names live in fixed storage so that a signal handler can walk them without allocating. Only the
// user-interface thread writes them; a slot is marked used only once its name is complete.
constexpr int kSlots = 8;
constexpr std::size_t kPathMax = 4096;
char names[kSlots][kPathMax];
volatile std::sig_atomic_t used[kSlots];

int slotOf(const QByteArray& native)
{
    for (int i = 0; i < kSlots; ++i)
        if (used[i] && std::strcmp(names[i], native.constData()) == 0)
            return i;
    return -1;
}

// Removes the file and then its folder, once nothing is left in it (rmdir refuses a folder that is not
// empty). Async-signal-safe: unlink and rmdir only.
void removeSlot(int i)
{
    const char* name = names[i];
    if (::unlink(name) != 0 && errno != ENOENT)
        return;
    char folder[kPathMax];
    std::size_t end = 0;
    for (std::size_t k = 0; name[k] != '\0'; ++k)
        if (name[k] == '/')
            end = k;
    if (end > 0) {
        std::memcpy(folder, name, end);
        folder[end] = '\0';
        ::rmdir(folder);
    }
}

void removeEverySlot()
{
    for (int i = 0; i < kSlots; ++i)
        if (used[i])
            removeSlot(i);
}

void onEndingSignal(int signal)
{
    const int saved = errno;
    removeEverySlot();
    errno = saved;
    // The handler was reset to the default on entry (SA_RESETHAND): the signal now ends the program as
    // it would have.
    ::raise(signal);
}

} // namespace

bool TemporaryFiles::add(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty() || std::size_t(native.size()) >= kPathMax)
        return false;
    if (slotOf(native) >= 0)
        return true;
    for (int i = 0; i < kSlots; ++i) {
        if (used[i])
            continue;
        std::memcpy(names[i], native.constData(), std::size_t(native.size()) + 1);
        used[i] = 1;
        return true;
    }
    return false;
}

int TemporaryFiles::remove(const QString& path)
{
    // The name stays held: the folder it is in goes when the program ends, and a file made again under
    // the same name is covered without a new add.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

void TemporaryFiles::removeAll()
{
    removeEverySlot();
}

void TemporaryFiles::removeAtProgramEnd()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(removeEverySlot);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onEndingSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace platform
