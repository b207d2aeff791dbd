// Runs the program's own start-up with or without an argument and quits it
// from the tray as a user does:
//   tt_main_run hidden|shown
// Exit status 0 when the window was hidden (or shown) as expected and the
// program ended with 0.
#include <QAction>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_main.h"
#include "tavriktools.h"
#include "tt_testutil.h"

namespace {

bool g_expect_hidden = false;
int g_checked = -1;  // 1 as expected, 0 not
std::unique_ptr<tt::Answerer> g_answers;

void watch()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* main = qobject_cast<TavrikTools*>(w);
            if (!main || !main->tray_icon)
                continue;  // not constructed yet
            timer->stop();
            g_checked = main->isHidden() == g_expect_hidden ? 1 : 0;
            g_answers.reset(new tt::Answerer);
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { g_answers.reset(); });
            g_answers->click(main->tr_key("DlgYes"));
            main->action_quit->trigger();
            return;
        }
    });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watch)

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    g_expect_hidden = strcmp(argv[1], "hidden") == 0;
    // A guard of its own, apart from any other instance on the machine.
    char tmp[] = "/tmp/tt_main_run.XXXXXX";
    if (!mkdtemp(tmp))
        return 2;
    setenv("TMPDIR", tmp, 1);
    char empty[] = "";
    char* args[] = {argv[0], empty, nullptr};
    int rc = tavrik_main(g_expect_hidden ? 2 : 1, args);
    QDir(QString::fromLocal8Bit(tmp)).removeRecursively();
    printf("exit code %d, window %s\n", rc, g_checked == 1 ? "as expected" : "not as expected");
    return rc == 0 && g_checked == 1 ? 0 : 1;
}
