// The tray program: starts, watches and ends the service from the notification area.
#include <QtWidgets/QApplication>
#include <filesystem>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/program_dir.h"
#include "tray/controller.h"
#include "tray/tray_window.h"

namespace qvlog = qvhub::core::qvlog;

int main(int argc, char** argv) {
    std::error_code ec;
    if (!std::filesystem::exists("log", ec)) std::filesystem::create_directory("log", ec);
    qvlog::InitLog("file", "log/qvhub.txt", "debug", 3);

    std::filesystem::path programDir;
    if (auto self = qvhub::platform::ProgramPath()) programDir = self->parent_path();
    qvhub::tray::Controller ctl(programDir, qvhub::platform::SystemClock());
    if (ctl.LoadWebConf())
        qvlog::Info("loadWebConf success, globalWebUrl:{}", ctl.Web().Url());
    else
        qvlog::Info("loadWebConf error");
    // Before Qt starts threads of its own, so the signals reach only the signal task.
    ctl.StartSignalTask();

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    {
        qvhub::tray::TrayWindow window(ctl);
        if (window.AddNotifyIcon()) QApplication::exec();
    }
    qvlog::Warning("exit...");
    qvlog::Info("qvhub console exit...");
    return 0;
}
