#include "jobs/PropertyOrder.h"

#include <algorithm>

#include "protocol/JobPropertyList.h"

namespace jobs {
namespace {

// Sort weight of one character: the underscore first, then everything else by its upper-case code.
int weight(QChar c)
{
    if (c == QLatin1Char('_'))
        return -1;
    return int(c.toUpper().unicode());
}

QStringList sortedNames()
{
    QStringList names;
    for (std::string_view name : protocol::kJobPropertyNames)
        names.append(QString::fromLatin1(name.data(), qsizetype(name.size())));
    // The lists keep their entries sorted, whatever order they were written in here.
    sortPropertyNames(names);
    return names;
}

} // namespace

const QStringList& jobPropertyNames()
{
    static const QStringList names = sortedNames();
    return names;
}

bool propertyNameLess(const QString& a, const QString& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int wa = weight(a.at(i));
        const int wb = weight(b.at(i));
        if (wa != wb)
            return wa < wb;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

void sortPropertyNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), propertyNameLess);
}

} // namespace jobs
