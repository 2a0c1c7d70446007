#pragma once

#include <sys/types.h>

#include <QtGui/QIcon>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>
#include <memory>
#include <string>
#include <thread>

#include "platform/error.h"
#include "tray/controller.h"

namespace qvhub::tray {

// Shared by the tray window record and the control window.
struct Config {
    std::string IconPath;
    std::string ExePath;  // the tray's directory; empty when unknown
};

class TrayWindow;

// The control window: the service's state, five buttons and the log view. Made once,
// afterwards only hidden and shown.
class ControlWindow final : public QWidget {
public:
    ControlWindow(TrayWindow& parent, Controller& ctl, const Config& config);
    ~ControlWindow() override;

    void UpdateStatus(bool running, pid_t pid);
    // One line from the queue, on the window thread: newest on top, trimmed.
    void AppendLog(const QString& line);
    void ClearLog();
    void StartLogUpdater();

    QLabel* statusLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QPushButton* openWebBtn = nullptr;
    QPushButton* startBtn = nullptr;
    QPushButton* stopBtn = nullptr;
    QPushButton* resetPwdBtn = nullptr;
    QPushButton* clearLogBtn = nullptr;
    QPlainTextEdit* logTextEdit = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void StartService();
    void StopService();
    void ResetPassword();
    void Notify(const QString& text);

    TrayWindow& parentWindow_;
    Controller& ctl_;
    const Config& config_;
    QString logText_;  // the view's text as last set
    bool logFirstStatus_ = true;
    std::jthread updater_;
};

// The tray window record: the hidden main window, the tray icon with its menu, and the
// menu actions that are not service control.
class TrayWindow final : public TrayView {
public:
    static constexpr const char* kTitle = "qvhub";

    explicit TrayWindow(Controller& ctl);
    ~TrayWindow() override;
    TrayWindow(const TrayWindow&) = delete;
    TrayWindow& operator=(const TrayWindow&) = delete;

    // False when the program is to end without running its loop.
    bool AddNotifyIcon();
    void ShowControlWindow();
    void ExitApplication();

    void UpdateStatus(bool running, pid_t pid) override;
    void UpdateServiceStatus(bool running) override;

    std::string GetIconPath() const;
    Result<QIcon> LoadIcon() const;
    void ShowBalloon(const QString& title, const QString& text);
    void GetStartupStatus();
    void ToggleStartup();
    void OpenWebPage();
    void OpenLocalDirectory();

    QWidget* MainWindow() const { return main_.get(); }
    QSystemTrayIcon* Icon() const { return ni_; }
    QMenu* Menu() const { return menu_.get(); }
    ControlWindow* Control() const { return controlWindow_; }
    const Config& GetConfig() const { return config_; }

    struct Actions {
        QAction* start = nullptr;
        QAction* stop = nullptr;
        QAction* startup = nullptr;
        QAction* resetPwd = nullptr;
    } actions;

private:
    void SetupContextMenu();
    QAction* AddAction(const QString& text, std::function<void()> handler);
    void StartServiceFromMenu();
    void StopServiceFromMenu();
    void ResetPasswordFromMenu();
    std::filesystem::path ProgramFile() const;

    Controller& ctl_;
    Config config_;
    std::unique_ptr<QWidget> main_;
    QSystemTrayIcon* ni_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    ControlWindow* controlWindow_ = nullptr;
    std::jthread startupTask_;
};

// Starts the program that opens an address or a folder on the desktop.
Status Open(const std::string& address);
Status OpenDirectory(Controller& ctl, const std::string& dir);

}  // namespace qvhub::tray
