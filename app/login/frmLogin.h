#pragma once
// The login dialog: where the server runs and who connects. Checks the password against
// ExpectedPassword and, when it passes, stores the four texts in mdlGlobals.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {
class Platform;
}

namespace login {

class frmLogin : public QDialog {
    Q_OBJECT
public:
    // expectedPassword: the ExpectedPassword setting, read by the caller.
    frmLogin(platform::Platform& platform, const QString& expectedPassword, QWidget* owner = nullptr);

    bool LoginSucceeded = false;

    // Cancel, Escape and the platform's close all end here.
    void reject() override;

    // The local computer's host name, as the host box starts with it.
    static QString localHostName();

    QLabel* lblHost;
    QLineEdit* txtHost;
    QLabel* lblPort;
    QLineEdit* txtPort;
    QLabel* lblUserName;
    QLineEdit* txtUserName;
    QLabel* lblPassword;
    QLineEdit* txtPassword;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
    QLabel* lblContextHelp;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    platform::Platform& platform_;
    QString expectedPassword_;
};

} // namespace login
