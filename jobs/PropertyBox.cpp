#include "jobs/PropertyBox.h"

#include <QComboBox>
#include <QLineEdit>

#include "jobs/PropertyOrder.h"
#include "platform/Twips.h"

namespace jobs {

QComboBox* makePropertyBox(QWidget* parent, const QString& toolTip)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QStringLiteral("ddlPropertyName"));
    box->setGeometry(platform::twipsRect(1320, 120, 3015, 315));
    box->setToolTip(toolTip);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setDuplicatesEnabled(false);
    // The default completer would fold "name" into "NAME"; the name is sent as typed.
    box->setCompleter(nullptr);
    box->setMaxVisibleItems(12);
    box->addItems(jobPropertyNames());
    box->setCurrentIndex(-1);
    // The prompt is the box's text, sent unchanged when the operator leaves it as it is.
    box->setEditText(QStringLiteral("[type name or select it from the list]"));
    // Selected as a whole with the cursor at its start, so that its beginning is what shows.
    const int length = int(box->lineEdit()->text().size());
    box->lineEdit()->setSelection(length, -length);
    return box;
}

} // namespace jobs
