#pragma once
// ImageList1: the tree's five 16 x 16 pictures. Pictures 1 to 4 are drawn at construction; picture 5 is
// composed by the main window's load (overlay of 4 on 3).
#include <QPixmap>
#include <QVector>

namespace jobs {

class ImageList {
public:
    enum Picture { FolderClosed = 1, FolderOpen = 2, Job = 3, Overlay = 4, JobDisabled = 5 };

    ImageList(); // pictures 1 to 4

    int count() const { return int(images_.size()); }
    // 1-based, as the tree's image numbers; a null pixmap for a number out of range.
    QPixmap image(int number) const;
    // The overlay of `top` drawn over `under`, the mask colour (white) transparent.
    QPixmap overlay(int under, int top) const;
    // Inserts a picture at the 1-based position.
    void add(int position, const QPixmap& picture);

private:
    QVector<QPixmap> images_;
};

} // namespace jobs
