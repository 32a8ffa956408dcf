#pragma once
// ddlPropertyName of the property dialogs: a drop-down list of the job property names with an editable
// text field that starts with a prompt as its real text.
#include <QString>

class QComboBox;
class QWidget;

namespace jobs {

// The combo box at its place (twips), filled with the sorted names, its text the prompt. What the operator
// types is kept exactly as typed: no completion and no case folding towards a listed name, and nothing
// typed is added to the list.
QComboBox* makePropertyBox(QWidget* parent, const QString& toolTip);

} // namespace jobs
