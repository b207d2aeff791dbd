// The installed program as processes: one instance per tool, the other tool
// beside it, and a start after an instance was killed.
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "tt_testutil.h"

namespace {

// The program installed in a folder of its own: bin/TavrikTools, lib/ (the
// built module) and language/ with the given tool.
class Install {
public:
    explicit Install(const QString& perm_use)
    {
        QDir d(dir_.path());
        d.mkpath("bin");
        d.mkpath("language");
        QFile::copy(QStringLiteral(TT_PROGRAM), program());
        chmod(program().toLocal8Bit().constData(), 0755);
        QFile::link(QStringLiteral(TT_BUILD_DIR "/lib"), dir_.path() + "/lib");
        QDir src(QStringLiteral(TT_BUILD_DIR "/language"));
        for (const QString& f : src.entryList(QDir::Files))
            QFile::copy(src.filePath(f), dir_.path() + "/language/" + f);
        QSettings s(dir_.path() + "/language/languageConfig.ini", QSettings::IniFormat);
        s.setValue("QJT1507148302/perm_use", perm_use);
        s.sync();
    }
    QString program() const { return dir_.path() + "/bin/TavrikTools"; }

private:
    QTemporaryDir dir_;
};

// One run of the program; its output (debug lines) merged.
class Run {
public:
    Run(const Install& in, const QString& tmp, const QStringList& args = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TMPDIR", tmp);  // the guard's key files live here
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(in.program(), args);
    }
    ~Run()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(10000);
        }
    }
    // True once the window and its tray icon are up.
    bool wait_started(int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            out += p.readAll();
            if (out.contains("out sys_tray_init"))
                return true;
            if (p.state() == QProcess::NotRunning)
                return false;
            p.waitForReadyRead(200);
        }
        return false;
    }
    QProcess p;
    QByteArray out;
};

}  // namespace

class Instances : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;

private Q_SLOTS:
    // Instances stopped by a signal leave their segments: free them.
    void cleanup()
    {
        QByteArray saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        for (const char* key : {"ONLY-ON-USER", "ONLY-ON-ADMIN"}) {
            QSharedMemory guard(key);
            if (guard.attach())
                guard.detach();
        }
        qputenv("TMPDIR", saved);
    }

    void initTestCase() { QVERIFY(tt::prepare_card("Instance Token", "SN-INSTANCE-0001", nullptr, nullptr)); }

    void one_instance_per_tool()
    {
        Install user("0"), user2("0"), admin("1");
        Run first(user, tmp.path());
        QVERIFY2(first.wait_started(), first.out.constData());
        // The same tool again, even from another folder: ends with 0, shows nothing.
        Run second(user2, tmp.path());
        QVERIFY(second.p.waitForFinished(60000));
        QCOMPARE(second.p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.p.exitCode(), 0);
        second.out += second.p.readAll();
        QVERIFY2(!second.out.contains("sys_tray_init"), second.out.constData());
        QCOMPARE(first.p.state(), QProcess::Running);
        // The administrator tool runs beside the user tool.
        Run other(admin, tmp.path());
        QVERIFY2(other.wait_started(), other.out.constData());
        QCOMPARE(other.p.state(), QProcess::Running);
    }

    void start_after_a_killed_instance()
    {
        Install user("0");
        {
            Run first(user, tmp.path());
            QVERIFY(first.wait_started());
            first.p.kill();  // leaves its segment behind
            QVERIFY(first.p.waitForFinished(10000));
        }
        Run next(user, tmp.path());
        QVERIFY2(next.wait_started(), next.out.constData());
        Run again(user, tmp.path());
        QVERIFY(again.p.waitForFinished(60000));
        QCOMPARE(again.p.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(Instances)
#include "tst_instances.moc"
