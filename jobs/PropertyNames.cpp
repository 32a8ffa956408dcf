/*
 * Supplies one fixed list of job property names and the ordering it is kept in. The first request
 * builds the list and passes it through sortPropertyNames; later requests get the same list back.
 * The order comes from propertyNameLess, which compares two names character by character through
 * weight and settles ties by length and then by character code.
 */
#include "jobs/PropertyNames.h"

#include <algorithm>

namespace jobs {
namespace {

// Sort weight of one character: the underscore first, then everything else by its upper-case code.
int weight(QChar c)
{
    // The underscore's own code, 95, lies above the capitals (65 to 90), so it would sort after
    // them. As -1 it lies below every code, since those start at 0.
    if (c == QLatin1Char('_'))
        return -1;
    return int(c.toUpper().unicode());
}

QStringList sortedNames()
{
    QStringList names = {
        QStringLiteral("ACCOUNT"),        QStringLiteral("AGENT"),          QStringLiteral("ASYNC"),
        QStringLiteral("BACKUP_AGENT"),   QStringLiteral("BACKUP_HOST"),    QStringLiteral("COMMAND"),
        QStringLiteral("DAY_NAME"),       QStringLiteral("DAY_NUMBER"),     QStringLiteral("DELAY"),
        QStringLiteral("DELETE_RULE"),    QStringLiteral("DESCRIPTION"),    QStringLiteral("DETACHED"),
        QStringLiteral("DISABLE_ON_ERROR"), QStringLiteral("DISABLED"),     QStringLiteral("END_DATE"),
        QStringLiteral("END_TIME"),       QStringLiteral("FILE"),           QStringLiteral("FRIDAY"),
        QStringLiteral("HOST"),           QStringLiteral("IGNORE_ERRORS"),  QStringLiteral("INIT_TIMEOUT"),
        QStringLiteral("INTERVAL"),       QStringLiteral("JOB_PASSWORD"),   QStringLiteral("JOB_TYPE"),
        QStringLiteral("KEYSTROKE"),      QStringLiteral("LOG"),            QStringLiteral("MESSAGE"),
        QStringLiteral("MONDAY"),         QStringLiteral("MONTHLY_TYPE"),   QStringLiteral("MSG_ACCOUNT"),
        QStringLiteral("MSG_DATABASE"),   QStringLiteral("MSG_EMAIL"),      QStringLiteral("MSG_ERROR"),
        QStringLiteral("MSG_FILE"),       QStringLiteral("MSG_FILE_NAME"),  QStringLiteral("MSG_FINISH"),
        QStringLiteral("MSG_NOTFOUND"),   QStringLiteral("MSG_PASSWORD"),   QStringLiteral("MSG_PROFILE"),
        QStringLiteral("MSG_RECIPIENT"),  QStringLiteral("MSG_SQL"),        QStringLiteral("MSG_START"),
        QStringLiteral("NAME"),           QStringLiteral("NUMBER_OF_RETRIES"), QStringLiteral("PASSWORD"),
        QStringLiteral("POLLING_INTERVAL"), QStringLiteral("PRIORITY"),     QStringLiteral("PROFILE"),
        QStringLiteral("REBOOT"),         QStringLiteral("RETRY_INTERVAL"), QStringLiteral("RETRY_ON_ERROR"),
        QStringLiteral("SATURDAY"),       QStringLiteral("SAVE_ATTACHMENT"), QStringLiteral("SCHEDULE_TYPE"),
        QStringLiteral("SCRIPT"),         QStringLiteral("SEND_KEYSTROKE"), QStringLiteral("SKIP"),
        QStringLiteral("SKIP_HOLIDAY"),   QStringLiteral("SLIDE_HOLIDAY"),  QStringLiteral("SQL"),
        QStringLiteral("START_DATE"),     QStringLiteral("START_IN"),       QStringLiteral("START_TIME"),
        QStringLiteral("SUBJECT"),        QStringLiteral("SUNDAY"),         QStringLiteral("THURSDAY"),
        QStringLiteral("TIMEOUT"),        QStringLiteral("TUESDAY"),        QStringLiteral("WEDNESDAY"),
        QStringLiteral("WINDOW"),
    };
    // The lists keep their entries sorted, whatever order they were written in here.
    sortPropertyNames(names);
    return names;
}

} // namespace

const QStringList& jobPropertyNames()
{
    // Built on the first call and once only, even when threads race for it. Callers share this one
    // object, so the reference stays good until the program ends.
    static const QStringList names = sortedNames();
    return names;
}

bool propertyNameLess(const QString& a, const QString& b)
{
    // The loop stops at the shorter length, so at(i) stays in range for both. With
    // "DISABLE_ON_ERROR" and "DISABLED" the first seven characters tie, then -1 against 68 decides
    // for the underscore.
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int wa = weight(a.at(i));
        const int wb = weight(b.at(i));
        if (wa != wb)
            return wa < wb;
    }
    // One name begins the other here: "MSG_FILE" (8) goes before "MSG_FILE_NAME" (13).
    if (a.size() != b.size())
        return a.size() < b.size();
    // Only case can differ now, so "NAME" precedes "Name" (65 against 97). Identical texts give
    // false both ways, as std::stable_sort requires.
    return a < b;
}

void sortPropertyNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), propertyNameLess);
}

} // namespace jobs
