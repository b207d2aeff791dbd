// TavrikTools: start-up and the single-instance guard.
#include <QApplication>
#include <QSharedMemory>

#include "globals.h"
#include "ini_file.h"
#include "tavriktools.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    g_current_app_path = base_path_of(QCoreApplication::applicationDirPath());

    CIniFile ini;
    ini.SetFilePath(g_current_app_path);
    g_admin_or_user = config_number(ini.get_type(QStringLiteral("%1/perm_use")));

    // One instance per tool. Attaching and detaching first releases a
    // segment left behind by an instance that was killed.
    QSharedMemory guard(g_admin_or_user == 1 ? QStringLiteral("ONLY-ON-ADMIN") : QStringLiteral("ONLY-ON-USER"));
    if (guard.attach(QSharedMemory::ReadWrite)) guard.detach();
    if (!guard.create(1, QSharedMemory::ReadWrite)) return 0;

    QApplication::setStyle(new MacScrollBarStyle());

    int rc = 0;
    {
        TavrikTools window(nullptr);
        if (argc > 1)
            window.hide();
        else
            window.show();
        rc = QApplication::exec();
    }
    return rc;
}
