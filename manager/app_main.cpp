#include "app_main.h"

#include <QApplication>
#include <QSharedMemory>

#include "globals.h"
#include "ini_file.h"
#include "tavriktools.h"

int tavrik_main(int argc, char** argv)
{
    QApplication app(argc, argv);
    g_current_app_path = base_path_of(QCoreApplication::applicationDirPath());

    CIniFile ini;
    ini.SetFilePath(g_current_app_path);
    g_admin_or_user = config_number(ini.get_type(QStringLiteral("%1/perm_use")));

    // One instance per tool. Attaching and detaching first releases a
    // segment left behind by an instance that was killed.
    QSharedMemory guard(g_admin_or_user == 1 ? QStringLiteral("ONLY-ON-ADMIN") : QStringLiteral("ONLY-ON-USER"));
    if (guard.attach(QSharedMemory::ReadWrite))
        guard.detach();
    if (!guard.create(1, QSharedMemory::ReadWrite))
        return 0;

    QApplication::setStyle(new MacScrollBarStyle());

    int rc = 0;
    {
        TavrikTools window(nullptr);
        // Any argument, even an empty one, starts in the tray only.
        if (argc > 1)
            window.hide();
        else
            window.show();
        rc = QApplication::exec();
    }
    return rc;
}
