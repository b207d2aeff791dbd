#pragma once
// Helpers of the token manager's tests: a private base folder with its own
// configuration, answers to modal dialogs as a user gives them, the virtual
// token's card set-up and control, and screenshots for review.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "client.h"
#include "globals.h"

namespace tt {

// A base folder with a copy of the built language/ data; the program's
// globals point at it.
class BaseDir {
public:
    BaseDir()
    {
        QDir().mkpath(dir_.path() + "/language");
        QDir src(QStringLiteral(TT_BUILD_DIR "/language"));
        for (const QString& f : src.entryList(QDir::Files))
            QFile::copy(src.filePath(f), dir_.path() + "/language/" + f);
        g_current_app_path = dir_.path();
    }
    QString path() const { return dir_.path(); }
    QString config() const { return dir_.path() + "/language/languageConfig.ini"; }
    void set(const QString& key, const QString& value) const
    {
        QSettings s(config(), QSettings::IniFormat);
        s.setIniCodec("UTF-8");
        s.setValue(g_currentToolType + "/" + key, value);
        s.sync();
    }

private:
    QTemporaryDir dir_;
};

// What a modal dialog showed.
struct Shown {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Answers modal dialogs while it lives, as a user does: each message box
// seen is recorded and answered by clicking the button with the next
// scripted text (none scripted: the box's default button, else its first).
// Input dialogs get the next scripted text (none scripted: cancel).
class Answerer {
public:
    Answerer()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    void click(const QString& button_text) { buttons_.append(button_text); }
    void input(const QString& text) { inputs_.append(text); }
    QList<Shown> seen;
    // Texts of the boxes seen since the last call, then forgets them.
    QStringList take()
    {
        QStringList t;
        for (const Shown& s : seen)
            t << s.text;
        seen.clear();
        return t;
    }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            Shown s;
            s.title = box->windowTitle();
            s.text = box->text();
            s.icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                s.buttons << b->text();
            seen.append(s);
            QAbstractButton* pick = nullptr;
            if (!buttons_.isEmpty()) {
                QString want = buttons_.takeFirst();
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == want)
                        pick = b;
            }
            if (!pick)
                pick = box->defaultButton();
            if (!pick && !box->buttons().isEmpty())
                pick = box->buttons().first();
            if (pick)
                pick->click();
            return;
        }
        if (auto* dlg = qobject_cast<QInputDialog*>(w)) {
            Shown s;
            s.title = dlg->windowTitle();
            s.text = dlg->labelText();
            seen.append(s);
            if (inputs_.isEmpty()) {
                dlg->reject();
            } else {
                dlg->setTextValue(inputs_.takeFirst());
                dlg->accept();
            }
        }
    }

    QTimer timer_;
    QStringList buttons_;
    QStringList inputs_;
};

// The card in the harness's reader, formatted; returns SO and user PIN.
inline bool prepare_card(const QString& label, const QString& serial, QString* so_pin, QString* user_pin)
{
    QProcess p;
    p.start(QStringLiteral(TT_PREPARE_CARD), {label, serial});
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        qWarning() << "prepare_card failed:" << p.readAllStandardError();
        return false;
    }
    QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).split('\n');
    if (lines.size() < 2)
        return false;
    if (so_pin)
        *so_pin = lines[0].trimmed();
    if (user_pin)
        *user_pin = lines[1].trimmed();
    return true;
}

// One control line to the virtual token; its answer.
inline QString control(const QString& line)
{
    std::string answer;
    vtoken::control_command(line.toStdString(), answer);
    return QString::fromStdString(answer);
}

// "pkcs11-tool -L" on the built module; its output.
inline QString pkcs11_tool_list()
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (*TT_CLIENT_PRELOAD) {
        env.insert("LD_PRELOAD", TT_CLIENT_PRELOAD);
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
    }
    p.setProcessEnvironment(env);
    p.start("pkcs11-tool", {"--module", QStringLiteral(TT_BUILD_DIR "/lib/libqx_velquiste_pkcs11.so"), "-L"});
    p.waitForFinished(120000);
    return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
}

// Saves a picture of a widget under build/screenshots/; returns the path.
inline QString screenshot(QWidget* w, const QString& name)
{
    QDir().mkpath(QStringLiteral(TT_SCREENSHOT_DIR));
    QString path = QStringLiteral(TT_SCREENSHOT_DIR "/") + name + ".png";
    QApplication::processEvents();
    w->grab().save(path);
    return path;
}

}  // namespace tt
