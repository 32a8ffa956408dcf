#pragma once
// A push button whose caption is kept exactly as set, line breaks (CR LF) and trailing blanks included;
// the blanks are drawn, so they push a centred caption to the left, which is how the main window's
// button captions line up.
#include <QPushButton>

class CaptionButton : public QPushButton {
    Q_OBJECT
public:
    explicit CaptionButton(QWidget* parent = nullptr);
    void setCaption(const QString& caption);
    QString caption() const { return caption_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
};
