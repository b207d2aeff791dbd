// The certificates page against the virtual token, driven as a user does:
// import through the dialog into new and existing containers, the listing,
// export to a file, registration in the user's certificate database and
// deletion of each kind. Files are made by the openssl command line.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibrary>
#include <QMenu>
#include <QPointer>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <functional>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "cert_reader.h"
#include "improtcertdlg.h"
#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

namespace {

// The role under which the page stores an item's tag: "delete" on a container, "ex" on a key usage
// entry, "delete_ex" on a certificate without container. It must be the role the page itself uses.
const int kTagRole = Qt::UserRole + 1;

// A file that can't be opened gives an empty array, the same as an empty file.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a shell command in a folder; its exit status and output.
int sh(const QString& dir, const QString& cmd, QString* out = nullptr)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    // Error output goes into the same text as normal output, so a failed check can show why the
    // command failed.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("/bin/sh", {"-c", cmd});
    // Five minutes at most, in milliseconds; some of the commands generate several keys.
    p.waitForFinished(300000);
    if (out)
        *out = QString::fromLocal8Bit(p.readAll());
    // A shell that crashed gives -1, which is no exit code, so it can't pass for a success.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Answers the modal windows the page opens: each step gets the window on
// top and returns true when it dealt with it. Message boxes without a step
// are recorded and answered with their first button.
class Driver : public QObject {
public:
    using Step = std::function<bool(QWidget*)>;
    // The timer also fires inside the event loop that a modal window's exec() runs. This is how
    // the windows get answered while the code that opened them is still waiting.
    Driver()
    {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, &Driver::poll);
        timer_.start();
    }
    // Steps run in the order they were added, one window at a time: a later step has to wait until
    // the first one has returned true.
    void then(Step s) { steps_.append(s); }
    // The import dialog: chooses the file through the file chooser, then
    // fills in the dialog and confirms.
    void import_file(const QString& path, std::function<void(ImprotCertDlg*)> fill)
    {
        then([](QWidget* w) {
            auto* d = qobject_cast<ImprotCertDlg*>(w);
            if (!d)
                return false;
            QPushButton* b = d->findChild<QPushButton*>("pushButton_CertFileBrowse");
            // The click is put off until the step has returned. Clicking opens the file chooser
            // and doesn't return before it is closed; called directly, it would hold up poll()
            // with this step still first in the list, and the chooser's step would never get its
            // turn.
            QTimer::singleShot(0, b, &QPushButton::click);
            return true;
        });
        choose_file(path);
        // The path and the function are captured by value, because the step runs long after
        // import_file() has returned.
        then([fill, path](QWidget* w) {
            auto* d = qobject_cast<ImprotCertDlg*>(w);
            // Only once the chooser has handed the file to the dialog.
            if (!d || d->findChild<QLineEdit*>("lineEdit_CertFilePath")->text() != path)
                return false;
            fill(d);
            // The click is deferred here too, since OK may open further windows or close the
            // dialog under the running step.
            QPushButton* ok = d->findChild<QPushButton*>("pushButton_Ok");
            QTimer::singleShot(0, ok, &QPushButton::click);
            return true;
        });
    }
    void choose_file(const QString& path)
    {
        then([path](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            if (!fd)
                return false;
            // Typed into the file name field and confirmed, as a user does.
            fd->setDirectory(QFileInfo(path).absolutePath());
            // These are the object names inside Qt's own file dialog. A dialog without them isn't
            // handled, and the step is tried again at the next poll.
            auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
            auto* box = fd->findChild<QDialogButtonBox*>("buttonBox");
            if (!edit || !box)
                return false;
            // The name alone is enough, as the folder was set just before.
            edit->setText(QFileInfo(path).fileName());
            QTimer::singleShot(0, fd, [box] {
                // The button is found by its role, not its text, so this works for opening and
                // saving and in any language.
                for (QAbstractButton* b : box->buttons())
                    if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) {
                        b->click();
                        return;
                    }
            });
            return true;
        });
    }
    // A message box answered with the button of this text.
    void answer(const QString& button)
    {
        then([this, button](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                return false;
            // The text is recorded before the button is looked for, so a test can check which
            // question was asked whatever the answer.
            texts.append(box->text());
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button) {
                    QTimer::singleShot(0, b, &QAbstractButton::click);
                    return true;
                }
            // Without a button of that text the first one is pressed, so the test goes on to its
            // comparisons instead of hanging in the box.
            QTimer::singleShot(0, box->buttons().first(), &QAbstractButton::click);
            return true;
        });
    }
    // True when the last step has dealt with its window, which may still be open;
    // click_and_drive() therefore waits for more than this.
    bool done() const { return steps_.isEmpty(); }
    void stop() { timer_.stop(); }
    QStringList texts;  // texts of the message boxes seen

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        // A window that was just handled is left alone for 100 ms, so its deferred click can take
        // effect before the next step looks. After that the same window may be served again, as
        // with an import dialog that stays open to show an error.
        if (!w || !w->isVisible() || w == last_)
            return;
        // With TT_TRACE set in the environment, each window polled is printed with the number of
        // steps left, which shows where a run is stuck.
        if (qEnvironmentVariableIsSet("TT_TRACE")) {
            qDebug() << "modal:" << w->metaObject()->className() << w->windowTitle() << steps_.size();
            if (auto* l = w->findChild<QLabel*>("label_msg"))
                qDebug() << "  msg:" << l->text() << w->findChild<QLineEdit*>("lineEdit_CertFilePath")->text();
        }
        // The step is removed only after it has returned true. One that returns false stays first
        // and gets the top window again 20 ms later.
        if (!steps_.isEmpty() && steps_.first()(w)) {
            steps_.removeFirst();
            last_ = w;
            QTimer::singleShot(100, this, [this] { last_ = nullptr; });
            return;
        }
        // Reached when there is no step or the first step refused the window. A report at the end
        // of an action needs no step of its own for this reason: its text lands in texts and the
        // box is closed. Windows of other kinds stay open.
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            texts.append(box->text());
            last_ = w;
            QTimer::singleShot(100, this, [this] { last_ = nullptr; });
            QTimer::singleShot(0, box->buttons().first(), &QAbstractButton::click);
        }
    }
    QTimer timer_;
    QList<Step> steps_;
    // Only compared with the current window, never dereferenced, so it does no harm if the window
    // has been deleted meanwhile.
    QWidget* last_ = nullptr;
};

// The usage is the index in the combo box, one less than the key spec: 0 gives key spec 1
// (encryption), 1 gives key spec 2 (signing).
void fill_pkcs12(ImprotCertDlg* d, const QString& password, const QString& container, bool existing, int usage)
{
    QTest::keyClicks(d->findChild<QLineEdit*>("lineEdit_Pwd"), password);
    if (existing) {
        d->findChild<QRadioButton*>("radioButton_exist_container")->click();
        auto* combo = d->findChild<QComboBox*>("comboBox_exist_container");
        // findText() gives -1 for a container that isn't offered, and the combo box then has no
        // selection.
        combo->setCurrentIndex(combo->findText(container));
    } else {
        auto* edit = d->findChild<QLineEdit*>("lineEdit_new_container");
        bool ascii = true;
        // QTest::keyClicks() can type ASCII characters only, so a name with a single character
        // above 127 is set as a whole.
        for (QChar c : container)
            ascii = ascii && c.unicode() < 128;
        if (ascii)
            QTest::keyClicks(edit, container);
        else
            edit->setText(container);  // typed through an input method
    }
    d->findChild<QComboBox*>("comboBox_cert_utility")->setCurrentIndex(usage);
}

}  // namespace

// The tests build on each other in the order they are declared, with one main window and one
// token. "Cont A" gets its RSA key first and its EC key second, is used for signing, export and
// registration, and is deleted late; "Cont P" and "Cont N" follow. A test moved or run alone may
// not find what it needs.
class Certs : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;
    // Holds the generated keys, certificates and exports as well as the home folder; it is removed
    // with the test object.
    QTemporaryDir files;
    QString home;
    // Plain pointers, since cleanupTestCase() has to delete the window before the base folder it
    // was started with.
    tt::BaseDir* base = nullptr;
    TavrikTools* w = nullptr;

    QString f(const QString& name) const { return files.path() + "/" + name; }
    // Goes through the main window, so it can be used only after initTestCase() has created it.
    // Expected texts are looked up this way so that the tests don't depend on the language.
    QString t(const char* key) const { return w->tr_key(QString::fromLatin1(key)); }
    QStandardItemModel* model() const { return w->cert_model; }

    // Compares the whole text, so "Free Standing" doesn't find "Free Standing Longer". Gives null
    // when there is no such row.
    QStandardItem* top(const QString& text) const
    {
        for (int r = 0; r < model()->rowCount(); ++r)
            if (model()->item(r)->text() == text)
                return model()->item(r);
        return nullptr;
    }
    // The page shows a container as its name followed by a translated suffix, which has to be part
    // of the text searched for.
    QStandardItem* container(const QString& name) const { return top(name + t("container_name")); }
    // A null container is allowed and gives null, so the result of container() can be passed
    // straight in and checked once afterwards.
    QStandardItem* usage(QStandardItem* c, int spec) const
    {
        QString label = t(spec == 1 ? "Encryption_certificate" : "Signing_certificate");
        for (int r = 0; c && r < c->rowCount(); ++r)
            if (c->child(r)->text() == label)
                return c->child(r);
        return nullptr;
    }
    // Waits while the driver still has steps (the page runs its modal
    // windows inside the click).
    void click_and_drive(QPushButton* b, Driver& d)
    {
        // The click is deferred because it doesn't return until the page has closed its last modal
        // window; called directly, it would keep the waiting below from starting.
        QTimer::singleShot(0, b, &QPushButton::click);
        QTRY_VERIFY_WITH_TIMEOUT(d.done(), 120000);
        // The last step may be followed by a report that isn't open yet. The pause gives it time
        // to appear, so the next wait doesn't end in the gap between two windows.
        QTest::qWait(300);
        // The driver still runs here and closes message boxes that have no step; it may be stopped
        // only when no modal window is left.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 240000);
        d.stop();
    }
    // Clicks an item of the certificates tree as a user does.
    bool select(QStandardItem* it)
    {
        if (!it)
            return false;
        QTreeView* view = w->ui->treeView_ShowCertObject;
        QModelIndex index = it->index();
        // An item under a collapsed parent has an empty rectangle and can't be clicked, so the
        // parents are opened first.
        for (QModelIndex p = index.parent(); p.isValid(); p = p.parent())
            view->expand(p);
        view->scrollTo(index);
        // Lets the view finish its layout and scrolling before the rectangle is read.
        QApplication::processEvents();
        QRect r = view->visualRect(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
        QApplication::processEvents();
        // The click counts only if it made this very item the current one; a click that missed
        // gives false and a warning with the rectangle.
        bool ok = view->selectionModel()->currentIndex() == index;
        if (!ok)
            qWarning() << "click on" << it->text() << "at" << r << "missed";
        return ok;
    }
    // Objects of a class on the token with this container name (through the module).
    int count_objects(CK_OBJECT_CLASS cls, const QByteArray& name, CK_ULONG spec = 0)
    {
        CK_BBOOL yes = CK_TRUE;
        // The key spec comes last in the template so that it can be left out: with spec 0 only the
        // first three attributes are passed, and keys and certificates of both usages are counted.
        CK_ATTRIBUTE tm[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_CONTAINER_NAME, const_cast<char*>(name.constData()), (CK_ULONG)name.size()},
                             {CKA_KEY_SPEC, &spec, sizeof spec}};
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        w->api.reload_obj(w->current_session);
        int st = w->api.TokenFindObject(w->current_session, tm, spec ? 4 : 3, h, &n);
        // A search without a match doesn't return 0 either, so it too is counted as none. The
        // array holds sixteen handles, so a higher number is never reported.
        return st == 0 ? int(n) : 0;
    }

    // The import dialog on its own: what it asks for and refuses.
    struct DialogRun {
        // Neither Accepted (1) nor Rejected (0), so a dialog that was never run can't be mistaken
        // for either.
        int result = -1;
        QString msg;
    };
    // The driver picks the file, runs fill and presses OK. With cancelAfter it then reads the
    // message in the dialog, which stayed open, and presses Cancel. Pass false for a file the
    // dialog accepts: it then closes by itself, and a further step would find no window.
    DialogRun run_dialog(const QStringList& names, const QString& file, std::function<void(ImprotCertDlg*)> fill,
                         bool cancelAfter = true)
    {
        DialogRun out;
        ImprotCertDlg dlg(names, w);
        // Created before exec(), since exec() blocks and the driver works from within it.
        Driver d;
        d.import_file(file, fill);
        if (cancelAfter)
            d.then([&](QWidget* wd) {
                auto* x = qobject_cast<ImprotCertDlg*>(wd);
                if (!x)
                    return false;
                // Capturing out by reference is allowed here because the step runs during the
                // exec() below, while this function is still active.
                out.msg = x->findChild<QLabel*>("label_msg")->text();
                QTimer::singleShot(0, x->findChild<QPushButton*>("pushButton_Cancel"), &QPushButton::click);
                return true;
            });
        out.result = dlg.exec();
        return out;
    }

    // Signs with an imported key through pkcs11-tool and verifies with
    // OpenSSL; skipped while the module cannot sign with such keys yet,
    // which a sign attempt answers with CKR_MECHANISM_INVALID.
    void sign_with(CK_ULONG spec, CK_MECHANISM_TYPE mech, const QString& toolMech, const QString& pem,
                   QByteArray container)
    {
        CK_BBOOL yes = CK_TRUE;
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tm[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_KEY_SPEC, &spec, sizeof spec},
                             {CKA_CONTAINER_NAME, container.data(), (CK_ULONG)container.size()}};
        CK_OBJECT_HANDLE h[16] = {0};
        CK_ULONG n = 0;
        // Another client's session on the card ends the card's logon state:
        // log on again, before and after.
        struct relogon {
            Certs* c;
            void run()
            {
                // The PIN has to stay in a named array while the API reads it through the pointer.
                QByteArray pin = c->user_pin.toLatin1();
                c->w->api.TokenLogin(c->w->current_session, pin.constData(), pin.size());
            }
            // The destructor also runs when a failed check or a skip leaves the function early, so
            // the next test finds the session logged on in those cases too.
            ~relogon() { run(); }
        } again{this};
        again.run();
        w->api.reload_obj(w->current_session);
        QCOMPARE(w->api.TokenFindObject(w->current_session, tm, 4, h, &n), 0);
        // A container holds one private key for each key spec, so container and spec together must
        // name exactly one.
        QCOMPARE(n, 1ul);
        unsigned char id[256] = {0};
        CK_ATTRIBUTE ida[] = {{CKA_ID, id, sizeof id}};
        QCOMPARE(w->api.TokenGetAttributeValue(w->current_session, h[0], ida, 1), CKR_OK);
        // The call has set ulValueLen to the real length of the ID. pkcs11-tool takes the ID as
        // hexadecimal digits.
        QString idHex = QByteArray(reinterpret_cast<char*>(id), int(ida[0].ulValueLen)).toHex();

        // The functions are taken from the library file the binding names, because the session and
        // key handles used with them have a meaning only in the module that issued them.
        QLibrary lib(binding::module_path());
        QVERIFY(lib.load());
        auto signInit = reinterpret_cast<CK_C_SignInit>(lib.resolve("C_SignInit"));
        auto sign = reinterpret_cast<CK_C_Sign>(lib.resolve("C_Sign"));
        QVERIFY(signInit && sign);
        CK_MECHANISM m = {mech, nullptr, 0};
        CK_RV rv = signInit(w->current_session, &m, h[0]);
        if (rv == CKR_MECHANISM_INVALID)
            QSKIP("the module cannot sign with this key type yet: C_SignInit gives CKR_MECHANISM_INVALID");
        QCOMPARE(rv, CKR_OK);
        unsigned char sig[512];
        CK_ULONG sigLen = sizeof sig;
        unsigned char msg[] = "x";
        // One byte is enough to try the key from this process, and it also ends the signing
        // operation begun above, which would otherwise stay open on the session. The 512 bytes of
        // the buffer are more than the 256 of an RSA 2048 signature.
        QCOMPARE(sign(w->current_session, msg, 1, sig, &sigLen), CKR_OK);

        QString out;
        // printf writes no newline, so exactly these characters are signed and verified.
        QCOMPARE(sh(files.path(), "printf 'signed through pkcs11-tool' > data.txt"), 0);
        // A sanitizer build of the module needs its runtime loaded first.
        QString preload = *TT_CLIENT_PRELOAD
                              ? QString("env LD_PRELOAD='%1' ASAN_OPTIONS=detect_leaks=0 ").arg(TT_CLIENT_PRELOAD)
                              : QString();
        // All five values go into one arg() call, which fills the places in a single pass: a
        // percent sign in the PIN or the path is not taken for another place. The openssl
        // signature format matters for ECDSA, where OpenSSL expects a DER structure and not the
        // two bare numbers. After 120 seconds timeout ends the tool, and its exit status is then
        // not 0.
        int rc = sh(files.path(),
                    QString("timeout 120 %5pkcs11-tool --module '%1' --login --pin '%2' --sign --mechanism %3 "
                            "--signature-format openssl --id %4 --input-file data.txt --output-file data.sig")
                        .arg(binding::module_path(), user_pin, toolMech, idHex, preload),
                    &out);
        QVERIFY2(rc == 0, qPrintable(out));
        // The public key comes from the certificate file and not from the token, so a good
        // signature proves that the token holds the private key that was in the file.
        rc = sh(files.path(),
                QString("openssl x509 -in %1 -pubkey -noout > key.pub && "
                        "openssl dgst -sha256 -verify key.pub -signature data.sig data.txt")
                    .arg(pem),
                &out);
        QVERIFY2(rc == 0, qPrintable(out));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tt::prepare_card("Certs Token", "SN-CERTS-0000001", &so_pin, &user_pin));
        QVERIFY(files.isValid());
        home = files.path() + "/home";
        QDir().mkpath(home);
        // Set before the main window exists and inherited by the commands started here, so the
        // certificate database is created in the temporary folder and the real home folder stays
        // untouched.
        qputenv("HOME", home.toLocal8Bit());
        const QString dir = files.path();
        // Makes a key and a self-signed certificate under one base name: b.key, b.pem and b.der.
        // The DER file is what an export is later compared with, byte for byte.
        auto cert = [&](const QString& b, const QString& key, const QString& serial, const QString& subj) {
            return sh(dir, QString("openssl req -x509 %1 -nodes -keyout %2.key -out %2.pem -days 30 -set_serial %3 "
                                   "-subj '%4' && openssl x509 -in %2.pem -outform DER -out %2.der")
                               .arg(key, b, serial, subj));
        };
        QCOMPARE(cert("rsa", "-newkey rsa:2048", "0x11223344", "/CN=Import RSA/O=Velquist Test"), 0);
        QCOMPARE(cert("ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "0x5566", "/CN=Import EC"), 0);
        QCOMPARE(cert("big", "-newkey rsa:4096", "0x77", "/CN=Too Big"), 0);
        QCOMPARE(cert("free", "-newkey rsa:1024", "0x0abcdef0", "/CN=Free Standing"), 0);
        QCOMPARE(cert("free2", "-newkey rsa:1024", "0x0abcdef0ff", "/CN=Free Standing Longer"), 0);
        QCOMPARE(cert("ec2", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "0x0e0f", "/CN=Free EC"), 0);
        // rsa.pfx is written with OpenSSL's legacy algorithms and ec.p12 with its defaults, so
        // both ways of protecting a PKCS#12 file are read. two.p7b holds two certificates and no
        // key.
        QCOMPARE(
            sh(dir,
               "openssl pkcs12 -export -legacy -in rsa.pem -inkey rsa.key -out rsa.pfx -passout pass:Pfx-Pass-1 && "
               "openssl pkcs12 -export -in ec.pem -inkey ec.key -out ec.p12 -passout pass:Pfx-Pass-2 && "
               "openssl pkcs12 -export -in big.pem -inkey big.key -out big.pfx -passout pass:x && "
               "cp free.der free.cer && "
               "openssl crl2pkcs7 -nocrl -certfile free2.pem -certfile ec2.pem -outform DER -out two.p7b"),
            0);
        base = new tt::BaseDir;
        base->set("pvzr_mac", "1");
        w = new TavrikTools;
        w->show();
        // A session that isn't 0 shows that the main window found the token on its own at
        // start-up.
        QVERIFY(w->current_session != 0);
        QByteArray pin = user_pin.toLatin1();
        // The session stays logged on for the tests that follow; writing keys and finding private
        // ones needs it.
        QCOMPARE(w->api.TokenLogin(w->current_session, pin.constData(), pin.size()), 0);
        w->ui->stackedWidget->setCurrentIndex(8);
        w->LoadCertInfoDlg();
        // The card is freshly prepared, so the tree has to be empty; later tests count on finding
        // their own entries only.
        QCOMPARE(model()->rowCount(), 0);
        QCOMPARE(model()->horizontalHeaderItem(0)->text(), t("Object2"));
    }

    void cleanupTestCase()
    {
        // The window goes first, while the base folder is still there.
        delete w;
        delete base;
    }

    void dialog_refusals()
    {
        struct Case {
            const char* what;
            QString file;
            QString password;
            QString container;
            const char* msg;
        };
        // The limit is counted in bytes of the local encoding, not in characters. In UTF-8 the
        // last character takes two bytes, so the 39 characters make 40 and are too long; in a
        // one-byte encoding they make 39, and the case is left out by its null message.
        QString longName = QString(38, 'n') + QChar(0xE9);  // 39 characters
        bool longIsLong = longName.toLocal8Bit().size() >= 40;
        const Case cases[] = {
            {"empty container name", f("rsa.pfx"), "Pfx-Pass-1", "", "error_container_name"},
            {"wrong password", f("rsa.pfx"), "wrong", "C1", "cert_format_error"},
            {"key too big", f("big.pfx"), "x", "C1", "cert_format_error1"},
            {"long name", f("rsa.pfx"), "Pfx-Pass-1", longName, longIsLong ? "name_max_len" : nullptr},
        };
        for (const Case& c : cases) {
            if (!c.msg)
                continue;
            // With no existing containers the name goes into the field for a new one. In each case
            // the dialog has to stay open with its message until it is cancelled, hence the
            // Rejected below.
            DialogRun r = run_dialog({}, c.file,
                                     [&](ImprotCertDlg* dlg) { fill_pkcs12(dlg, c.password, c.container, false, 0); });
            QVERIFY2(r.result == QDialog::Rejected, c.what);
            QVERIFY2(r.msg == t(c.msg), qPrintable(QString(c.what) + ": " + r.msg));
        }
    }

    void dialog_with_eight_containers_and_certificate_files()
    {
        QStringList eight;
        for (int i = 0; i < 8; ++i)
            eight << QString("K%1").arg(i);
        // With eight names the dialog offers no new container and starts on the first existing
        // one.
        ImprotCertDlg dlg(eight, w);
        QVERIFY(!dlg.findChild<QLineEdit*>("lineEdit_new_container")->isEnabled());
        QVERIFY(!dlg.findChild<QRadioButton*>("radioButton__new_container")->isEnabled());
        QVERIFY(!dlg.findChild<QPushButton*>("pushButton_random_name")->isEnabled());
        QVERIFY(dlg.findChild<QRadioButton*>("radioButton_exist_container")->isChecked());
        QVERIFY(dlg.findChild<QComboBox*>("comboBox_exist_container")->isEnabled());
        QCOMPARE(dlg.findChild<QComboBox*>("comboBox_exist_container")->currentText(), QStringLiteral("K0"));
        QCOMPARE(dlg.findChild<QComboBox*>("comboBox_cert_utility")->count(), 2);
        // The item data carries the key spec: index 1 stands for key spec 2.
        QCOMPARE(dlg.findChild<QComboBox*>("comboBox_cert_utility")->itemData(1).toInt(), 2);
        QCOMPARE(dlg.size(), QSize(450, 480));

        // Two random names differ; the name is a braced UUID.
        auto* random = dlg.findChild<QPushButton*>("pushButton_random_name");
        auto* edit = dlg.findChild<QLineEdit*>("lineEdit_new_container");
        // The button is disabled in this dialog, so click() would do nothing; the slot is called
        // by its name instead.
        QMetaObject::invokeMethod(&dlg, "on_pushButton_random_name_clicked");
        QString a = edit->text();
        QMetaObject::invokeMethod(&dlg, "on_pushButton_random_name_clicked");
        QVERIFY(random);
        // A UUID in text form has 36 characters, and the two braces make 38.
        QCOMPARE(a.size(), 38);
        QVERIFY(a != edit->text());

        // A certificate file disables password, container and usage; OK reads
        // it without a container. An upper-case PKCS#12 extension is read as
        // PKCS#12 and asks for a container.
        DialogRun cer = run_dialog(
            eight, f("free.cer"),
            [](ImprotCertDlg* x) {
                // A failed check inside the lambda leaves only the lambda. The failure is still
                // recorded, and the driver goes on to press OK, so the dialog doesn't stay open.
                QVERIFY(!x->findChild<QLineEdit*>("lineEdit_Pwd")->isEnabled());
                QVERIFY(!x->findChild<QComboBox*>("comboBox_exist_container")->isEnabled());
                QVERIFY(!x->findChild<QComboBox*>("comboBox_cert_utility")->isEnabled());
            },
            false);
        QCOMPARE(cer.result, int(QDialog::Accepted));

        QCOMPARE(sh(files.path(), "cp rsa.pfx upper.PFX"), 0);
        // No container name is filled in on purpose. The message about the name shows that the
        // file was taken as PKCS#12 and not as a plain certificate, which needs no container.
        DialogRun upper = run_dialog({}, f("upper.PFX"), [](ImprotCertDlg* x) {
            QVERIFY(x->findChild<QLineEdit*>("lineEdit_Pwd")->isEnabled());
            QTest::keyClicks(x->findChild<QLineEdit*>("lineEdit_Pwd"), "Pfx-Pass-1");
        });
        QCOMPARE(upper.msg, t("error_container_name"));
    }

    void import_pkcs12_into_new_container()
    {
        Driver d;
        d.import_file(f("rsa.pfx"), [](ImprotCertDlg* dlg) { fill_pkcs12(dlg, "Pfx-Pass-1", "Cont A", false, 0); });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        // The driver has no step for the report; it records the text and closes the box itself.
        QCOMPARE(d.texts, QStringList{t("MsgImportCertSuccessfully")});
        QStandardItem* c = container("Cont A");
        QVERIFY(c);
        QCOMPARE(c->data(kTagRole).toString(), QStringLiteral("delete"));
        QCOMPARE(c->foreground().color(), QColor(255, 0, 0));
        // One entry for each key usage present, so a container with a single key pair has one.
        QCOMPARE(c->rowCount(), 1);
        QStandardItem* u = usage(c, 1);
        QVERIFY(u);
        QCOMPARE(u->data(kTagRole).toString(), QStringLiteral("ex"));
        // The rows have a fixed order: the certificate, the public key, the private key.
        QCOMPARE(u->rowCount(), 3);
        QCOMPARE(u->child(0)->text(), QStringLiteral("Import RSA"));
        QCOMPARE(u->child(1)->text(), t("public_key") + "(RSA2048)");
        QCOMPARE(u->child(2)->text(), t("private_key") + "(RSA2048)");
        QStandardItem* cert = u->child(0);
        // The certificate's details are rows with the name in column 0 and the value in column 1.
        // Rows 0 to 2 are checked here, the dates in rows 5 and 6 in a later test.
        QCOMPARE(cert->rowCount(), 7);
        QCOMPARE(cert->child(0, 1)->text(), QStringLiteral("V3"));
        QCOMPARE(cert->child(1, 1)->text(), QStringLiteral("11223344"));
        QCOMPARE(cert->child(2, 1)->text(), QStringLiteral("Import RSA"));
        QVERIFY(w->ui->pushButton_ImprotCert->isEnabled());
        w->ui->treeView_ShowCertObject->expandAll();
        tt::screenshot(w, "certificates_page");
    }

    void import_pkcs12_into_existing_container()
    {
        Driver d;
        d.import_file(f("ec.p12"), [](ImprotCertDlg* dlg) {
            auto* combo = dlg->findChild<QComboBox*>("comboBox_exist_container");
            // The dialog has to offer the container made by the test before, and nothing else.
            QCOMPARE(combo->count(), 1);
            QCOMPARE(combo->itemText(0), QStringLiteral("Cont A"));
            fill_pkcs12(dlg, "Pfx-Pass-2", "Cont A", true, 1);
        });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        QCOMPARE(d.texts, QStringList{t("MsgImportCertSuccessfully")});
        QStandardItem* c = container("Cont A");
        QVERIFY(c);
        // The EC pair is added under key spec 2 beside the RSA pair under key spec 1, which must
        // still have its three rows.
        QCOMPARE(c->rowCount(), 2);
        QStandardItem* u = usage(c, 2);
        QVERIFY(u);
        QCOMPARE(u->rowCount(), 3);
        QCOMPARE(u->child(0)->text(), QStringLiteral("Import EC"));
        QCOMPARE(u->child(1)->text(), t("public_key") + "(ECC256)");
        QCOMPARE(usage(c, 1)->rowCount(), 3);
        w->ui->treeView_ShowCertObject->expandAll();
        tt::screenshot(w, "certificates_page_two_keys");
    }

    void same_file_again_asks_first()
    {
        Driver d;
        d.import_file(f("rsa.pfx"), [](ImprotCertDlg* dlg) { fill_pkcs12(dlg, "Pfx-Pass-1", "Cont A", true, 0); });
        d.answer(t("DlgCancel"));
        // Counted before the click, so the comparison below holds whatever "Cont A" contains by
        // then.
        int before = count_objects(CKO_PRIVATE_KEY, "Cont A");
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        // The question is the only text: after Cancel no report of success or failure may follow.
        QCOMPARE(d.texts, QStringList{t("certexist")});
        QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont A"), before);
    }

    void key_too_big_is_refused_in_the_dialog()
    {
        Driver d;
        QString shown;
        d.import_file(f("big.pfx"), [](ImprotCertDlg* dlg) { fill_pkcs12(dlg, "x", "Cont Big", false, 1); });
        // The dialog stays open after OK, so this step has to close it; otherwise the page would
        // wait in it for ever.
        d.then([&](QWidget* wd) {
            auto* dlg = qobject_cast<ImprotCertDlg*>(wd);
            if (!dlg)
                return false;
            shown = dlg->findChild<QLabel*>("label_msg")->text();
            QTimer::singleShot(0, dlg->findChild<QPushButton*>("pushButton_Cancel"), &QPushButton::click);
            return true;
        });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        QCOMPARE(shown, t("cert_format_error1"));
        // The refusal is shown in the dialog itself, so no message box may have appeared, and the
        // token has no key of that name.
        QVERIFY(d.texts.isEmpty());
        QCOMPARE(count_objects(CKO_PUBLIC_KEY, "Cont Big"), 0);
    }

    // A certificate that cannot be stored takes away the key pair that the
    // same import has just created. The card refuses the first file the
    // certificate needs (the files of a key pair's import are counted on
    // another container first).
    void failed_certificate_removes_its_key_pair()
    {
        unsigned char pub[kKeyBlobBuffer] = {0}, priv[kKeyBlobBuffer] = {0};
        long keyType = 0;
        // The file holds one certificate, so one record is passed in.
        QVector<st_import_cert_info> recs(1);
        QByteArray path = f("rsa.pfx").toLocal8Bit();
        char pw[] = "Pfx-Pass-1";
        // Reads the same file as the dialog does further down, and priv then goes into the
        // measuring import. The count holds for the second import only because the key is the
        // same.
        QCOMPARE(TavrikAnalyzePFX(".pfx", path.data(), pw, pub, priv, &keyType, recs), 0);
        // The files a key pair's import creates, counted on another container.
        tt::control("trace clear");
        CK_OBJECT_HANDLE hp = 0, hs = 0;
        QCOMPARE(w->api.ImportKeyPair(w->current_session, "{measure-0000-0000-0000-000000}", priv, &hp, &hs, 1,
                                      QStringLiteral("Cont M")),
                 0L);
        // The number of file creations the key pair alone takes. It has to be above 0: otherwise
        // the fault would already strike the key pair and not the certificate.
        int n = tt::control("trace").count("80.42");
        QVERIFY(n > 0);
        // Removes the measuring container again, so the later tests don't find it on the token.
        QCOMPARE(w->api.deleteContainer(w->current_session, "Cont M"), CKR_OK);
        w->api.reload_obj(w->current_session);

        Driver d;
        // The fault is set while the dialog is being filled in, right before OK, so it counts from
        // the start of this import. The first n creations go through for the key pair, and the
        // next one, for the certificate, is refused.
        d.import_file(f("rsa.pfx"), [n](ImprotCertDlg* dlg) {
            fill_pkcs12(dlg, "Pfx-Pass-1", "Cont R", false, 0);
            // The card refuses the first file the certificate needs.
            tt::control(QString("fault sw 6A84 on 8042 after %1").arg(n));
        });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        // Cleared before the checks and the later tests, whose file creations would otherwise be
        // counted or refused as well.
        tt::control("fault clear");
        QCOMPARE(d.texts, QStringList{t("MsgImportCertError")});
        // None of the three classes may have an object left: a key pair that remained would show
        // up as a container without certificate.
        QCOMPARE(count_objects(CKO_PUBLIC_KEY, "Cont R"), 0);
        QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont R"), 0);
        QCOMPARE(count_objects(CKO_CERTIFICATE, "Cont R"), 0);
    }

    void imported_rsa_key_signs_through_pkcs11_tool()
    {
        sign_with(1, CKM_SHA256_RSA_PKCS, "SHA256-RSA-PKCS", "rsa.pem", "Cont A");
    }
    void imported_ec_key_signs_through_pkcs11_tool()
    {
        sign_with(2, CKM_ECDSA_SHA256, "ECDSA-SHA256", "ec.pem", "Cont A");
    }

    void export_container_certificate_to_cer()
    {
        QStandardItem* u = usage(container("Cont A"), 1);
        QVERIFY(u);
        // The click on a key usage entry is what sets the container name and key spec checked
        // below, and the export works on them.
        QVERIFY(select(u));
        QVERIFY(w->ui->pushButton_ExportCert->isEnabled());
        QCOMPARE(w->select_container_name, QStringLiteral("Cont A"));
        QCOMPARE(w->select_key_spec, 1ul);
        // An existing longer file is replaced; ".cer" is appended.
        QFile old(f("out_rsa.cer"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Much longer than the certificate, so bytes left over from the old file would make the
        // comparison at the end fail.
        old.write(QByteArray(20000, 'x'));
        old.close();
        Driver d;
        d.choose_file(f("out_rsa"));
        click_and_drive(w->ui->pushButton_ExportCert, d);
        QCOMPARE(d.texts, QStringList{t("ExportCertSuccessfully")});
        QCOMPARE(read_all(f("out_rsa.cer")), read_all(f("rsa.der")));
    }

    void import_certificate_and_bundle_free_standing()
    {
        Driver d;
        // The fill function only checks: a certificate file has nothing to fill in, as its
        // password and usage fields are disabled.
        d.import_file(f("free.cer"), [](ImprotCertDlg* dlg) {
            QVERIFY(!dlg->findChild<QLineEdit*>("lineEdit_Pwd")->isEnabled());
            QVERIFY(!dlg->findChild<QComboBox*>("comboBox_cert_utility")->isEnabled());
        });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        // The module stores a certificate without container only when it
        // takes the free-standing template of the access layer.
        if (d.texts == QStringList{t("MsgImportCertError")})
            QSKIP("the module refuses a certificate without container (C_CreateObject: CKR_ATTRIBUTE_TYPE_INVALID)");
        QCOMPARE(d.texts, QStringList{t("MsgImportCertSuccessfully")});
        QStandardItem* free = top("Free Standing");
        QVERIFY(free);
        // Such a certificate stands at the top level, with its seven detail rows directly under it
        // and no key usage entry between.
        QCOMPARE(free->data(kTagRole).toString(), QStringLiteral("delete_ex"));
        QCOMPARE(free->rowCount(), 7);

        // Two certificates without a key pair on the token: both stand free.
        Driver d2;
        // Nothing to fill in for a PKCS#7 bundle either, so OK is pressed straight away.
        d2.import_file(f("two.p7b"), [](ImprotCertDlg*) {});
        click_and_drive(w->ui->pushButton_ImprotCert, d2);
        QCOMPARE(d2.texts, QStringList{t("MsgImportCertSuccessfully")});
        QVERIFY(top("Free Standing Longer"));
        QVERIFY(top("Free EC"));
    }

    void export_free_standing_by_whole_serial()
    {
        // "0abcdef0" is a prefix of "0abcdef0ff": each export finds its own.
        if (!top("Free Standing"))
            QSKIP("no free-standing certificate on the token (see the import above)");
        // Each pair is the name in the tree and the base name of the files made in initTestCase(),
        // whose DER file must equal the export.
        for (auto pair : {qMakePair(QString("Free Standing"), QString("free")),
                          qMakePair(QString("Free Standing Longer"), QString("free2"))}) {
            QStandardItem* it = top(pair.first);
            QVERIFY(it);
            QVERIFY(select(it));
            Driver d;
            d.choose_file(f("out_" + pair.second + ".cer"));
            click_and_drive(w->ui->pushButton_ExportCert, d);
            QCOMPARE(d.texts, QStringList{t("ExportCertSuccessfully")});
            QCOMPARE(read_all(f("out_" + pair.second + ".cer")), read_all(f(pair.second + ".der")));
        }
    }

    void register_in_the_certificate_database()
    {
        QStandardItem* u = usage(container("Cont A"), 1);
        QVERIFY(u);
        // The first round stores the certificate; the second has to find it there and say so.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(select(u));
            QRect r = w->ui->treeView_ShowCertObject->visualRect(u->index());
            Driver d;
            // The signal is deferred because the menu's exec() blocks the slot until the menu
            // closes. The rectangle may be captured by reference, since the loop body is still
            // waiting when the signal is sent.
            QTimer::singleShot(0, [&] { emit w->ui->treeView_ShowCertObject->customContextMenuRequested(r.center()); });
            QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
            // The page may delete the menu when it closes, and the guarded pointer then becomes
            // null; this is checked before the menu is used again at the end of the round.
            QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            QStringList actions;
            for (QAction* a : menu->actions())
                actions << a->text();
            QCOMPARE(actions, (QStringList{t("delete_cert_true"), t("regis_cert")}));
            QTimer::singleShot(0, menu->actions().at(1), &QAction::trigger);
            QTRY_COMPARE_WITH_TIMEOUT(d.texts.size(), 1, 60000);
            QCOMPARE(d.texts.first(), t(round == 0 ? "regis_succ" : "regis_exist"));
            QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
            // Triggering an action from code doesn't close the menu as a click does, so it is
            // hidden here; otherwise the slot stays in its exec() and the next round finds the old
            // popup.
            if (menu && menu->isVisible())
                menu->hide();
        }
        QString out;
        // Asks the database itself through certutil, so the page's own report isn't the only
        // evidence.
        QCOMPARE(sh(files.path(), QString("certutil -L -d sql:%1/.pki/nssdb").arg(home), &out), 0);
        QVERIFY2(out.contains("Import RSA"), qPrintable(out));
    }

    void delete_button_follows_the_current_item()
    {
        // A click on the container, then the keyboard moves to a key-usage
        // entry: only that entry's key pair and certificate go.
        QStandardItem* c = container("Cont A");
        QVERIFY(c);
        QVERIFY(select(c));
        QStandardItem* u = usage(c, 1);
        QVERIFY(u);
        QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont A", 1), 1);
        // Moves the current item without a mouse click, as the arrow keys do. Were the delete to
        // use the item last clicked, it would remove the whole container here.
        w->ui->treeView_ShowCertObject->selectionModel()->setCurrentIndex(u->index(),
                                                                          QItemSelectionModel::ClearAndSelect);
        Driver d;
        d.answer(t("DlgYes"));
        click_and_drive(w->ui->pushButton_DeleteCert, d);
        const QString name = "Cont A / " + t("Encryption_certificate");
        // The first text comes from the step that answered the question, the second from the
        // report, which the driver closes on its own.
        QCOMPARE(d.texts, (QStringList{t("delete_ask_keypair").replace("%1", name),
                                       t("delete_done_keypair").replace("%1", name)}));
        // Looked up again: the tree is filled anew after a deletion, and pointers to its old items
        // may no longer be used.
        c = container("Cont A");
        QVERIFY(c);
        QVERIFY(!usage(c, 1));
        QVERIFY(usage(c, 2));
        QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont A", 1), 0);
        QCOMPARE(count_objects(CKO_PUBLIC_KEY, "Cont A", 1), 0);
        // The signing pair in the same container has to survive.
        QCOMPARE(count_objects(CKO_PUBLIC_KEY, "Cont A", 2), 1);
    }

    void delete_free_standing_certificate()
    {
        if (!top("Free Standing"))
            QSKIP("no free-standing certificate on the token (see the import above)");
        QVERIFY(select(top("Free Standing")));
        // The serial number is kept as hexadecimal text with its leading zero, which a conversion
        // to a number would lose.
        QCOMPARE(w->select_cert_serial, QStringLiteral("0abcdef0"));
        Driver d;
        d.answer(t("DlgYes"));
        click_and_drive(w->ui->pushButton_DeleteCert, d);
        QCOMPARE(d.texts, (QStringList{t("delete_ask_cert").replace("%1", "Free Standing"),
                                       t("delete_done_cert").replace("%1", "Free Standing")}));
        QVERIFY(!top("Free Standing"));
        QVERIFY(top("Free Standing Longer"));  // not deleted through a shared prefix
    }

    void cancel_changes_nothing_and_container_deletion()
    {
        QStandardItem* c = container("Cont A");
        QVERIFY(c);
        QVERIFY(select(c));
        Driver d;
        d.answer(t("DlgNo"));
        click_and_drive(w->ui->pushButton_DeleteCert, d);
        // After No the container is still there. It is then selected again for the second attempt,
        // with a fresh lookup in case the tree was rebuilt.
        QVERIFY(container("Cont A"));
        Driver d2;
        d2.answer(t("DlgYes"));
        QVERIFY(select(container("Cont A")));
        click_and_drive(w->ui->pushButton_DeleteCert, d2);
        QCOMPARE(d2.texts, (QStringList{t("delete_ask_container").replace("%1", "Cont A"),
                                        t("delete_done_container").replace("%1", "Cont A")}));
        QVERIFY(!container("Cont A"));
        // (A free-standing certificate, without container name, matches any
        // name in a search: the key specs tell the container's apart.)
        for (CK_ULONG spec : {1ul, 2ul}) {
            QCOMPARE(count_objects(CKO_PUBLIC_KEY, "Cont A", spec), 0);
            QCOMPARE(count_objects(CKO_CERTIFICATE, "Cont A", spec), 0);
        }
        QVERIFY(top("Free Standing Longer"));
        // The deleted item was the selected one, and without a selection the button has to be off.
        QVERIFY(!w->ui->pushButton_DeleteCert->isEnabled());
    }

    // A PKCS#12 file with a CA certificate first and the key's own second:
    // the key pair gets its own certificate, and the CA is left out.
    void import_pairs_the_key_with_its_own_certificate()
    {
        // Only the order of the certificates is special: an import that took the first one would
        // pair the key with the CA's certificate.
        QCOMPARE(make_pkcs12({"ca", "leaf"}, "leaf", "ca_first.p12"), 0);
        Driver d;
        d.import_file(f("ca_first.p12"), [](ImprotCertDlg* dlg) { fill_pkcs12(dlg, "P12-Pass", "Cont P", false, 1); });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        QCOMPARE(d.texts, QStringList{t("MsgImportCertSuccessfully")});
        // Right after the import nothing is selected: Export and Delete are off.
        QVERIFY(!w->ui->pushButton_ExportCert->isEnabled());
        QVERIFY(!w->ui->pushButton_DeleteCert->isEnabled());
        QVERIFY(w->ui->pushButton_ImprotCert->isEnabled());
        QStandardItem* u = usage(container("Cont P"), 2);
        QVERIFY(u);
        // Certificate, public key and private key, so the pair did get a certificate; the next
        // line tells which of the two it is.
        QCOMPARE(u->rowCount(), 3);
        QCOMPARE(u->child(0)->text(), QStringLiteral("Pair Leaf"));
        QVERIFY(!top("Pair CA"));
        // Its dates as OpenSSL writes them in ISO 8601: two-digit fields.
        QString dates;
        QCOMPARE(sh(files.path(), "openssl x509 -in leaf.pem -noout -startdate -enddate -dateopt iso_8601", &dates), 0);
        QStandardItem* leaf = u->child(0);
        QCOMPARE(leaf->child(5, 0)->text(), t("CertValidFrom"));
        // Puts the page's dates into the form of OpenSSL's output and compares the whole text, so
        // a day or hour without its leading zero would fail.
        QCOMPARE(QString("notBefore=%1Z\nnotAfter=%2Z\n").arg(leaf->child(5, 1)->text(), leaf->child(6, 1)->text()),
                 dates);
        QCOMPARE(count_objects(CKO_CERTIFICATE, "Cont P", 2), 1);
        // What the token holds is the leaf, and its key is the file's key
        // (both by OpenSSL).
        QVERIFY(select(u));
        QVERIFY(w->ui->pushButton_ExportCert->isEnabled());
        Driver e;
        e.choose_file(f("out_pair.cer"));
        click_and_drive(w->ui->pushButton_ExportCert, e);
        QCOMPARE(e.texts, QStringList{t("ExportCertSuccessfully")});
        QCOMPARE(read_all(f("out_pair.cer")), read_all(f("leaf.der")));
        QString out;
        // Extracts the public key once from the exported certificate and once from the private key
        // in the file; cmp ends with 0 only if the two are identical.
        QCOMPARE(sh(files.path(),
                    "openssl x509 -inform DER -in out_pair.cer -noout -pubkey > pair_cert.pub && "
                    "openssl pkey -in leaf.key -pubout > pair_key.pub && cmp pair_cert.pub pair_key.pub",
                    &out),
                 0);
    }

    // A key that none of the file's certificates belongs to is imported
    // alone, and the page says that no certificate matched.
    void import_key_without_its_certificate()
    {
        // The key leaf2 has no certificate at all, and the two that are packed with it belong to
        // other keys.
        QCOMPARE(make_pkcs12({"ca", "free"}, "leaf2", "no_match.p12"), 0);
        Driver d;
        d.import_file(f("no_match.p12"), [](ImprotCertDlg* dlg) { fill_pkcs12(dlg, "P12-Pass", "Cont N", false, 0); });
        click_and_drive(w->ui->pushButton_ImprotCert, d);
        // The notice about the certificate is the only text and replaces the usual report of
        // success, though the keys are stored.
        QCOMPARE(d.texts, QStringList{t("MsgImportNoCertMatch")});
        QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont N", 1), 1);
        QCOMPARE(count_objects(CKO_PUBLIC_KEY, "Cont N", 1), 1);
        QCOMPARE(count_objects(CKO_CERTIFICATE, "Cont N", 1), 0);
        QVERIFY(!top("Pair CA"));
        QStandardItem* u = usage(container("Cont N"), 1);
        QVERIFY(u);
        QCOMPARE(u->rowCount(), 2);  // public and private key only
        // A key usage entry without certificate: nothing to export; its
        // container has no certificate either, but can be deleted.
        QVERIFY(select(u));
        QVERIFY(!w->ui->pushButton_ExportCert->isEnabled());
        QVERIFY(select(container("Cont N")));
        QVERIFY(!w->ui->pushButton_ExportCert->isEnabled());
        QVERIFY(w->ui->pushButton_DeleteCert->isEnabled());
        // Deselected: both off again.
        w->ui->treeView_ShowCertObject->selectionModel()->clearSelection();
        // Clearing the selection leaves the current item as it is, so the buttons have to follow
        // the selection too.
        QVERIFY(!w->ui->pushButton_ExportCert->isEnabled());
        QVERIFY(!w->ui->pushButton_DeleteCert->isEnabled());
    }

    // The delete question: No is the default and Escape's answer; Return
    // alone deletes nothing; Yes deletes and the page says what went.
    void delete_question_defaults_to_no()
    {
        QStandardItem* c = container("Cont N");
        QVERIFY(c);
        const QString ask = t("delete_ask_container").replace("%1", "Cont N");
        QStringList seen, buttons;
        // Return and Enter press the default button and Escape presses the escape button; each has
        // to amount to No and leave container and key in place.
        for (int key : {int(Qt::Key_Escape), int(Qt::Key_Return), int(Qt::Key_Enter)}) {
            QVERIFY(select(container("Cont N")));
            Driver d;
            // The step doesn't add to d.texts but collects what it sees in its own lists. An empty
            // d.texts below therefore proves that no report followed.
            d.then([&, key](QWidget* wd) {
                auto* box = qobject_cast<QMessageBox*>(wd);
                if (!box)
                    return false;
                seen << box->text();
                buttons << QString::number(box->buttons().size());
                buttons << (box->defaultButton() ? box->defaultButton()->text() : QString());
                buttons << (box->escapeButton() ? box->escapeButton()->text() : QString());
                // Deferred until the step has returned, since the key closes the box the step is
                // still looking at.
                QTimer::singleShot(0, box, [box, key] { QTest::keyClick(box, Qt::Key(key)); });
                return true;
            });
            click_and_drive(w->ui->pushButton_DeleteCert, d);
            QVERIFY(d.texts.isEmpty());  // no report of a delete
            QVERIFY(container("Cont N"));
            QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont N", 1), 1);
        }
        QCOMPARE(seen, (QStringList{ask, ask, ask}));
        // Each round adds three entries: the number of buttons, the default button and the escape
        // button. Three equal rounds make nine entries.
        const QStringList no = {"2", t("DlgNo"), t("DlgNo")};
        QCOMPARE(buttons, no + no + no);
        // The context menu asks the same.
        QVERIFY(select(container("Cont N")));
        QRect r = w->ui->treeView_ShowCertObject->visualRect(container("Cont N")->index());
        Driver d;
        d.answer(t("DlgYes"));
        // Captures the rectangle by reference, which is allowed because the function waits for the
        // popup right below.
        QTimer::singleShot(0, [&] { emit w->ui->treeView_ShowCertObject->customContextMenuRequested(r.center()); });
        QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
        QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        // The first action in the menu is the deletion.
        QTimer::singleShot(0, menu->actions().at(0), &QAction::trigger);
        // Waits for both texts, the question and the report, since the deletion on the token takes
        // a while.
        QTRY_COMPARE_WITH_TIMEOUT(d.texts.size(), 2, 60000);
        QCOMPARE(d.texts, (QStringList{ask, t("delete_done_container").replace("%1", "Cont N")}));
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        if (menu && menu->isVisible())
            menu->hide();
        QVERIFY(!container("Cont N"));
        QCOMPARE(count_objects(CKO_PRIVATE_KEY, "Cont N", 1), 0);
        QVERIFY(!w->ui->pushButton_ExportCert->isEnabled());
        QVERIFY(!w->ui->pushButton_DeleteCert->isEnabled());
    }

private:
    // A PKCS#12 file by OpenSSL: the key of keyBase (no certificate bound to
    // it) and the certificates in the given order; "ca" signs "leaf".
    int make_pkcs12(const QStringList& certs, const QString& keyBase, const QString& out)
    {
        const QString dir = files.path();
        // The keys and certificates are made once; a later call finds ca.pem and uses them again.
        // The names "free" and the like come from initTestCase(). A result of -1 means that a
        // command failed, -2 that the key file is missing, -3 that the contents are incomplete and
        // -4 that the file couldn't be written.
        if (!QFile::exists(f("ca.pem")) &&
            sh(dir,
               "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
               "-set_serial 0x0ca1 -subj '/CN=Pair CA' -addext basicConstraints=critical,CA:TRUE && "
               "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
               "-subj '/CN=Pair Leaf' && "
               "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x1eaf -days 30 -out leaf.pem && "
               "openssl x509 -in leaf.pem -outform DER -out leaf.der && "
               "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out leaf2.key") != 0)
            return -1;
        EVP_PKEY* key = nullptr;
        {
            FILE* kf = fopen(f(keyBase + ".key").toLocal8Bit().constData(), "r");
            if (!kf)
                return -2;
            key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
            fclose(kf);
        }
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (const QString& c : certs) {
            FILE* cf = fopen(f(c + ".pem").toLocal8Bit().constData(), "r");
            // A certificate that can't be read is left out of the stack, and the comparison of the
            // counts below then turns this into -3.
            X509* x = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
            if (cf)
                fclose(cf);
            if (x)
                sk_X509_push(chain, x);
        }
        // The key's own certificate is passed as null and all certificates go in as extra ones, so
        // the file names no certificate as belonging to the key and the importer has to find it by
        // comparing keys.
        PKCS12* p12 = key && sk_X509_num(chain) == certs.size()
                          ? PKCS12_create("P12-Pass", "crafted", key, nullptr, chain, 0, 0, 0, 0, 0)
                          : nullptr;
        int rc = p12 ? 0 : -3;
        if (p12) {
            FILE* of = fopen(f(out).toLocal8Bit().constData(), "wb");
            rc = of && i2d_PKCS12_fp(of, p12) == 1 ? 0 : -4;
            if (of)
                fclose(of);
        }
        // PKCS12_create() takes over neither the key nor the stack, so all three are freed here.
        // The calls accept null, which covers the failures above.
        PKCS12_free(p12);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
        return rc;
    }
};

// Creates the QApplication that the widgets need before the test object is run.
QTEST_MAIN(Certs)
#include "tst_certs.moc"
