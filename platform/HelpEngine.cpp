#include "platform/HelpEngine.h"

#include <QString>
#include <optional>
#include <vector>

#include "platform/HelpViewer.h"
#include "platform/Paths.h"

namespace platform {
namespace {

struct Macro {
    QString name;
    std::vector<QString> args;
};

// One help macro: Name(arg, arg, ...), each argument a string quoted `like this' or "like this", in which a
// backslash takes the next character as it is ("\\" is one backslash). Blanks may stand around the parts.
std::optional<Macro> parseMacro(const QString& text)
{
    Macro macro;
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto skipBlanks = [&] {
        while (i < n && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
            ++i;
    };
    skipBlanks();
    while (i < n && (text[i].isLetterOrNumber() || text[i] == QLatin1Char('_')))
        macro.name += text[i++];
    skipBlanks();
    if (macro.name.isEmpty() || i >= n || text[i] != QLatin1Char('('))
        return std::nullopt;
    ++i;
    skipBlanks();
    if (i < n && text[i] == QLatin1Char(')')) {
        ++i;
    } else {
        for (;;) {
            skipBlanks();
            if (i >= n)
                return std::nullopt;
            QChar close;
            if (text[i] == QLatin1Char('`'))
                close = QLatin1Char('\'');
            else if (text[i] == QLatin1Char('"'))
                close = QLatin1Char('"');
            else
                return std::nullopt;
            ++i;
            QString arg;
            while (i < n && text[i] != close) {
                if (text[i] == QLatin1Char('\\') && i + 1 < n)
                    ++i;
                arg += text[i++];
            }
            if (i >= n)
                return std::nullopt;
            ++i;
            macro.args.push_back(arg);
            skipBlanks();
            if (i < n && text[i] == QLatin1Char(',')) {
                ++i;
                continue;
            }
            if (i < n && text[i] == QLatin1Char(')')) {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    skipBlanks();
    if (i != n)
        return std::nullopt;
    return macro;
}

} // namespace

bool showHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data)
{
    if (command != HELP_COMMAND)
        return false;
    const std::optional<Macro> macro = parseMacro(QString::fromLocal8Bit(data));
    // JI, the short form of JumpId: the file to open (empty: the one of the request) and the topic's context
    // string. Macro names are not case-sensitive.
    if (!macro || macro->args.size() != 2 ||
        (macro->name.compare(QLatin1String("JI"), Qt::CaseInsensitive) != 0 &&
         macro->name.compare(QLatin1String("JumpId"), Qt::CaseInsensitive) != 0))
        return false;
    const QString file = macro->args[0].isEmpty() ? QString::fromLocal8Bit(helpFile) : macro->args[0];
    HelpViewer& viewer = HelpViewer::forOwner(owner);
    viewer.showTopic(mapWindowsPath(file), macro->args[1], file);
    return true;
}

} // namespace platform
