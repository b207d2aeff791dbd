// Demo helper on an X display:
//   tt-grab-window WINDOW-ID OUT.png    saves a picture of the window
//   tt-grab-window --release KEY        frees the single-instance segment of
//                                       an instance that was stopped by a signal
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSharedMemory>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--release") == 0) {
        QSharedMemory guard(QString::fromLocal8Bit(argv[2]));
        if (guard.attach())
            guard.detach();
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: tt-grab-window WINDOW-ID OUT.png | --release KEY\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    bool ok = false;
    WId id = QString::fromLatin1(argv[1]).toULongLong(&ok, 0);
    if (!ok || !app.primaryScreen())
        return 2;
    QPixmap picture = app.primaryScreen()->grabWindow(id);
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]))) {
        fprintf(stderr, "tt-grab-window: no picture of window %s\n", argv[1]);
        return 1;
    }
    return 0;
}
