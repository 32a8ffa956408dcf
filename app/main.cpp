// zarnex-client: log in to a Zarnex Scheduler server and drive its jobs.
#include <QApplication>

#include "app/frmExamplesMenu.h"
#include "component/Registration.h"
#include "platform/ClientFont.h"
#include "platform/Platform.h"
#include "platform/QtPlatform.h"
#include "platform/TemporaryFiles.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zarnex-client"));
    platform::useClientFont();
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
