#include "tray/tray_window.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontDatabase>
#include <QtGui/QImageReader>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QMessageBox>
#include <filesystem>

#include "core/log.h"
#include "core/processes.h"
#include "platform/process.h"
#include "tray/autostart.h"

namespace qvhub::tray {
namespace {

namespace qvlog = core::qvlog;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

QFont Sized(QFont font, int points, bool bold = false) {
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// Runs `f` on the thread of `context` without waiting for it; dropped when the context
// is gone by then.
template <class F>
void OnWindowThread(QObject* context, F f) {
    QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
}

void Box(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
    box.exec();
}

}  // namespace

Status Open(const std::string& address) {
    auto pid = platform::SpawnDetached("xdg-open", {address});
    if (!pid) return std::unexpected(pid.error());
    return {};
}

Status OpenDirectory(Controller& ctl, const std::string& dir) {
    auto pid = platform::SpawnDetached("xdg-open", {dir});
    if (!pid) {
        ctl.Log("error", fmt::format("打开目录 {} 失败: {}", dir, pid.error()));
        return std::unexpected(pid.error());
    }
    ctl.Log("info", fmt::format("打开目录 {} 成功", dir));
    return {};
}

// ---- control window ----

ControlWindow::ControlWindow(TrayWindow& parent, Controller& ctl, const Config& config)
    : parentWindow_(parent), ctl_(ctl), config_(config) {
    setWindowTitle("qvhub 控制面板");
    resize(600, 600);
    setMinimumSize(600, 500);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new QWidget(this);
    outer->addWidget(panel);
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(20, 20, 20, 20);
    box->setSpacing(10);

    statusLabel = new QLabel("服务状态: 检测中...", panel);
    statusLabel->setFont(Sized(statusLabel->font(), 12, true));
    versionLabel = new QLabel("qvhub 控制面板", panel);
    versionLabel->setFont(Sized(versionLabel->font(), 9));
    box->addWidget(statusLabel);
    box->addWidget(versionLabel);
    box->addSpacing(10);

    auto* row = new QHBoxLayout();
    openWebBtn = new QPushButton("🌐 打开网页", panel);
    startBtn = new QPushButton("▶\uFE0F 启动服务", panel);
    stopBtn = new QPushButton("⏹\uFE0F 停止服务", panel);
    resetPwdBtn = new QPushButton("🔑 重置密码", panel);
    clearLogBtn = new QPushButton("🗑\uFE0F 清空日志", panel);
    for (auto* b : {openWebBtn, startBtn, stopBtn, resetPwdBtn, clearLogBtn})
        row->addWidget(b);
    box->addLayout(row);
    box->addSpacing(10);

    auto* logLabel = new QLabel("服务日志:", panel);
    logLabel->setFont(Sized(logLabel->font(), 10, true));
    box->addWidget(logLabel);
    logTextEdit = new QPlainTextEdit(panel);
    logTextEdit->setReadOnly(true);
    logTextEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logTextEdit->setFont(Sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), 9));
    box->addWidget(logTextEdit);

    QObject::connect(openWebBtn, &QPushButton::clicked, this,
                     [this] { parentWindow_.OpenWebPage(); });
    QObject::connect(startBtn, &QPushButton::clicked, this, [this] { StartService(); });
    QObject::connect(stopBtn, &QPushButton::clicked, this, [this] { StopService(); });
    QObject::connect(resetPwdBtn, &QPushButton::clicked, this, [this] { ResetPassword(); });
    QObject::connect(clearLogBtn, &QPushButton::clicked, this, [this] { ClearLog(); });
}

ControlWindow::~ControlWindow() {
    updater_.request_stop();
    if (updater_.joinable()) updater_.join();
}

void ControlWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides: the window lives as long as the tray.
    event->ignore();
    hide();
}

void ControlWindow::StartLogUpdater() {
    updater_ = std::jthread([this](std::stop_token stop) {
        while (auto line = ctl_.Lines().Pop(stop))
            OnWindowThread(this, [this, text = Q(*line)] { AppendLog(text); });
    });
}

void ControlWindow::AppendLog(const QString& line) {
    if (!logTextEdit) return;
    // Every entry ends with "\r\n" and is joined to the next older one by "\n", so an
    // entry is two pieces: 1000 pieces hold 500 entries.
    QString text = QDateTime::currentDateTime().toString("HH:mm:ss") + " " + line;
    if (!logText_.isEmpty()) {
        auto pieces = logText_.split('\n');
        if (pieces.size() > 1000) pieces.resize(500);
        text += "\n" + pieces.join('\n');
    }
    logText_ = text;
    logTextEdit->setPlainText(logText_);
    logTextEdit->setFocus();
}

void ControlWindow::ClearLog() {
    logText_.clear();
    logTextEdit->setPlainText(QString());
}

void ControlWindow::UpdateStatus(bool running, pid_t pid) {
    statusLabel->setText(running ? "服务状态: ✅ 运行中" : "服务状态: ❌ 已停止");
    versionLabel->setText(pid == 0 ? QString("qvhub 控制面板")
                                   : QString("qvhub 控制面板(pid:%1)").arg(pid));
    startBtn->setEnabled(!running);
    resetPwdBtn->setEnabled(!running);
    openWebBtn->setEnabled(running);
    stopBtn->setEnabled(running);
    if (logFirstStatus_) {
        logFirstStatus_ = false;
        ctl_.Log("info", statusLabel->text().toStdString());
    }
}

void ControlWindow::Notify(const QString& text) {
    Box(this, QMessageBox::NoIcon, TrayWindow::kTitle, text);
}

void ControlWindow::StartService() {
    Notify(ctl_.StartService(parentWindow_, false) ? "启动服务成功" : "启动服务失败");
}

void ControlWindow::StopService() {
    Notify(ctl_.StopService(parentWindow_) ? "停止服务成功" : "停止服务失败");
}

void ControlWindow::ResetPassword() {
    const auto answer = QMessageBox::question(this, "重置密码",
                                              "确定要重置密码吗？\n\n将超级管理员账号恢复为默认密码。",
                                              QMessageBox::Yes | QMessageBox::No);
    const auto outcome = ctl_.ResetPassword(answer == QMessageBox::Yes);
    if (outcome.cancelled) return;
    if (outcome.result)
        Box(this, QMessageBox::Information, "重置密码", "密码重置成功！\n\n请重启服务登录系统。");
    else
        Box(this, QMessageBox::Critical, "重置密码",
            "重置密码失败: " + Q(outcome.result.error().message));
}

// ---- tray window record ----

TrayWindow::TrayWindow(Controller& ctl) : ctl_(ctl), main_(std::make_unique<QWidget>()) {
    config_.ExePath = ctl.ProgramDir().string();
    config_.IconPath = GetIconPath();
}

TrayWindow::~TrayWindow() {
    // The tasks call into this object: they end first.
    ctl_.StopTasks();
    startupTask_ = {};
    delete controlWindow_;
    delete ni_;
}

std::filesystem::path TrayWindow::ProgramFile() const {
    return std::filesystem::path(config_.ExePath) / ctl_.Names().tray;
}

std::string TrayWindow::GetIconPath() const {
    const auto joined = std::filesystem::path(config_.ExePath) / "conf" / "icon" / "favicon.png";
    std::error_code ec;
    if (!std::filesystem::exists(joined, ec)) return "./conf/icon/favicon.png";
    return joined.string();
}

Result<QIcon> TrayWindow::LoadIcon() const {
    QImageReader reader(Q(config_.IconPath), "png");
    QImage image = reader.read();
    if (image.isNull()) return Fail("{}: {}", config_.IconPath, reader.errorString().toStdString());
    return QIcon(QPixmap::fromImage(image));
}

bool TrayWindow::AddNotifyIcon() {
    if (core::IsExeRuning(ctl_.Names().tray)) {
        Box(main_.get(), QMessageBox::NoIcon, kTitle, "程序已经运行，请查看系统托盘");
        return false;
    }
    auto icon = LoadIcon();
    if (!icon) {
        Box(main_.get(), QMessageBox::NoIcon, kTitle, "加载图标失败");
        qvlog::Error("加载图标失败: {}", icon.error());
        return false;
    }
    ni_ = new QSystemTrayIcon(*icon, main_.get());
    ni_->setToolTip("qvhub 服务控制面板");
    ni_->show();
    QObject::connect(ni_, &QSystemTrayIcon::activated, main_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) ShowControlWindow();
                     });
    SetupContextMenu();
    ShowBalloon("应用已启动", "左键点击显示控制面板，右键点击显示菜单");
    ctl_.StartMonitor(*this);
    startupTask_ = std::jthread([this] { GetStartupStatus(); });
    return true;
}

QAction* TrayWindow::AddAction(const QString& text, std::function<void()> handler) {
    auto* action = menu_->addAction(text);
    QObject::connect(action, &QAction::triggered, main_.get(), [h = std::move(handler)] { h(); });
    return action;
}

void TrayWindow::SetupContextMenu() {
    menu_ = std::make_unique<QMenu>();
    AddAction("打开控制面板", [this] { ShowControlWindow(); });
    AddAction("打开本地目录", [this] { OpenLocalDirectory(); });
    AddAction("打开web页面", [this] { OpenWebPage(); });
    actions.start = AddAction("启动服务", [this] { StartServiceFromMenu(); });
    actions.stop = AddAction("停止服务", [this] { StopServiceFromMenu(); });
    actions.resetPwd = AddAction("重置密码", [this] { ResetPasswordFromMenu(); });
    actions.startup = AddAction("开机启动设置", [this] { ToggleStartup(); });
    AddAction("退出软件", [this] { ExitApplication(); });
    ni_->setContextMenu(menu_.get());
}

void TrayWindow::ShowBalloon(const QString& title, const QString& text) {
    if (ni_) ni_->showMessage(title, text, QSystemTrayIcon::Information);
}

void TrayWindow::ShowControlWindow() {
    if (!controlWindow_) {
        controlWindow_ = new ControlWindow(*this, ctl_, config_);
        if (auto icon = LoadIcon())
            controlWindow_->setWindowIcon(*icon);
        else
            qvlog::Warning("加载窗口图标失败: {}", icon.error());
        controlWindow_->StartLogUpdater();
    }
    controlWindow_->show();
    controlWindow_->raise();
    controlWindow_->activateWindow();
}

void TrayWindow::UpdateStatus(bool running, pid_t pid) {
    OnWindowThread(main_.get(), [this, running, pid] {
        if (controlWindow_) controlWindow_->UpdateStatus(running, pid);
    });
}

void TrayWindow::UpdateServiceStatus(bool running) {
    OnWindowThread(main_.get(), [this, running] {
        if (actions.start) actions.start->setEnabled(!running);
        if (actions.stop) actions.stop->setEnabled(running);
        if (actions.resetPwd) actions.resetPwd->setEnabled(!running);
    });
}

void TrayWindow::OpenWebPage() {
    ctl_.LoadWebConf();
    (void)Open(ctl_.Web().PageUrl());
}

void TrayWindow::OpenLocalDirectory() {
    if (auto opened = OpenDirectory(ctl_, config_.ExePath); !opened) {
        ctl_.Log("info", "打开目录失败: " + opened.error().message);
        ShowBalloon("打开目录失败", Q(opened.error().message));
    } else {
        ctl_.Log("info", "打开目录: " + config_.ExePath);
    }
}

void TrayWindow::GetStartupStatus() {
    auto set = IsAppInStartup(ProgramFile());
    if (!set) {
        ctl_.Log("info", "获取开机启动设置失败: " + set.error().message);
        OnWindowThread(main_.get(), [this] { ShowBalloon("开机启动设置", "获取启动设置失败"); });
        return;
    }
    const bool on = *set;
    OnWindowThread(main_.get(), [this, on] {
        if (actions.startup) actions.startup->setText(on ? "取消开机启动" : "加入开机启动");
    });
    ctl_.Log("info", std::string("开机启动设置: ") + (on ? "已设置开机启动" : "已取消开机启动"));
}

void TrayWindow::ToggleStartup() {
    auto set = IsAppInStartup(ProgramFile());
    if (!set) {
        ctl_.Log("info", "获取开机启动设置失败: " + set.error().message);
        ShowBalloon("开机启动设置", "获取启动设置失败");
        return;
    }
    std::string outcome;
    if (*set) {
        if (auto removed = RemoveStartup(ProgramFile()); !removed) {
            outcome = "取消开机启动失败: " + removed.error().message;
        } else {
            actions.startup->setText("加入开机启动");
            outcome = "已取消开机启动";
        }
    } else {
        if (auto added = AddStartup(ProgramFile()); !added) {
            outcome = "设置开机启动失败: " + added.error().message;
        } else {
            actions.startup->setText("取消开机启动");
            outcome = "已设置开机启动";
        }
    }
    ctl_.Log("info", "开机启动设置: " + outcome);
    ShowBalloon("开机启动设置", Q(outcome));
}

void TrayWindow::StartServiceFromMenu() {
    const bool ok = ctl_.StartService(*this, true);
    ShowBalloon("服务启动", ok ? "启动服务成功" : "启动服务失败");
}

void TrayWindow::StopServiceFromMenu() {
    const bool ok = ctl_.StopService(*this);
    ShowBalloon("服务停止", ok ? "停止服务成功" : "停止服务失败");
}

void TrayWindow::ResetPasswordFromMenu() {
    const auto answer = QMessageBox::question(main_.get(), "重置密码",
                                              "确定要重置密码吗？\n\n将超级管理员账号恢复为默认密码。",
                                              QMessageBox::Yes | QMessageBox::No);
    const auto outcome = ctl_.ResetPassword(answer == QMessageBox::Yes);
    if (outcome.cancelled) return;
    ShowBalloon("重置密码", outcome.result ? "密码重置成功！请重启服务登录系统。" : "重置密码失败");
}

void TrayWindow::ExitApplication() {
    ctl_.Log("info", "应用程序退出");
    // The monitor goes first, so it cannot start the service again behind our back.
    ctl_.StopTasks();
    ctl_.StopAllService();
    if (ni_) {
        ni_->hide();
        delete ni_;
        ni_ = nullptr;
    }
    delete controlWindow_;
    controlWindow_ = nullptr;
    QApplication::exit(0);
}

}  // namespace qvhub::tray
