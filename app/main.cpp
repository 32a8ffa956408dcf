// zarnex-client: log in to a Zarnex Scheduler server and drive its jobs.
#include <QApplication>

#include "app/frmExamplesMenu.h"
#include "component/Registration.h"
#include "platform/Platform.h"
#include "platform/QtPlatform.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zarnex-client"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(platform::kApplicationTitle));
    component::registerComponent();

    platform::QtPlatform platform;
    frmExamplesMenu window(platform);
    if (!window.Form_Load())
        return 0;
    window.show();
    return app.exec();
}
