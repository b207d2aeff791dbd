/*
 * Runs the import dialog, from the choice of a file to the key blobs and certificate records read
 * out of it. set_file keeps the extension, which decides the fields that are open and the checks
 * made on OK. The OK handler then lets TavrikAnalyzePFX fill m_key, m_keyType and m_certs, and
 * accepts the dialog only on success. m_key has the private blob in its first kKeyBlobBuffer bytes
 * and the public blob in the next. The getters copy the results out, which must happen before the
 * destructor wipes m_key.
 */
#include "improtcertdlg.h"

#include "ui_improtcertdlg.h"

#include "globals.h"

#include <QApplication>
#include <QFileDialog>
#include <QThread>
#include <QUuid>

#include <cstring>

namespace {
const int kMaxContainers = 8;  // a token holds at most 8 containers
}

ImprotCertDlg::ImprotCertDlg(QStringList containerNames, QWidget* parent) : QDialog(parent), ui(new Ui::ImprotCertDlg)
{
    // Runs before setupUi so that the widgets are created with the limited font.
    fit_form_font();
    ui->setupUi(this);
    // Two lines of the message place hold the longer messages.
    ui->label_msg->setWordWrap(true);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    ui->lineEdit_Pwd->setEchoMode(QLineEdit::Password);
    memset(m_key, 0, sizeof(m_key));

    // The path comes first, because UI_Refresh and the title already read their texts through
    // m_ini.
    m_ini.SetFilePath(g_current_app_path);
    long lang = 0;
    m_ini.GetLanguageType(&lang);
    UI_Refresh();
    setWindowTitle(text("wintitles"));

    ui->comboBox_exist_container->addItems(containerNames);
    if (!containerNames.isEmpty())
        ui->comboBox_exist_container->setCurrentIndex(0);
    // A full token leaves only the existing containers to choose from. setChecked does not emit
    // clicked, so the radio button's slot does not run and the combo box is enabled here.
    if (containerNames.size() == kMaxContainers) {
        ui->lineEdit_new_container->setEnabled(false);
        ui->radioButton__new_container->setEnabled(false);
        ui->pushButton_random_name->setEnabled(false);
        ui->radioButton_exist_container->setChecked(true);
        ui->comboBox_exist_container->setEnabled(true);
    }
}

ImprotCertDlg::~ImprotCertDlg()
{
    wipe_bytes(m_key, sizeof(m_key));
    delete ui;
}

QString ImprotCertDlg::text(const char* key)
{
    QString t;
    m_ini.readFileData(key, t);
    return t;
}

void ImprotCertDlg::show_msg(const char* key) { ui->label_msg->setText(text(key)); }

void ImprotCertDlg::UI_Refresh()
{
    ui->groupBox_2->setTitle(text("gbSelectCertInfo"));
    ui->label_2->setText(text("lbPfxPwd"));
    ui->pushButton_CertFileBrowse->setText(text("btnCertFileBrowse"));
    ui->pushButton_Ok->setText(text("btnImportOk"));
    ui->pushButton_Cancel->setText(text("btnImportCancel"));
    ui->label_Cert_utility->setText(text("Certificate_use"));
    ui->groupBox_container->setTitle(text("container_name_true"));
    ui->pushButton_random_name->setText(text("random_name"));
    ui->radioButton__new_container->setText(text("new_container_name"));
    ui->radioButton_exist_container->setText(text("exist_container_name"));
    // The order counts, since the OK handler turns index 0 into keySpec 1 and other indexes into
    // 2. The items are appended, so a second call would list them twice.
    ui->comboBox_cert_utility->addItem(text("Encryption_certificate"), 1);
    ui->comboBox_cert_utility->addItem(text("Signing_certificate"), 2);
    bool fresh = ui->radioButton__new_container->isChecked();
    ui->lineEdit_new_container->setEnabled(fresh);
    ui->comboBox_exist_container->setEnabled(!fresh);
}

void ImprotCertDlg::GetPrivteInfo(uchar* out) { memcpy(out, m_key, kKeyBlobBuffer); }

void ImprotCertDlg::GetPublicInfo(uchar* out, int& keyType)
{
    memcpy(out, m_key + kKeyBlobBuffer, kKeyBlobBuffer);
    keyType = static_cast<int>(m_keyType);
}

void ImprotCertDlg::my_get_cert_info(QVector<st_import_cert_info>& out) { out = m_certs; }

void ImprotCertDlg::on_pushButton_CertFileBrowse_clicked()
{
    QString path =
        QFileDialog::getOpenFileName(nullptr, "Select Cert", QString(), "Cert Files(*.pfx *.cer *.crt *.p7b *.p12)");
    if (path.isEmpty())
        return;
    set_file(path);
}

void ImprotCertDlg::set_file(const QString& path)
{
    int dot = path.lastIndexOf('.');
    // "/tmp/a.b.pfx" gives ".pfx"; a path without a dot is kept whole as the extension.
    m_ext = dot < 0 ? path : path.mid(dot);
    bool certOnly = ext_is_cert(m_ext);
    if (certOnly) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{ui->lineEdit_Pwd, ui->pushButton_random_name, ui->lineEdit_new_container,
                                             ui->radioButton__new_container, ui->radioButton_exist_container,
                                             ui->comboBox_exist_container, ui->comboBox_cert_utility})
            w->setEnabled(false);
    } else {
        ui->lineEdit_Pwd->setEnabled(true);
        ui->radioButton_exist_container->setEnabled(true);
        ui->comboBox_exist_container->setEnabled(true);
        ui->comboBox_cert_utility->setEnabled(true);
        // Repeats the constructor's limit, so that choosing another file does not reopen the
        // new-container fields on a full token.
        bool fresh = ui->comboBox_exist_container->count() != kMaxContainers;
        ui->pushButton_random_name->setEnabled(fresh);
        ui->lineEdit_new_container->setEnabled(fresh);
        ui->radioButton__new_container->setEnabled(fresh);
    }
    ui->lineEdit_CertFilePath->setText(path);
    ui->lineEdit_Pwd->setFocus();
}

void ImprotCertDlg::on_pushButton_Ok_clicked()
{
    // Drops the records of an earlier failed try, which would otherwise stay in front of the new
    // one.
    m_certs.clear();
    st_import_cert_info rec;
    QString path = ui->lineEdit_CertFilePath->text();
    QByteArray password = ui->lineEdit_Pwd->text().toLatin1();

    // The reader expects one new record to fill, but an empty list for a PKCS#7 bundle.
    if (!ext_is_p7b(m_ext))
        m_certs.append(rec);
    if (ext_is_pkcs12(m_ext)) {
        QString name = ui->radioButton__new_container->isChecked() ? ui->lineEdit_new_container->text()
                                                                   : ui->comboBox_exist_container->currentText();
        if (name.isEmpty()) {
            // The local password copy is wiped on every way out of this handler, so a new early
            // return needs the same call.
            wipe_bytes(password.data(), password.size());
            show_msg("error_container_name");
            return;
        }
        // Counts bytes in the local encoding, not characters, and lets 39 through. In UTF-8, 13
        // characters of three bytes pass with 39, while 14 fail with 42.
        if (name.toLocal8Bit().size() >= 40) {
            wipe_bytes(password.data(), password.size());
            show_msg("name_max_len");
            return;
        }
        m_certs[0].containerName = name;
        m_certs[0].keySpec = ui->comboBox_cert_utility->currentIndex() == 0 ? 1 : 2;
    }
    if (path.isEmpty()) {
        wipe_bytes(password.data(), password.size());
        show_msg("cert_path_error");
        return;
    }
    // Keeps a private key from an earlier read out of this one's result.
    wipe_bytes(m_key, kKeyBlobBuffer);
    QByteArray local = path.toLocal8Bit();
    // The public half is passed first, although it lies second in m_key.
    int r = TavrikAnalyzePFX(m_ext, local.data(), password.data(), m_key + kKeyBlobBuffer, m_key, &m_keyType, m_certs);
    // The password leaves memory with the read; the edit keeps it for
    // another try only when the read failed.
    wipe_bytes(password.data(), password.size());
    if (r == 0) {
        ui->lineEdit_Pwd->clear();
        // Hiding, handling the pending events and a short wait give the window time to leave the
        // screen before accept() ends the dialog. The wait blocks the GUI thread.
        hide();
        QApplication::processEvents();
        QThread::msleep(200);
        accept();
        return;
    }
    // A read that fails midway may already have written private key bytes.
    wipe_bytes(m_key, kKeyBlobBuffer);
    show_msg(r == kReadKeySize ? "cert_format_error1" : "cert_format_error");
    QApplication::processEvents();
}

void ImprotCertDlg::on_pushButton_Cancel_clicked() { close(); }

void ImprotCertDlg::on_pushButton_random_name_clicked()
{
    // The text form with braces and hyphens is 38 characters, which fits the 39 bytes allowed on
    // OK.
    ui->lineEdit_new_container->setText(QUuid::createUuid().toString());
}

void ImprotCertDlg::on_radioButton__new_container_clicked()
{
    ui->lineEdit_new_container->setEnabled(true);
    ui->comboBox_exist_container->setEnabled(false);
}

void ImprotCertDlg::on_radioButton_exist_container_clicked()
{
    ui->lineEdit_new_container->setEnabled(false);
    ui->comboBox_exist_container->setEnabled(true);
}
