// The modal dialog in which the user picks a certificate or key file, its
// password, the key container that receives the key pair and the key's
// usage. On OK it reads the file and closes only when the file was read.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QVector>

#include "cert_reader.h"
#include "ini_file.h"

namespace Ui {
class ImprotCertDlg;
}

class ImprotCertDlg : public QDialog {
    Q_OBJECT

public:
    ImprotCertDlg(QStringList containerNames, QWidget* parent = nullptr);
    ~ImprotCertDlg() override;

    // Key buffer bytes 0-2,047: the private key blob.
    void GetPrivteInfo(uchar* out);
    // Key buffer bytes 2,048-4,095: the EC public key blob; and the key type.
    void GetPublicInfo(uchar* out, int& keyType);
    void my_get_cert_info(QVector<st_import_cert_info>& out);
    void UI_Refresh();

private slots:
    void on_pushButton_CertFileBrowse_clicked();
    void on_pushButton_Ok_clicked();
    void on_pushButton_Cancel_clicked();
    void on_pushButton_random_name_clicked();
    void on_radioButton__new_container_clicked();
    void on_radioButton_exist_container_clicked();

private:
    friend class ImportDialogTest;
    void show_msg(const char* key);
    QString text(const char* key);
    // Shows the chosen file and sets the controls for its kind.
    void set_file(const QString& path);

    Ui::ImprotCertDlg* ui;
    uchar m_key[2 * kKeyBlobBuffer];
    CIniFile m_ini;
    QString m_ext;
    long m_keyType = 0;
    QVector<st_import_cert_info> m_certs;
};
