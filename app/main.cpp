// zarnex-client: log in to a Zarnex Scheduler server and drive its jobs.
#include <QApplication>
#include <QFont>

#include "app/frmExamplesMenu.h"
#include "component/Registration.h"
#include "platform/Platform.h"
#include "platform/QtPlatform.h"
#include "platform/TemporaryFiles.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zarnex-client"));
    // The windows' measures were made for an 8-point sans-serif face; a larger default would clip labels.
    QFont font = QApplication::font();
    font.setPointSizeF(8.25);
    QApplication::setFont(font);
    component::registerComponent();
    // The viewer's temporary page goes however the program ends, a signal included.
    platform::TemporaryFiles::removeAtProgramEnd();

    platform::QtPlatform platform;
    frmExamplesMenu window(platform);
    if (!window.Form_Load())
        return 0;
    window.show();
    return app.exec();
}
