// The tray's icon, menu and control window, driven through Qt on the offscreen platform.
#include <QtCore/QTimer>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <fstream>
#include <memory>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "tray/autostart.h"
#include "tray/controller.h"
#include "tray/service_control.h"
#include "tray/tray_window.h"

using namespace qvhub;
using namespace qvhub::tray;

namespace {

ProgramNames UniqueNames() {
    const auto p = "u" + std::to_string(::getpid()) + "-";
    return {p + "qvhub", p + "qvhub-daemon", p + "qvhub-service", p + "qvdav", p + "rclone"};
}

QStringList Texts(const QMenu* menu) {
    QStringList out;
    for (const auto* a : menu->actions())
        out << a->text();
    return out;
}

// The entries of the log view: each begins with its time.
QStringList Entries(const QPlainTextEdit* view) {
    QStringList out;
    static const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d ");
    for (const auto& piece : view->toPlainText().split('\n'))
        if (stamp.match(piece).hasMatch()) out << piece.mid(9).trimmed();
    return out;
}

}  // namespace

class TrayUiTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> dir_;
    platform::FakeClock clock_;
    ProgramNames names_ = UniqueNames();
    std::unique_ptr<Controller> ctl_;
    std::unique_ptr<TrayWindow> tray_;

    std::filesystem::path TrayFile() const { return dir_->path() / names_.tray; }

private slots:
    void init() {
        dir_ = std::make_unique<test::TempDir>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir_->path() / "config").string()));
        std::filesystem::create_directories(dir_->path() / "conf/icon");
        std::filesystem::copy_file(QVHUB_TRAY_ICON, dir_->path() / "conf/icon/favicon.png");
        ctl_ = std::make_unique<Controller>(dir_->path(), clock_, names_);
        tray_ = std::make_unique<TrayWindow>(*ctl_);
    }

    void cleanup() {
        tray_.reset();
        ctl_.reset();
        for (const auto* n : {&names_.tray, &names_.service})
            while (StopService(*n)) {
            }
        dir_.reset();
    }

    void menuHasItsEightItemsAndTheAutostartState() {
        QCOMPARE(tray_->GetConfig().IconPath, (dir_->path() / "conf/icon/favicon.png").string());
        QVERIFY(tray_->AddNotifyIcon());
        QVERIFY(tray_->Icon() != nullptr);
        QCOMPARE(tray_->Icon()->toolTip(), QString("qvhub 服务控制面板"));
        const QStringList expected = {"打开控制面板", "打开本地目录", "打开web页面", "启动服务",
                                      "停止服务",     "重置密码",     "开机启动设置", "退出软件"};
        auto texts = Texts(tray_->Menu());
        texts[6] = "开机启动设置";  // the check may already have run
        QCOMPARE(texts, expected);
        QTRY_COMPARE(tray_->actions.startup->text(), QString("加入开机启动"));
    }

    void autostartFileIsMadeAndRemoved() {
        const auto file = AutostartFile();
        // Another program's entry counts as not set.
        QVERIFY(AddStartup("/opt/elsewhere/qvhub"));
        QVERIFY(tray_->AddNotifyIcon());
        QTRY_COMPARE(tray_->actions.startup->text(), QString("加入开机启动"));

        tray_->actions.startup->trigger();
        QCOMPARE(tray_->actions.startup->text(), QString("取消开机启动"));
        auto set = IsAppInStartup(TrayFile());
        QVERIFY(set && *set);
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        QVERIFY(text.find("Path=" + dir_->path().string() + "\n") != std::string::npos);

        tray_->actions.startup->trigger();
        QCOMPARE(tray_->actions.startup->text(), QString("加入开机启动"));
        QVERIFY(!std::filesystem::exists(file));
    }

    void autostartSetBeforeStartShowsTheRemoveText() {
        QVERIFY(AddStartup(TrayFile()));
        QVERIFY(tray_->AddNotifyIcon());
        QTRY_COMPARE(tray_->actions.startup->text(), QString("取消开机启动"));
    }

    void buttonsAndMenuFollowTheRunningFlag() {
        QVERIFY(tray_->AddNotifyIcon());
        tray_->ShowControlWindow();
        auto* w = tray_->Control();
        QVERIFY(w && w->isVisible());
        QCOMPARE(w->windowTitle(), QString("qvhub 控制面板"));
        QCOMPARE(w->size(), QSize(600, 600));
        QCOMPARE(w->minimumSize(), QSize(600, 500));
        QCOMPARE(w->statusLabel->text(), QString("服务状态: 检测中..."));

        struct Row {
            bool running;
            pid_t pid;
            const char* status;
            const char* version;
        };
        for (const Row& r : {Row{true, 4242, "服务状态: ✅ 运行中", "qvhub 控制面板(pid:4242)"},
                             Row{false, 0, "服务状态: ❌ 已停止", "qvhub 控制面板"}}) {
            tray_->UpdateStatus(r.running, r.pid);
            tray_->UpdateServiceStatus(r.running);
            QTRY_COMPARE(w->statusLabel->text(), QString(r.status));
            QCOMPARE(w->versionLabel->text(), QString(r.version));
            QCOMPARE(w->startBtn->isEnabled(), !r.running);
            QCOMPARE(w->resetPwdBtn->isEnabled(), !r.running);
            QCOMPARE(w->openWebBtn->isEnabled(), r.running);
            QCOMPARE(w->stopBtn->isEnabled(), r.running);
            QTRY_COMPARE(tray_->actions.start->isEnabled(), !r.running);
            QCOMPARE(tray_->actions.stop->isEnabled(), r.running);
            QCOMPARE(tray_->actions.resetPwd->isEnabled(), !r.running);
        }
        // The first status is written to the log once.
        QTRY_VERIFY(Entries(w->logTextEdit).contains("服务状态: ✅ 运行中"));
        QCOMPARE(Entries(w->logTextEdit).count("服务状态: ❌ 已停止"), 0);

        // Closing hides the window; it is shown again as it was.
        w->close();
        QVERIFY(w->isHidden());
        tray_->ShowControlWindow();
        QCOMPARE(tray_->Control(), w);
        QVERIFY(w->isVisible());
    }

    void logViewKeepsTheNewestEntriesAndClears() {
        QVERIFY(tray_->AddNotifyIcon());
        // The start's own lines first (the monitor then sleeps on the fake clock).
        auto queued = [&](const std::string& line) {
            for (const auto& l : ctl_->Lines().Snapshot())
                if (l == line + "\r\n") return true;
            return false;
        };
        QTRY_VERIFY(queued("开机启动设置: 已取消开机启动"));
        QTRY_VERIFY(queued(names_.service + "程序"));
        // Lines from before the window: the newest hundred are shown when it opens.
        for (int i = 0; i < 150; ++i)
            ctl_->Log("info", "early " + std::to_string(i));
        tray_->ShowControlWindow();
        auto* w = tray_->Control();
        QTRY_COMPARE(Entries(w->logTextEdit).size(), 100);
        QCOMPARE(Entries(w->logTextEdit).front(), QString("early 149"));
        QCOMPARE(Entries(w->logTextEdit).back(), QString("early 50"));

        QTest::mouseClick(w->clearLogBtn, Qt::LeftButton);
        QCOMPARE(w->logTextEdit->toPlainText(), QString());
        QTest::qWait(50);  // the start's own lines may still arrive
        w->ClearLog();
        for (int i = 1; i <= 502; ++i)
            w->AppendLog(QString("entry %1\r\n").arg(i));
        const auto entries = Entries(w->logTextEdit);
        QCOMPARE(entries.size(), 251);
        QCOMPARE(entries.front(), QString("entry 502"));
        QCOMPARE(entries.back(), QString("entry 252"));

        QTest::mouseClick(w->clearLogBtn, Qt::LeftButton);
        QCOMPARE(w->logTextEdit->toPlainText(), QString());
        w->AppendLog("only\r\n");
        QCOMPARE(Entries(w->logTextEdit), QStringList{"only"});
    }

    void aSecondInstanceShowsItsBoxAndEnds() {
        std::filesystem::copy_file(QVHUB_TRAY_FAKE_SERVICE, TrayFile());
        auto first = platform::SpawnDetached(TrayFile().string(), {});
        QVERIFY(first.has_value());
        QTRY_VERIFY(GetExePid(names_.tray).running);

        QString shown;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->windowTitle() + "|" + box->text();
                box->accept();
            }
        });
        timer.start(20);
        QVERIFY(!tray_->AddNotifyIcon());
        QCOMPARE(shown, QString("qvhub|程序已经运行，请查看系统托盘"));
        QVERIFY(tray_->Icon() == nullptr);
        QVERIFY(platform::ProcessArgs(*first).has_value());
    }
};

QTEST_MAIN(TrayUiTest)
#include "tray_ui_test.moc"
