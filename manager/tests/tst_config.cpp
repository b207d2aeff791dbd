// Configuration and language files, the gb18030 names and the base path.
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>

#include <sys/stat.h>
#include <unistd.h>

#include "globals.h"
#include "ini_file.h"

namespace {

// QVERIFY returns only from this helper, so a failed open marks the test as failed while the
// caller carries on. The data reaches the disk when f closes at the end of the function.
void write_file(const QString& path, const QByteArray& body)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body);
}

// The configuration through QSettings, which shares its cache with the
// reader (a file rewritten behind its back within the same second can go
// unnoticed).
void set_config(const QString& path, const QList<QPair<QString, QString>>& values)
{
    QSettings s(path, QSettings::IniFormat);
    s.setIniCodec("UTF-8");
    // Clearing first leaves exactly the given values in the file. Without it, keys from an earlier
    // test would survive, and an empty list could not stand for a missing setting.
    s.clear();
    for (const auto& v : values)
        s.setValue(v.first, v.second);
    // Writes the file now, before a reader opens it or a test changes its permissions.
    s.sync();
}

// Full key inside the group named by g_currentToolType, the group that the "%1/" keys passed to
// get_type resolve to.
QString edition(const char* key) { return g_currentToolType + "/" + key; }

}  // namespace

// The tests share one temporary folder. The language files are written once, while tests that
// depend on stored settings first rewrite the configuration with set_config.
class Config : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString config() const { return dir.path() + "/language/languageConfig.ini"; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.path() + "/language"));
        // Each file stores its own suffix under "which", so the text read back tells which file
        // was selected. The blank "empty" key serves the lookup in read_results.
        for (const char* f : {"en", "cn", "pb", "xb", "rm"})
            write_file(dir.path() + "/language/language_" + f + ".lng",
                       QByteArray("[CAPTION]\nwhich=") + f + "\nempty=\n");
    }

    void language_file_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<long>("number");
        QTest::addColumn<QString>("which");  // text of the selected file, empty: none
        QTest::newRow("missing") << QByteArray() << 0L << "en";
        QTest::newRow("0") << QByteArray("0") << 0L << "en";
        QTest::newRow("1") << QByteArray("1") << 1L << "cn";
        QTest::newRow("2") << QByteArray("2") << 2L << "en";
        QTest::newRow("3") << QByteArray("3") << 3L << "pb";
        QTest::newRow("4") << QByteArray("4") << 4L << "xb";
        QTest::newRow("5") << QByteArray("5") << 5L << "rm";
        // An unknown number is still reported as 7, but no file gets selected. Text that is not a
        // number counts as 0 and selects "en".
        QTest::newRow("7") << QByteArray("7") << 7L << "";
        QTest::newRow("not a number") << QByteArray("x3") << 0L << "en";
    }
    void language_file()
    {
        QFETCH(QByteArray, value);
        QFETCH(long, number);
        QFETCH(QString, which);
        QList<QPair<QString, QString>> values;
        // The "missing" row leaves the key out altogether instead of storing a blank value.
        if (!value.isEmpty())
            values.append({edition("language"), QString::fromLatin1(value)});
        set_config(config(), values);
        CIniFile ini;
        ini.SetFilePath(dir.path());
        // No row expects -1, so the comparison fails if out is left unset.
        long out = -1;
        QCOMPARE(ini.GetLanguageType(&out), 0);
        QCOMPARE(out, number);
        QCOMPARE(ini.GetType(), number);
        QString text;
        // With no file selected, as for 7, the result is 1 and the text stays empty; otherwise it
        // is 0.
        QCOMPARE(ini.readFileData("which", text), which.isEmpty() ? 1 : 0);
        QCOMPARE(text, which);
    }

    // Result codes of readFileData: 0 for a value found, 1 for no selected file or an empty key, 2
    // for a key that is absent or has a blank value.
    void read_results()
    {
        set_config(config(), {{edition("language"), "1"}});
        CIniFile ini;
        ini.SetFilePath(dir.path());
        QString text = "stale";
        QCOMPARE(ini.readFileData("which", text), 1);  // no file selected yet
        QVERIFY(text.isEmpty());
        long n;
        // Called for its side effect: it selects the file that later reads use, here "cn" for the
        // stored 1. SetFilePath alone does not do that.
        ini.GetLanguageType(&n);
        text = "stale";
        QCOMPARE(ini.readFileData("", text), 1);
        QVERIFY(text.isEmpty());
        QCOMPARE(ini.readFileData("empty", text), 2);
        QCOMPARE(ini.readFileData("missing", text), 2);
        QCOMPARE(ini.readFileData("which", text), 0);
        QCOMPARE(text, QStringLiteral("cn"));
    }

    void settings_by_key()
    {
        // The same key in a second group holds 7, so a lookup in the wrong group would show.
        set_config(config(),
                   {{edition("perm_use"), "1"}, {edition("appicon"), "/images/a.png"}, {"Other/perm_use", "7"}});
        CIniFile ini;
        ini.SetFilePath(dir.path());
        QCOMPARE(ini.get_type("%1/perm_use"), QStringLiteral("1"));
        QCOMPARE(ini.get_type("%1/appicon"), QStringLiteral("/images/a.png"));
        QCOMPARE(ini.get_type("%1/complexity"), QString());
        QCOMPARE(ini.get_type("Other/perm_use"), QStringLiteral("7"));
    }

    void write_keeps_other_groups()
    {
        set_config(config(), {{"Other/keep", "yes"}});
        CIniFile ini;
        ini.SetFilePath(dir.path());
        // Takes the bare key and adds the group itself, whereas get_type needs "%1/" in front.
        QCOMPARE(ini.writeFileData("language", "1"), 0);
        QSettings s(config(), QSettings::IniFormat);
        QCOMPARE(s.value(g_currentToolType + "/language").toString(), QStringLiteral("1"));
        QCOMPARE(s.value("Other/keep").toString(), QStringLiteral("yes"));
        // Another instance sees it at once.
        CIniFile other;
        other.SetFilePath(dir.path());
        long n = 0;
        other.GetLanguageType(&n);
        QCOMPARE(n, 1L);
    }

    void write_failure_is_reported()
    {
        if (geteuid() == 0)
            QSKIP("root writes read-only files");
        set_config(config(), {{edition("language"), "1"}});
        QVERIFY(chmod(config().toLocal8Bit().constData(), 0444) == 0);
        CIniFile ini;
        ini.SetFilePath(dir.path());
        QCOMPARE(ini.writeFileData("language", "3"), 1);
        // The rejected 3 must not show up in later reads.
        QCOMPARE(ini.get_type("%1/language"), QStringLiteral("1"));
        chmod(config().toLocal8Bit().constData(), 0644);
    }

    // Fails for root too: the file's place is taken by a folder.
    void write_failure_when_not_a_file()
    {
        // A folder of its own, so that the shared configuration path remains a file.
        QTemporaryDir other;
        QVERIFY(QDir().mkpath(other.path() + "/language/languageConfig.ini"));
        CIniFile ini;
        ini.SetFilePath(other.path());
        QCOMPARE(ini.writeFileData("language", "3"), 1);
    }

    void write_failure_in_missing_folder()
    {
        CIniFile ini;
        ini.SetFilePath(dir.path() + "/does/not/exist");
        QCOMPARE(ini.writeFileData("language", "3"), 1);
    }

    // The whole text must be a number: "1x" gives 0, not 1. Callers cannot tell a stored 0 from
    // unreadable text.
    void numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("number");
        QTest::newRow("1") << "1" << 1;
        QTest::newRow("2") << "2" << 2;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("word") << "admin" << 0;
        QTest::newRow("trailing") << "1x" << 0;
        QTest::newRow("negative") << "-4" << -4;
    }
    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(int, number);
        QCOMPARE(config_number(text), number);
    }

    void base_path_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("base");
        QTest::newRow("bin") << "/opt/tavrik/bin"
                             << "/opt/tavrik";
        QTest::newRow("bundle") << "/Applications/T.app/Contents/MacOS"
                                << "/Applications/T.app/Contents";
        QTest::newRow("no slash") << "bin"
                                  << "bin";
        // The cut is made at the last slash. Here that is the first character, so nothing remains,
        // while a name without a slash comes back unchanged.
        QTest::newRow("root child") << "/bin"
                                    << "";
    }
    void base_path()
    {
        QFETCH(QString, dir);
        QFETCH(QString, base);
        QCOMPARE(base_path_of(dir), base);
    }

    void gb18030_names()
    {
        QTextCodec* codec = QTextCodec::codecForName("gb18030");
        QVERIFY(codec);
        QString name = QString::fromUtf8("容器-1");
        std::string bytes = StringCOV::ToString(name);
        // Two bytes for each Chinese character and one for each ASCII character, six in all.
        QCOMPARE(QByteArray(bytes.data(), int(bytes.size())), QByteArray("\xc8\xdd\xc6\xf7-1"));
        QCOMPARE(StringCOV::ToQString(bytes), name);
        // Cut at the first zero byte of the encoding.
        QString with_nul = QString("ab") + QChar(0) + "cd";
        QCOMPARE(StringCOV::ToString(with_nul), std::string("ab"));
        // Decoding takes every byte, zeros included.
        QCOMPARE(StringCOV::ToQString(std::string("a\0b", 3)).size(), 3);
    }
};

QTEST_GUILESS_MAIN(Config)
#include "tst_config.moc"
