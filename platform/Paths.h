#pragma once
// The fixed Windows paths the client names, and their Linux places.
#include <QString>

namespace platform {

// The install's data folder: dataFolderFor the running program's folder.
QString dataFolder();

// The data folder of a program in programFolder: programFolder/../share/zarnex when it is there (the
// installed program under its prefix, or a program in the build tree, which links the sources' share/
// there), else the folder the install puts the data in.
QString dataFolderFor(const QString& programFolder);

// Maps a fixed Windows path to its Linux place. "C:\Program Files\Zarnex Scheduler 2.0\X\Y" becomes
// dataFolder()/X/Y, except that the help file "Zarnex.hlp" maps to the help book's folder
// dataFolder()/help. "c:\temp\NAME" becomes privateTempPath(NAME). Matching ignores case and accepts "/" for
// "\"; other paths are returned unchanged with "\" turned into "/".
QString mapWindowsPath(const QString& windowsPath);

// A file name in the user's private temporary folder ($XDG_RUNTIME_DIR/zarnex-client, else
// /tmp/zarnex-client-UID), which is created with mode 0700 when missing. Returns an empty text when no
// such folder can be had (one exists but is not ours, not a folder, or not private).
QString privateTempPath(const QString& fileName);

} // namespace platform
