#pragma once
// The job property names the property dialogs offer, and the order their lists keep.
#include <QString>
#include <QStringList>

namespace jobs {

// The 70 names, in list order.
const QStringList& jobPropertyNames();

// The list boxes' order: letters compared without regard to case, the underscore before every other
// character (so "DISABLE_ON_ERROR" sorts before "DISABLED"); a shorter text sorts before a longer one it
// begins. Texts equal but for case fall back to their character codes, so the order is total.
bool propertyNameLess(const QString& a, const QString& b);
void sortPropertyNames(QStringList& names);

} // namespace jobs
