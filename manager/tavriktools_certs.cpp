// Certificates page: containers, key pairs and certificates of the token;
// import from files, export, deletion and registration in the user's
// certificate store.
#include "tavriktools.h"
#include "ui_tavriktools.h"

#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMenu>
#include <QScreen>
#include <QStandardItemModel>
#include <QThread>
#include <QUuid>

#include <cstring>
#include <vector>

#include "cert_reader.h"
#include "improtcertdlg.h"
#include "nss_keychain.h"

namespace {

// Holds the string that tells the page what a tree item is: "delete" for a container, "ex" for a
// key usage entry, "delete_ex" for a free-standing certificate. Selection, export, deletion and
// the context menu branch on this tag, not on the item's depth. Items without a tag, such as key
// rows and detail rows, leave the Export and Delete buttons off.
const int kTagRole = Qt::UserRole + 1;
const CK_BBOOL kTrue = CK_TRUE;
const size_t kNameBuf = 120;    // container names of at most 119 bytes
const size_t kValueBuf = 8192;  // certificate values while listing
const size_t kExportBuf = 8192;
const unsigned char kP256Params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// The same structure serves both directions: in a search the token reads the value, in an
// attribute query it writes through the pointer, which is why const is cast away. Only the address
// is kept, so the variable behind it must outlive the call. A null pointer with length 0 asks just
// for the length of the attribute.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n)
{
    CK_ATTRIBUTE a;
    a.type = t;
    a.pValue = const_cast<void*>(v);
    a.ulValueLen = n;
    return a;
}

// An invalid index gives an empty string, which matches none of the tags, so callers can pass "no
// item" without checking first.
QString tag_of(const QModelIndex& index) { return index.data(kTagRole).toString(); }

// Name bytes read from the token, up to the first NUL, as text.
QString decode_name(const unsigned char* p, CK_ULONG len)
{
    // The count stops at the first NUL or at len, whichever comes first, so a name that fills its
    // buffer without a terminator is not read past its end.
    size_t n = strnlen(reinterpret_cast<const char*>(p), len);
    return StringCOV::ToQString(std::string(reinterpret_cast<const char*>(p), n));
}

QString hex_text(const unsigned char* p, size_t n)
{
    // The output is sized in advance at two characters per byte: a 3-byte value needs 6
    // characters.
    QByteArray out(static_cast<int>(n * 2), '\0');
    CHexString::FillStringWithHexBuff(p, out.data(), static_cast<long>(n));
    return QString::fromLatin1(out);
}

// Texts the program adds to the language files, with an English fallback.
QString own_text(const TavrikTools* w, const char* key, const char* fallback)
{
    QString t = w->tr_key(QString::fromLatin1(key));
    return t.isEmpty() ? QString::fromLatin1(fallback) : t;
}

// Text keys of the delete question and of its report, by what goes.
const char* delete_text(const QString& kind, bool ask)
{
    // The kinds must stay spelled as describe_cert_item() writes them. A kind that is not in the
    // table yields an empty key.
    static const struct {
        const char* kind;
        const char* ask;
        const char* done;
    } keys[] = {
        {"container", "delete_ask_container", "delete_done_container"},
        {"keypair", "delete_ask_keypair", "delete_done_keypair"},
        {"cert", "delete_ask_cert", "delete_done_cert"},
    };
    for (const auto& k : keys)
        if (kind == QLatin1String(k.kind))
            return ask ? k.ask : k.done;
    return "";
}

QString utf8_field(const char* p, size_t cap) { return QString::fromUtf8(p, static_cast<int>(strnlen(p, cap))); }

}  // namespace

// Finds a container by its complete displayed text, that is the name plus the translated suffix.
// Certificates and key pairs of one container meet under one item because both listing methods
// look here before creating one. The tag check keeps a free-standing certificate whose subject
// happens to equal the text from being taken for a container.
QStandardItem* TavrikTools::check_container_name(const QString& text)
{
    if (!cert_model || cert_model->rowCount() == 0)
        return nullptr;
    for (int r = 0; r < cert_model->rowCount(); ++r) {
        QStandardItem* it = cert_model->item(r, 0);
        if (it && it->text() == text && it->data(kTagRole).toString() == QLatin1String("delete"))
            return it;
    }
    return nullptr;
}

// Takes the serial number back out of the tree instead of asking the token again. The detail row
// is recognised by its translated label, so the label used here must be the one LoadCertInfoDlg()
// wrote. Any item other than a free-standing certificate gives an empty string.
QString TavrikTools::get_select_serial(const QModelIndex& index)
{
    if (tag_of(index) != QLatin1String("delete_ex") || !cert_model)
        return QString();
    QStandardItem* it = cert_model->itemFromIndex(index.sibling(index.row(), 0));
    if (!it)
        return QString();
    QString label = tr_key(QStringLiteral("CertSerialNumber"));
    for (int r = 0; r < it->rowCount(); ++r) {
        QStandardItem* l = it->child(r, 0);
        QStandardItem* v = it->child(r, 1);
        if (l && v && l->text() == label)
            return v->text();
    }
    return QString();
}

// Rebuilds the tree from the token and returns 0, or the first problem met: the status of a failed
// search, 2 for attributes that could not be read, 3 for no certificate at all or one that could
// not be parsed. For example, if the second of three certificates fails to read and the third
// fails to parse, the result is 2 and both still get a row.
long TavrikTools::LoadCertInfoDlg()
{
    // The old model and selection model are kept until the view has been given the new ones, since
    // the view points at them until then. Before a first model is set, selectionModel() is null,
    // and deleting null does nothing.
    QStandardItemModel* oldModel = cert_model;
    QItemSelectionModel* oldSelection = ui->treeView_ShowCertObject->selectionModel();
    cert_model = new QStandardItemModel(0, 2, ui->treeView_ShowCertObject);
    auto* selection = new QItemSelectionModel(cert_model, ui->treeView_ShowCertObject);
    ui->treeView_ShowCertObject->setModel(cert_model);
    ui->treeView_ShowCertObject->setSelectionModel(selection);
    delete oldSelection;
    delete oldModel;
    // Keyboard moves and deselection count like clicks: the page follows the
    // selected item.
    auto follow = [this] { on_treeView_ShowCertObject_clicked(selected_cert_item()); };
    // Both signals are needed. Deselecting the current item leaves it current, so currentChanged
    // alone would miss that; selectionChanged alone can arrive while the current index is still
    // the old one, in which case selected_cert_item() reports nothing until currentChanged
    // follows.
    connect(selection, &QItemSelectionModel::currentChanged, this, follow);
    connect(selection, &QItemSelectionModel::selectionChanged, this, follow);
    update_cert_buttons();
    // Container names, key usages and serial numbers are read back from the item texts when
    // something is exported or deleted, so the user must not be able to edit them in place.
    ui->treeView_ShowCertObject->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui->treeView_ShowCertObject->setContextMenuPolicy(Qt::CustomContextMenu);
    // The view emits its entered signal only with mouse tracking on, and the container tooltips
    // depend on that signal.
    ui->treeView_ShowCertObject->setMouseTracking(true);
    ui->treeView_ShowCertObject->setColumnWidth(0, 280);
    ui->treeView_ShowCertObject->setColumnWidth(1, 3750);
    bool mac = config_number(ini_file.get_type(QStringLiteral("%1/pvzr_mac"))) == 1;
    cert_model->setHorizontalHeaderLabels(
        {tr_key(mac ? QStringLiteral("Object2") : QStringLiteral("Object")), tr_key(QStringLiteral("ObjectInfo"))});

    api.reload_obj(current_session);

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
    // The loop below is bounded both by the reported count and by 16, the size of this array, so a
    // larger count cannot lead it past the end.
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    int st = api.TokenFindObject(current_session, search, 2, handles, &found);
    if (st != 0 || found == 0) {
        // A token may hold key pairs without any certificate, so these are listed even when the
        // certificate search fails or comes back empty.
        insert_key_pair();
        return st != 0 ? st : 3;
    }

    const QString containerText = tr_key(QStringLiteral("container_name"));
    const QIcon certIcon(QStringLiteral(":/images/image/cert.bmp"));
    std::vector<unsigned char> value(kValueBuf);
    long result = 0;
    for (CK_ULONG i = 0; i < found && i < 16; ++i) {
        std::fill(value.begin(), value.end(), 0);
        unsigned char name[kNameBuf] = {0};
        CK_ULONG spec = 0;
        // This query also decides where the certificate belongs. It succeeds as a whole only if
        // the object has a container name and a key spec besides its value; an error is taken to
        // mean a free-standing certificate, whose value is then read alone.
        CK_ATTRIBUTE q[] = {attr(CKA_VALUE, value.data(), kValueBuf), attr(CKA_CONTAINER_NAME, nullptr, 0),
                            attr(CKA_KEY_SPEC, nullptr, 0)};
        bool inContainer = api.TokenGetAttributeValue(current_session, handles[i], q, 3) == CKR_OK;
        long failure = 0;
        CK_ULONG valueLen = 0;
        if (inContainer) {
            // The second read never asks for more than its buffers hold.
            if (q[1].ulValueLen > kNameBuf - 1 || q[2].ulValueLen != sizeof spec) {
                // A name of 119 bytes is accepted and leaves one NUL at the end of the zeroed
                // 120-byte buffer; 120 bytes are refused. The key spec must have exactly the size
                // of the variable it is written to.
                failure = 2;
            } else {
                CK_ATTRIBUTE r[] = {attr(CKA_VALUE, value.data(), kValueBuf),
                                    attr(CKA_CONTAINER_NAME, name, q[1].ulValueLen),
                                    attr(CKA_KEY_SPEC, &spec, sizeof spec)};
                if (api.TokenGetAttributeValue(current_session, handles[i], r, 3) != CKR_OK)
                    failure = 2;
                // The length is taken even when the read failed. That does no harm, because it is
                // looked at only while failure is 0.
                valueLen = r[0].ulValueLen;
            }
        } else {
            CK_ATTRIBUTE r[] = {attr(CKA_VALUE, value.data(), kValueBuf)};
            // The first call starts from the full buffer size and leaves the real length in the
            // template; the second then reads with that length. An error in either marks the
            // certificate as unreadable.
            if (api.TokenGetAttributeValue(current_session, handles[i], r, 1) != CKR_OK ||
                api.TokenGetAttributeValue(current_session, handles[i], r, 1) != CKR_OK)
                failure = 2;
            valueLen = r[0].ulValueLen;
        }
        char version[kCertVersionMax] = {0}, serial[kCertTextMax] = {0}, issuer[kCertNameMax] = {0},
             subject[kCertNameMax] = {0}, before[kCertTextMax] = {0}, after[kCertTextMax] = {0};
        unsigned char pub[kCertPubKeyMax] = {0};
        long pubLen = 0;
        // The order of the tests matters: the parser runs only after a successful read and with a
        // length from 1 to 8192, so the conversion to int cannot overflow.
        if (!failure && (valueLen == 0 || valueLen > kValueBuf ||
                         AnalysisCertInfo(value.data(), static_cast<int>(valueLen), version, serial, issuer, subject,
                                          before, after, pub, &pubLen) != 0))
            failure = 3;
        if (failure) {
            // One unreadable certificate is shown as such; the listing goes on.
            auto* bad = new QStandardItem(certIcon, own_text(this, "cert_unreadable", "Unreadable certificate"));
            bad->setForeground(QBrush(QColor(128, 128, 128)));
            // The row gets no tag, so selecting it offers neither export nor deletion.
            cert_model->appendRow(bad);
            // Later failures do not replace the first one.
            if (!result)
                result = failure;
            continue;
        }

        auto* certItem = new QStandardItem(certIcon, utf8_field(subject, sizeof subject));
        if (inContainer) {
            // The displayed text is the bare name with the translated suffix behind it, and other
            // methods recover the name by cutting at the suffix. With a suffix of " (container)",
            // the name "box" is shown as "box (container)" and cut back to "box".
            // insert_key_pair() must build the text in the same way to find this item.
            QString text = decode_name(name, sizeof name) + containerText;
            QStandardItem* container = check_container_name(text);
            if (!container) {
                container = new QStandardItem(QIcon(QStringLiteral(":/images/image/Flash drive.bmp")), text);
                container->setForeground(QBrush(QColor(255, 0, 0, 255)));
                container->setData(QStringLiteral("delete"), kTagRole);
                cert_model->appendRow(container);
            }
            // Key spec 1 is encryption and 2 is signing; another value leaves the label empty.
            QString usage = spec == 1   ? tr_key(QStringLiteral("Encryption_certificate"))
                            : spec == 2 ? tr_key(QStringLiteral("Signing_certificate"))
                                        : QString();
            auto* usageItem = new QStandardItem(certIcon, usage);
            usageItem->setData(QStringLiteral("ex"), kTagRole);
            // The nesting is container, usage entry, certificate, detail rows. The certificate
            // becomes the first child of its usage entry, and insert_key_pair() adds two key rows
            // after it. my_judge_cert_exist() relies on the resulting count of three. The model
            // owns the items once they are appended.
            container->appendRow(usageItem);
            usageItem->appendRow(certItem);
        } else {
            certItem->setData(QStringLiteral("delete_ex"), kTagRole);
            cert_model->appendRow(certItem);
        }
        const std::pair<const char*, QString> rows[] = {
            {"CertVersion", utf8_field(version, sizeof version)},
            {"CertSerialNumber", utf8_field(serial, sizeof serial)},
            {"CertIssuedTo", utf8_field(subject, sizeof subject)},
            {"CertIssuedBy", utf8_field(issuer, sizeof issuer)},
            {"CertPublicKey", hex_text(pub, static_cast<size_t>(pubLen))},
            {"CertValidFrom", utf8_field(before, sizeof before)},
            {"CertValidTo", utf8_field(after, sizeof after)},
        };
        // These child rows do more than inform: update_cert_buttons() recognises a certificate
        // inside a usage entry by its having children, and get_select_serial() searches them for
        // the serial number.
        for (const auto& row : rows)
            certItem->appendRow(
                {new QStandardItem(tr_key(QString::fromLatin1(row.first))), new QStandardItem(row.second)});
    }
    // Key pairs come after the certificates because they are attached to the usage entries made
    // above. In the opposite order the certificate loop would add a second entry beside that of
    // the key pair, since it creates a new one for each certificate.
    insert_key_pair();
    return result;
}

// Walks the public keys of the token and puts a public and a private key row under the matching
// usage entry, creating the container or the entry where no certificate has done so. It needs
// cert_model to be set, and LoadCertInfoDlg() calls it on each of its paths.
void TavrikTools::insert_key_pair()
{
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    if (api.TokenFindObject(current_session, search, 2, handles, &found) != 0 || found == 0)
        return;
    const QString containerText = tr_key(QStringLiteral("container_name"));
    const QIcon certIcon(QStringLiteral(":/images/image/cert.bmp"));
    for (CK_ULONG i = 0; i < found && i < 16; ++i) {
        unsigned char name[kNameBuf] = {0};
        CK_ULONG spec = 0;
        CK_ATTRIBUTE q[] = {attr(CKA_CONTAINER_NAME, nullptr, 0), attr(CKA_KEY_SPEC, nullptr, 0)};
        // A key that cannot be read ends this listing, whereas the certificate loop goes on with
        // the next object. Rows added before that stay.
        if (api.TokenGetAttributeValue(current_session, handles[i], q, 2) != CKR_OK)
            return;
        if (q[0].ulValueLen > kNameBuf - 1 || q[1].ulValueLen != sizeof spec)
            return;
        CK_ATTRIBUTE r[] = {attr(CKA_CONTAINER_NAME, name, q[0].ulValueLen), attr(CKA_KEY_SPEC, &spec, sizeof spec)};
        if (api.TokenGetAttributeValue(current_session, handles[i], r, 2) != CKR_OK)
            return;
        QString text = decode_name(name, sizeof name) + containerText;
        QString label = spec == 1   ? tr_key(QStringLiteral("Encryption_certificate"))
                        : spec == 2 ? tr_key(QStringLiteral("Signing_certificate"))
                                    : QString();
        QStandardItem* container = check_container_name(text);
        QStandardItem* usage = nullptr;
        if (container) {
            QStandardItem* first = container->child(0, 0);
            QStandardItem* second = container->child(1, 0);
            QString t1 = first ? first->text() : QString();
            QString t2 = second ? second->text() : QString();
            // The usage is looked up by its label among the first two entries of the container. If
            // these are signing and then encryption, a key with spec 1 matches the second entry
            // and is put there. If there is only a signing entry, neither text matches and an
            // encryption entry is added.
            if (label == t2) {
                usage = second;
            } else if (label == t1) {
                usage = first;
            } else {
                usage = new QStandardItem(certIcon, label);
                container->appendRow(usage);
            }
            // Null is possible when the label is empty: it then equals the empty text standing for
            // a missing entry. Such a key is passed over.
            if (!usage)
                continue;
        } else {
            container = new QStandardItem(QIcon(QStringLiteral(":/images/image/Flash drive.bmp")), text);
            container->setForeground(QBrush(QColor(255, 0, 0, 255)));
            container->setData(QStringLiteral("delete"), kTagRole);
            cert_model->appendRow(container);
            usage = new QStandardItem(certIcon, label);
            container->appendRow(usage);
        }
        const char* n = reinterpret_cast<const char*>(name);
        // Both rows come from the one public key object, while the algorithm text of each is
        // looked up by its own search. If the search for the private key finds nothing, its row
        // carries just the label.
        usage->appendRow(
            new QStandardItem(QIcon(QStringLiteral(":/images/image/lock16-1.bmp")),
                              tr_key(QStringLiteral("public_key")) + get_key_alg_bits(n, spec, CKO_PUBLIC_KEY)));
        usage->appendRow(
            new QStandardItem(QIcon(QStringLiteral(":/images/image/key.bmp")),
                              tr_key(QStringLiteral("private_key")) + get_key_alg_bits(n, spec, CKO_PRIVATE_KEY)));
    }
}

// Finds the key object by class, container name and key spec and describes the first hit. A
// readable modulus means RSA; otherwise the curve parameters are tried. An empty string stands for
// a key not found, an attribute that could not be read, or a size or curve not handled here, and
// callers append it to their label as it is.
QString TavrikTools::get_key_alg_bits(const char* containerName, CK_ULONG keySpec, CK_OBJECT_CLASS objectClass)
{
    CK_OBJECT_CLASS cls = objectClass;
    CK_ULONG spec = keySpec;
    CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1),
                             attr(CKA_KEY_SPEC, &spec, sizeof spec),
                             attr(CKA_CONTAINER_NAME, containerName, strnlen(containerName, kNameBuf))};
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    if (api.TokenFindObject(current_session, search, 4, handles, &found) != 0 || found == 0)
        return QString();
    unsigned char modulus[512] = {0};
    CK_ATTRIBUTE m[] = {attr(CKA_MODULUS, modulus, sizeof modulus)};
    if (api.TokenGetAttributeValue(current_session, handles[0], m, 1) == CKR_OK) {
        // The modulus length is in bytes: 128 gives "(RSA1024)" and 256 gives "(RSA2048)". Other
        // lengths get no text.
        if (m[0].ulValueLen == 128 || m[0].ulValueLen == 256)
            return QStringLiteral("(RSA%1)").arg(m[0].ulValueLen * 8);
        return QString();
    }
    // The length is asked for first and must fit the 256-byte buffer below before the value itself
    // is read.
    CK_ATTRIBUTE q[] = {attr(CKA_EC_PARAMS, nullptr, 0)};
    if (api.TokenGetAttributeValue(current_session, handles[0], q, 1) != CKR_OK || q[0].ulValueLen > 256)
        return QString();
    unsigned char params[256] = {0};
    CK_ATTRIBUTE p[] = {attr(CKA_EC_PARAMS, params, q[0].ulValueLen)};
    if (api.TokenGetAttributeValue(current_session, handles[0], p, 1) != CKR_OK)
        return QString();
    // The lengths are compared before the bytes, so a longer parameter value that merely begins
    // the same way does not match.
    if (p[0].ulValueLen == sizeof kP256Params && memcmp(params, kP256Params, sizeof kP256Params) == 0)
        return QStringLiteral("(ECC256)");
    return QString();
}

// Translates the selected item into the fields that export reads: container name and key spec for
// a usage entry, the serial number for a free-standing certificate. The container name has to be
// cleared first, because export prefers it to the serial number and a left-over name would pick
// the wrong certificate. The selection signals and the export button call this as well as the
// mouse.
void TavrikTools::on_treeView_ShowCertObject_clicked(QModelIndex index)
{
    select_container_name.clear();
    select_key_spec = 0;
    QString tag = tag_of(index);
    if (tag == QLatin1String("delete_ex"))
        select_cert_serial = get_select_serial(index);
    if (tag == QLatin1String("ex")) {
        QString text = index.data().toString();
        // The key spec is derived from the translated label, so both label texts must be the ones
        // used when the tree was filled.
        if (text.contains(tr_key(QStringLiteral("Encryption_certificate"))))
            select_key_spec = 1;
        if (text.contains(tr_key(QStringLiteral("Signing_certificate"))))
            select_key_spec = 2;
        QString parent = index.parent().data().toString();
        // If the suffix does not occur, indexOf() gives -1 and left(-1) returns the whole text.
        select_container_name = parent.left(parent.indexOf(tr_key(QStringLiteral("container_name"))));
    }
    update_cert_buttons();
}

// The selected item of the certificates tree, or none.
QModelIndex TavrikTools::selected_cert_item() const
{
    QItemSelectionModel* sel = ui->treeView_ShowCertObject->selectionModel();
    if (!sel)
        return QModelIndex();
    QModelIndex index = sel->currentIndex();
    // The current index can remain on an item that has been deselected, so being current is not
    // enough.
    return index.isValid() && sel->isSelected(index) ? index : QModelIndex();
}

// Export acts on a certificate: a free-standing one, or a key usage entry
// that holds one. Delete acts on a container, a key usage entry or a
// free-standing certificate. Without such a selection both are off.
void TavrikTools::update_cert_buttons()
{
    QModelIndex index = selected_cert_item();
    QString tag = tag_of(index);
    bool has_cert = tag == QLatin1String("delete_ex");
    if (tag == QLatin1String("ex") && cert_model) {
        QStandardItem* usage = cert_model->itemFromIndex(index.sibling(index.row(), 0));
        for (int r = 0; usage && r < usage->rowCount(); ++r)
            if (usage->child(r, 0) && usage->child(r, 0)->rowCount() > 0)
                has_cert = true;  // a certificate item carries its detail rows
    }
    ui->pushButton_ExportCert->setEnabled(has_cert);
    ui->pushButton_DeleteCert->setEnabled(tag == QLatin1String("delete_ex") || tag == QLatin1String("delete") ||
                                          tag == QLatin1String("ex"));
}

void TavrikTools::on_treeView_ShowCertObject_entered(QModelIndex index)
{
    QString text = index.data().toString();
    QString container = tr_key(QStringLiteral("container_name"));
    // Only container rows get a tooltip; on other rows the empty text removes the previous one.
    // The suffix is checked for being empty because contains() is true for an empty string, which
    // would give each row a tooltip.
    ui->treeView_ShowCertObject->setToolTip(!container.isEmpty() && text.contains(container) ? text : QString());
}

void TavrikTools::on_pushButton_RefreshObject_clicked()
{
    ui->treeView_ShowCertObject->expandAll();
    // Lets the expanded tree be painted before the next line blocks the GUI thread for 300 ms.
    QApplication::processEvents();
    QThread::msleep(300);
    LoadCertInfoDlg();
    ui->treeView_ShowCertObject->collapseAll();
}

// ---- import ----

QStringList TavrikTools::get_container_names()
{
    // Collects the container names that the import dialog receives, without duplicates: first from
    // certificates, then from public keys, which adds containers holding only a key pair. A
    // free-standing certificate fails the three-attribute query and is skipped, as is one that
    // cannot be read.
    QStringList names;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    if (api.TokenFindObject(current_session, search, 2, handles, &found) == 0) {
        std::vector<unsigned char> value(kValueBuf);
        for (CK_ULONG i = 0; i < found && i < 16; ++i) {
            unsigned char name[kNameBuf] = {0};
            CK_ULONG spec = 0;
            CK_ATTRIBUTE q[] = {attr(CKA_VALUE, value.data(), kValueBuf), attr(CKA_CONTAINER_NAME, nullptr, 0),
                                attr(CKA_KEY_SPEC, nullptr, 0)};
            if (api.TokenGetAttributeValue(current_session, handles[i], q, 3) != CKR_OK)
                continue;
            if (q[1].ulValueLen > kNameBuf - 1 || q[2].ulValueLen != sizeof spec)
                continue;
            CK_ATTRIBUTE r[] = {attr(CKA_VALUE, value.data(), kValueBuf),
                                attr(CKA_CONTAINER_NAME, name, q[1].ulValueLen),
                                attr(CKA_KEY_SPEC, &spec, sizeof spec)};
            if (api.TokenGetAttributeValue(current_session, handles[i], r, 3) != CKR_OK)
                continue;
            QString n = decode_name(name, sizeof name);
            if (!names.contains(n))
                names.append(n);
        }
    }
    get_container_names_from_key(names);
    return names;
}

// Appends to the list passed in and leaves its present entries alone. A key that cannot be read
// ends the search, and the names found so far are kept.
void TavrikTools::get_container_names_from_key(QStringList& names)
{
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    if (api.TokenFindObject(current_session, search, 2, handles, &found) != 0)
        return;
    for (CK_ULONG i = 0; i < found && i < 16; ++i) {
        unsigned char name[kNameBuf] = {0};
        CK_ULONG spec = 0;
        CK_ATTRIBUTE q[] = {attr(CKA_CONTAINER_NAME, nullptr, 0), attr(CKA_KEY_SPEC, nullptr, 0)};
        if (api.TokenGetAttributeValue(current_session, handles[i], q, 2) != CKR_OK || q[0].ulValueLen > kNameBuf - 1 ||
            q[1].ulValueLen != sizeof spec)
            return;
        CK_ATTRIBUTE r[] = {attr(CKA_CONTAINER_NAME, name, q[0].ulValueLen), attr(CKA_KEY_SPEC, &spec, sizeof spec)};
        if (api.TokenGetAttributeValue(current_session, handles[i], r, 2) != CKR_OK)
            return;
        QString n = decode_name(name, sizeof name);
        if (!names.contains(n))
            names.append(n);
    }
}

// Answers from the tree, not from the token, so the result is as current as the last
// LoadCertInfoDlg(). With needCertificate at 0, a usage entry with the right label is enough.
// Otherwise it must have exactly three rows, the certificate and the two key rows; a key pair
// alone has two rows and does not count.
bool TavrikTools::my_judge_cert_exist(CK_ULONG& keySpec, QString& containerName, int needCertificate)
{
    if (!cert_model || cert_model->rowCount() == 0)
        return false;
    QString containerText = tr_key(QStringLiteral("container_name"));
    QString label = keySpec == 1   ? tr_key(QStringLiteral("Encryption_certificate"))
                    : keySpec == 2 ? tr_key(QStringLiteral("Signing_certificate"))
                                   : QString();
    for (int r = 0; r < cert_model->rowCount(); ++r) {
        QStandardItem* top = cert_model->item(r, 0);
        if (!top)
            continue;
        QString text = top->text();
        // An empty suffix is treated as not found. indexOf() would return 0 for it, and the name
        // would be cut down to nothing.
        int at = containerText.isEmpty() ? -1 : text.indexOf(containerText);
        if ((at < 0 ? text : text.left(at)) != containerName)
            continue;
        for (int c = 0; c < 2; ++c) {
            QStandardItem* child = top->child(c, 0);
            if (child && child->text() == label && (!needCertificate || child->rowCount() == 3))
                return true;
        }
    }
    return false;
}

bool TavrikTools::ret_cert_isimp_tip()
{
    int answer = message(QMessageBox::Information, this, tr_key(QStringLiteral("information")),
                         tr_key(QStringLiteral("certexist")),
                         {tr_key(QStringLiteral("DlgYes")), tr_key(QStringLiteral("DlgCancel"))});
    // Yes stands first in the button list, so answer 0 means consent. Changing the order of the
    // buttons would change the meaning of the result.
    return answer == 0;
}

// Looks on the token for the public key that belongs to a certificate, by comparing moduli. Both
// reference parameters are overwritten only on a match; in all other cases, including an empty
// modulus, the caller's values stay as they were.
void TavrikTools::find_pub_key(CK_ULONG& keySpec, QString& containerName, const QByteArray& modulus)
{
    if (modulus.isEmpty())
        return;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    if (api.TokenFindObject(current_session, search, 2, handles, &found) != 0)
        return;
    for (CK_ULONG i = 0; i < found && i < 16; ++i) {
        unsigned char name[kNameBuf] = {0};
        unsigned char mod[512] = {0};
        CK_ULONG spec = 0;
        CK_ATTRIBUTE q[] = {attr(CKA_MODULUS, nullptr, 0), attr(CKA_CONTAINER_NAME, nullptr, 0),
                            attr(CKA_KEY_SPEC, nullptr, 0)};
        if (api.TokenGetAttributeValue(current_session, handles[i], q, 3) != CKR_OK)
            return;
        if (q[0].ulValueLen > sizeof mod || q[1].ulValueLen > kNameBuf - 1 || q[2].ulValueLen != sizeof spec)
            return;
        CK_ATTRIBUTE r[] = {attr(CKA_MODULUS, mod, q[0].ulValueLen), attr(CKA_CONTAINER_NAME, name, q[1].ulValueLen),
                            attr(CKA_KEY_SPEC, &spec, sizeof spec)};
        if (api.TokenGetAttributeValue(current_session, handles[i], r, 3) != CKR_OK)
            return;
        // Length and bytes must both agree, so two moduli that differ just by leading zero bytes
        // do not match.
        if (r[0].ulValueLen == static_cast<CK_ULONG>(modulus.size()) &&
            memcmp(mod, modulus.constData(), r[0].ulValueLen) == 0) {
            containerName = decode_name(name, sizeof name);
            keySpec = spec;
            return;
        }
    }
}

// Takes key blobs and certificate records from the dialog and handles the records in turn. A
// record with container and key spec imports the key pair and then its certificate, if any;
// another record is a certificate for which a key already on the token is sought. The first error
// or refusal ends the loop, and records finished before that stay on the token.
void TavrikTools::on_pushButton_ImprotCert_clicked()
{
    QStringList names = get_container_names();
    ImprotCertDlg dlg(names, this);
    QPushButton* buttons[] = {ui->pushButton_RefreshObject, ui->pushButton_Logout, ui->pushButton_ImprotCert,
                              ui->pushButton_ExportCert, ui->pushButton_DeleteCert};
    // The buttons stay off until the end of the method, because events are also processed after
    // the dialog has closed, and a logout or deletion must not start in the middle of an import.
    for (QPushButton* b : buttons)
        b->setEnabled(false);
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        QRect area = screens.first()->availableGeometry();
        dlg.move((area.width() - dlg.width()) / 2, (area.height() - dlg.height()) / 2);
    }
    if (dlg.exec() == QDialog::Accepted) {
        QString title = tr_key(QStringLiteral("MsgInfomation"));
        QApplication::processEvents();
        unsigned char privBlob[kKeyBlobBuffer] = {0};
        unsigned char pubBlob[kKeyBlobBuffer] = {0};
        int keyType = 0;
        QVector<st_import_cert_info> records;
        dlg.GetPrivteInfo(privBlob);
        dlg.GetPublicInfo(pubBlob, keyType);
        dlg.my_get_cert_info(records);

        bool completed = true;
        bool keyAlone = false;
        int stored = 0;
        for (const st_import_cert_info& rec : records) {
            // The text form of a UUID has 38 characters including the braces. The first 31 plus a
            // closing brace make an id of 32 characters. The certificate step below receives the
            // same id as ImportKeyPair().
            QByteArray id = QUuid::createUuid().toString().toLatin1().left(31) + "}";
            CK_ULONG spec = static_cast<CK_ULONG>(rec.keySpec);
            QString container = rec.containerName;
            CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
            bool keyMade = false;
            if (!container.isEmpty() && spec != 0) {
                // The question appears only if the container already has an entry for this usage.
                // Refusing it ends the whole import, not just this record, and no success message
                // follows.
                if (my_judge_cert_exist(spec, container, 0) && !ret_cert_isimp_tip()) {
                    completed = false;
                    break;
                }
                long r;
                if (keyType == kKeyTypeEcc) {
                    // Builds an uncompressed curve point: the marker byte 0x04, then 32 bytes of X
                    // and 32 bytes of Y, 65 bytes in all. The coordinates are taken from offsets
                    // 36 and 100 of the public blob, the private value from offset 36 of its own
                    // blob.
                    unsigned char point[65];
                    point[0] = 0x04;
                    memcpy(point + 1, pubBlob + 36, 32);
                    memcpy(point + 33, pubBlob + 100, 32);
                    std::string name = StringCOV::ToString(container);
                    r = api.ImportECCKeyPair(current_session, 256, point, 65, privBlob + 36, 32, spec, name.c_str(),
                                             &pubHandle, &privHandle);
                } else {
                    r = api.ImportKeyPair(current_session, id.constData(), privBlob, &pubHandle, &privHandle, spec,
                                          container);
                }
                if (r != 0) {
                    message(QMessageBox::Information, this, title, tr_key(QStringLiteral("MsgImportKeyPairError")));
                    completed = false;
                    break;
                }
                // Remembered so that the pair can be removed again if its certificate cannot be
                // stored, and so that the record is not counted twice.
                keyMade = true;
                ++stored;
                if (rec.derLen == 0) {
                    // The file held no certificate of this key: the pair stands alone.
                    keyAlone = true;
                    continue;
                }
            } else {
                // If the token holds a key with the certificate's modulus, container and spec are
                // replaced by those of that key. Without a match they keep the record's values.
                find_pub_key(spec, container, cert_rsa_modulus(rec.der, static_cast<size_t>(rec.derLen)));
                // Here the question is asked only if the usage entry already shows a certificate.
                // A key pair without one is just what this certificate is meant to complete.
                if (!container.isEmpty() && spec != 0 && my_judge_cert_exist(spec, container, 1) &&
                    !ret_cert_isimp_tip()) {
                    completed = false;
                    break;
                }
            }
            bool created = false;
            int r = api.SetContainerCertification(current_session, id.constData(), rec.der,
                                                  static_cast<CK_ULONG>(rec.derLen), rec.notBefore, rec.notAfter, spec,
                                                  container, rec.serialHex, &created);
            if (r != 0) {
                // The key pair of this record goes with its certificate.
                if (keyMade) {
                    // delete_cert() deletes by object handle and is used for keys too. Taking the
                    // count back keeps stored in step with what this import has left on the token.
                    api.delete_cert(current_session, privHandle);
                    api.delete_cert(current_session, pubHandle);
                    --stored;
                }
                message(QMessageBox::Information, this, title, tr_key(QStringLiteral("MsgImportCertError")));
                completed = false;
                break;
            }
            // A record that brought a key pair was counted when the pair was stored. A certificate
            // alone counts only if the call reported it as created, so an import in which nothing
            // was created ends with the "nothing imported" text.
            if (created && !keyMade)
                ++stored;
        }
        // The loop above is left by break and not by return, so that control always arrives here
        // and the private key does not remain in the stack buffer. Any new exit must keep to this.
        wipe_bytes(privBlob, sizeof privBlob);
        wipe_bytes(pubBlob, sizeof pubBlob);
        if (completed) {
            // The tree is rebuilt before the report appears. In choosing the text, a key pair
            // without certificate takes precedence: if one record stored a pair alone and another
            // a full pair with certificate, the message is still the one about the missing match.
            LoadCertInfoDlg();
            // Success only when something reached the token.
            message(QMessageBox::Information, this, title,
                    keyAlone     ? tr_key(QStringLiteral("MsgImportNoCertMatch"))
                    : stored > 0 ? tr_key(QStringLiteral("MsgImportCertSuccessfully"))
                                 : own_text(this, "MsgImportNothing", "Nothing was imported."));
        }
    }
    for (QPushButton* b : {ui->pushButton_RefreshObject, ui->pushButton_Logout, ui->pushButton_ImprotCert})
        b->setEnabled(true);
    // Export and Delete follow the selection, which a rebuilt tree has lost.
    update_cert_buttons();
}

// ---- export, deletion, registration ----

void TavrikTools::on_pushButton_ExportCert_clicked()
{
    // What is exported is the item selected now (a context menu in between
    // may have changed the page's choice).
    on_treeView_ShowCertObject_clicked(selected_cert_item());
    // The call above has just set the button state again from the selection, so the button is
    // tested here even though it was what the user clicked.
    if (!ui->pushButton_ExportCert->isEnabled())
        return;
    QString file =
        QFileDialog::getSaveFileName(this, tr_key(QStringLiteral("DlgCertInfo")), QString(), tr("CER(*.cer)"));
    if (file.isEmpty())
        return;
    // The extension is added only where the name lacks it, whatever its case: "name" becomes
    // "name.cer", while "NAME.CER" stays as it is.
    if (!file.contains(QLatin1String(".cer"), Qt::CaseInsensitive))
        file += QLatin1String(".cer");
    QString title = tr_key(QStringLiteral("MsgInfomation"));
    std::vector<unsigned char> buf(kExportBuf);
    CK_ULONG len = kExportBuf;
    // A container name selects the certificate by container and key spec; without one the serial
    // number decides. len goes in as the buffer size and is afterwards used as the length of the
    // certificate.
    int r = !select_container_name.isEmpty()
                ? api.ExportCert(current_session, select_container_name, select_key_spec, buf.data(), &len)
                : api.ExportCert_cer(current_session, select_cert_serial, buf.data(), &len);
    if (r != 0) {
        message(QMessageBox::Information, this, title, tr_key(QStringLiteral("ExportCertError")));
        return;
    }
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qint64 written = f.write(reinterpret_cast<const char*>(buf.data()), static_cast<qint64>(len));
        f.close();
        // Success needs the full length: if 512 of 900 bytes were written, control falls through
        // to the error message, which thus covers a short write as well as a file that could not
        // be opened.
        if (written == static_cast<qint64>(len)) {
            message(QMessageBox::Information, this, title, tr_key(QStringLiteral("ExportCertSuccessfully")));
            return;
        }
    }
    message(QMessageBox::Information, this, title, tr_key(QStringLiteral("OpenFileerror")));
}

void TavrikTools::on_treeView_ShowCertObject_customContextMenuRequested(QPoint pos)
{
    // All fields left by an earlier choice are cleared first, because the menu actions run later
    // and read nothing but these fields and menu_index. A right click on empty space therefore
    // leaves nothing selected for them.
    menu_container_name.clear();
    select_cert_serial.clear();
    select_container_name.clear();
    select_key_spec = 0;
    const QString containerText = tr_key(QStringLiteral("container_name"));
    const QString enc = tr_key(QStringLiteral("Encryption_certificate"));
    const QString sig = tr_key(QStringLiteral("Signing_certificate"));
    QModelIndex index = ui->treeView_ShowCertObject->indexAt(pos);
    menu_index = index;
    QString tag = tag_of(index);
    auto up_to = [&](const QString& t) { return t.left(t.indexOf(containerText)); };
    QMenu* menu = nullptr;
    if (tag == QLatin1String("delete") || tag == QLatin1String("delete_ex") || tag == QLatin1String("ex")) {
        QString text = index.data().toString();
        if (tag == QLatin1String("delete"))
            menu_container_name = up_to(text);
        if (tag == QLatin1String("ex")) {
            if (text.contains(enc))
                select_key_spec = 1;
            if (text.contains(sig))
                select_key_spec = 2;
            menu_container_name = up_to(index.parent().data().toString());
        }
        // The serial number is needed only where no container name identifies the object. In
        // delete_cert_true() the name takes precedence.
        if (menu_container_name.isEmpty())
            select_cert_serial = get_select_serial(index);
        menu = new QMenu(ui->treeView_ShowCertObject);
        // popup() returns at once while the menu is still open, so the menu has to live on the
        // heap and delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* del = menu->addAction(tr_key(QStringLiteral("delete_cert_true")));
        connect(del, &QAction::triggered, this, &TavrikTools::delete_cert);
    }
    if (config_number(ini_file.get_type(QStringLiteral("%1/pvzr_mac"))) == 1 &&
        (tag == QLatin1String("ex") || tag == QLatin1String("delete_ex"))) {
        if (tag == QLatin1String("ex")) {
            QString text = index.data().toString();
            if (text.contains(enc))
                select_key_spec = 1;
            if (text.contains(sig))
                select_key_spec = 2;
            // Registration reads select_container_name, whereas deletion reads
            // menu_container_name, so the same name is stored in both fields.
            select_container_name = up_to(index.parent().data().toString());
        }
        if (!menu) {
            menu = new QMenu(ui->treeView_ShowCertObject);
            menu->setAttribute(Qt::WA_DeleteOnClose);
        }
        QAction* reg = menu->addAction(tr_key(QStringLiteral("regis_cert")));
        connect(reg, &QAction::triggered, this, &TavrikTools::my_slot_regis_cert);
    }
    if (menu)
        menu->popup(QCursor::pos());
}

// Supplies the kind and the name shown in the delete question and in the report afterwards. The
// kind is also the lookup key of delete_text(). For an item that cannot be deleted it returns
// false and leaves both parameters untouched.
bool TavrikTools::describe_cert_item(const QModelIndex& index, QString& kind, QString& name)
{
    const QString containerText = tr_key(QStringLiteral("container_name"));
    // With an empty suffix the text is used whole; cutting at the position indexOf() gives for it,
    // 0, would leave no name.
    auto up_to = [&](const QString& t) { return containerText.isEmpty() ? t : t.left(t.indexOf(containerText)); };
    QString tag = tag_of(index);
    QString text = index.data().toString();
    if (tag == QLatin1String("delete")) {
        kind = QStringLiteral("container");
        name = up_to(text);
    } else if (tag == QLatin1String("ex")) {
        kind = QStringLiteral("keypair");
        name = up_to(index.parent().data().toString()) + QStringLiteral(" / ") + text;
    } else if (tag == QLatin1String("delete_ex")) {
        kind = QStringLiteral("cert");
        // A certificate without a subject text is named by its serial number, so that the question
        // does not go out with a blank.
        name = text.isEmpty() ? get_select_serial(index) : text;
    } else {
        return false;
    }
    return true;
}

// Asks before a delete, naming what goes; No is the default and Escape's
// answer, so that only a deliberate Yes deletes.
bool TavrikTools::confirm_delete(const QModelIndex& index)
{
    // Cleared before anything else, so that after a refusal no earlier kind or name is left for a
    // later report.
    delete_kind.clear();
    delete_name.clear();
    QString kind, name;
    if (!describe_cert_item(index, kind, name))
        return false;
    QString question = tr_key(QLatin1String(delete_text(kind, true)));
    if (question.isEmpty())
        question = tr_key(QStringLiteral("cert_delete_info"));
    question.replace(QLatin1String("%1"), name);
    // The two final arguments are the position of No in the button list; answer 0 is Yes. The
    // order of the texts and these numbers must be changed together.
    int answer = message(QMessageBox::Question, this, tr_key(QStringLiteral("information")), question,
                         {tr_key(QStringLiteral("DlgYes")), tr_key(QStringLiteral("DlgNo"))}, 1, 1);
    if (answer != 0)
        return false;
    delete_kind = kind;
    delete_name = name;
    return true;
}

void TavrikTools::delete_cert()
{
    // The question concerns the item under the context menu as stored in menu_index, which need
    // not be the selected one.
    if (!confirm_delete(menu_index))
        return;
    if (auto* action = qobject_cast<QAction*>(sender()))
        if (auto* menu = qobject_cast<QMenu*>(action->parent()))
            menu->hide();
    // Lets the menu vanish from the screen before the token is accessed.
    QApplication::processEvents();
    delete_cert_true();
}

// Fills the same fields as the context menu does, but from the selected item, and then runs the
// same deletion. Nothing is deleted before confirm_delete() has returned true.
void TavrikTools::on_pushButton_DeleteCert_clicked()
{
    menu_container_name.clear();
    select_cert_serial.clear();
    const QString containerText = tr_key(QStringLiteral("container_name"));
    // What is deleted follows the item selected now, never an earlier click.
    QModelIndex index = selected_cert_item();
    QString tag = tag_of(index);
    if (tag != QLatin1String("delete") && tag != QLatin1String("ex") && tag != QLatin1String("delete_ex"))
        return;
    if (!confirm_delete(index))
        return;
    QString text = index.data().toString();
    // For delete_cert_true() a container name with key spec 0 means the entire container. A 1 or 2
    // left from an earlier selection would reduce that to a single key pair, so the value is reset
    // before the tag is evaluated.
    select_key_spec = 0;
    if (tag == QLatin1String("delete")) {
        menu_container_name = text.left(text.indexOf(containerText));
    } else if (tag == QLatin1String("ex")) {
        if (text.contains(tr_key(QStringLiteral("Encryption_certificate"))))
            select_key_spec = 1;
        if (text.contains(tr_key(QStringLiteral("Signing_certificate"))))
            select_key_spec = 2;
        QString parent = index.parent().data().toString();
        menu_container_name = parent.left(parent.indexOf(containerText));
    } else {
        select_cert_serial = get_select_serial(index);
    }
    delete_cert_true();
}

// Deletes the public and then the private key objects whose container name matches and whose spec
// equals select_key_spec, which the caller must have set. Finding no such key counts as success.
// False means that a key could not be read or deleted, and objects deleted before that are gone.
bool TavrikTools::delete_key_pair(const char* containerName)
{
    QString title = tr_key(QStringLiteral("information"));
    QString failure = tr_key(QStringLiteral("delete_failure"));
    size_t wantLen = strnlen(containerName, kNameBuf);
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        CK_ATTRIBUTE search[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &kTrue, 1)};
        CK_OBJECT_HANDLE handles[16] = {0};
        CK_ULONG found = 0;
        if (api.TokenFindObject(current_session, search, 2, handles, &found) != 0)
            continue;
        for (CK_ULONG i = 0; i < found && i < 16; ++i) {
            unsigned char name[128] = {0};
            CK_ULONG spec = 0;
            CK_ATTRIBUTE q[] = {attr(CKA_CONTAINER_NAME, nullptr, 0), attr(CKA_KEY_SPEC, nullptr, 0)};
            if (api.TokenGetAttributeValue(current_session, handles[i], q, 2) != CKR_OK ||
                q[0].ulValueLen > sizeof name - 1 || q[1].ulValueLen != sizeof spec)
                return false;
            CK_ATTRIBUTE r[] = {attr(CKA_CONTAINER_NAME, name, q[0].ulValueLen),
                                attr(CKA_KEY_SPEC, &spec, sizeof spec)};
            if (api.TokenGetAttributeValue(current_session, handles[i], r, 2) != CKR_OK)
                return false;
            size_t len = strnlen(reinterpret_cast<char*>(name), r[0].ulValueLen);
            // Comparing the lengths first keeps "box" from matching "box2". The spec must agree as
            // well, so the other key pair of the same container survives.
            if (len == wantLen && memcmp(name, containerName, len) == 0 && spec == select_key_spec) {
                if (api.delete_cert(current_session, handles[i]) != CKR_OK) {
                    message(QMessageBox::Information, this, title, failure);
                    return false;
                }
            }
        }
    }
    return true;
}

// Carries out a confirmed deletion according to the fields set beforehand. A container name with
// spec 0 removes the container, a name with spec 1 or 2 removes that key pair and its certificate,
// and without a name the certificate with select_cert_serial goes. Callers must ask through
// confirm_delete() first, which also provides the text of the report.
void TavrikTools::delete_cert_true()
{
    QString title = tr_key(QStringLiteral("information"));
    QString failure = tr_key(QStringLiteral("delete_failure"));
    char name[kNameBuf] = {0};
    std::string bytes = StringCOV::ToString(menu_container_name);
    // At most 119 bytes are accepted, so the zeroed 120-byte buffer keeps its terminating NUL. The
    // limit applies to the converted bytes, not to the characters of the name.
    if (bytes.size() > kNameBuf - 1) {
        message(QMessageBox::Information, this, title, failure);
        return;
    }
    memcpy(name, bytes.data(), bytes.size());

    // Common ending of the paths that reach a result: the tree is rebuilt first, then the report
    // is shown, and then kind and name are cleared. The rebuilt tree has no selection, hence the
    // two disabled buttons. With removed at false the tree is refreshed without a report.
    auto finish = [this, title](bool removed) {
        LoadCertInfoDlg();
        ui->treeView_ShowCertObject->setToolTip(QString());
        ui->pushButton_DeleteCert->setEnabled(false);
        ui->pushButton_ExportCert->setEnabled(false);
        // The page says what went.
        QString done = delete_kind.isEmpty() ? QString() : tr_key(QLatin1String(delete_text(delete_kind, false)));
        if (removed && !done.isEmpty())
            message(QMessageBox::Information, this, title, done.replace(QLatin1String("%1"), delete_name));
        delete_kind.clear();
        delete_name.clear();
    };

    if (!menu_container_name.isEmpty() && select_key_spec == 0) {
        if (api.deleteContainer(current_session, name) != CKR_OK) {
            message(QMessageBox::Information, this, title, failure);
            return;
        }
        finish(true);
        return;
    }
    // The certificate search is narrowed by key spec; for a free-standing certificate the value
    // asked for is 0.
    CK_ULONG certSpec = (select_key_spec == 1 || select_key_spec == 2) ? select_key_spec : 0;
    // The keys go before the certificate. If they cannot be deleted, the method stops here and the
    // certificate is left in place.
    if (!menu_container_name.isEmpty() && !delete_key_pair(name)) {
        message(QMessageBox::Information, this, title, failure);
        return;
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {attr(CKA_TOKEN, &kTrue, 1), attr(CKA_CLASS, &cls, sizeof cls),
                             attr(CKA_KEY_SPEC, &certSpec, sizeof certSpec)};
    CK_OBJECT_HANDLE handles[16] = {0};
    CK_ULONG found = 0;
    if (api.TokenFindObject(current_session, search, 3, handles, &found) != 0) {
        message(QMessageBox::Information, this, title, failure);
        return;
    }
    // The array starts out zeroed and 0 is not a valid object handle, so a zero in the first place
    // means that the search found nothing.
    if (handles[0] == 0) {
        // A key usage entry without certificate: its key pair has gone.
        if (!menu_container_name.isEmpty()) {
            finish(true);
            return;
        }
        message(QMessageBox::Information, this, title, tr_key(QStringLiteral("no_find")));
        finish(false);
        return;
    }
    bool removed = !menu_container_name.isEmpty();  // the key pair went already
    for (CK_ULONG i = 0; i < found && i < 16; ++i) {
        if (!menu_container_name.isEmpty()) {
            unsigned char n[128] = {0};
            CK_ULONG spec = 0;
            CK_ATTRIBUTE q[] = {attr(CKA_CONTAINER_NAME, nullptr, 0), attr(CKA_KEY_SPEC, nullptr, 0)};
            if (api.TokenGetAttributeValue(current_session, handles[i], q, 2) != CKR_OK ||
                q[0].ulValueLen > sizeof n - 1 || q[1].ulValueLen != sizeof spec)
                return;
            CK_ATTRIBUTE r[] = {attr(CKA_CONTAINER_NAME, n, q[0].ulValueLen), attr(CKA_KEY_SPEC, &spec, sizeof spec)};
            if (api.TokenGetAttributeValue(current_session, handles[i], r, 2) != CKR_OK)
                return;
            // The deletion is part of the condition and runs only after name and spec have
            // matched, so the order of the operands must stay. The error branch is entered only
            // when a matching certificate could not be deleted.
            if (decode_name(n, r[0].ulValueLen) == menu_container_name && spec == select_key_spec &&
                api.delete_cert(current_session, handles[i]) != CKR_OK) {
                message(QMessageBox::Information, this, title, failure);
                return;
            }
        } else {
            CK_ATTRIBUTE q[] = {attr(CKA_SERIAL_NUMBER, nullptr, 0)};
            // A certificate whose serial number cannot be queried is passed over, and the search
            // goes on with the next.
            if (api.TokenGetAttributeValue(current_session, handles[i], q, 1) != CKR_OK)
                continue;
            unsigned char serial[128] = {0};
            if (q[0].ulValueLen > sizeof serial) {
                message(QMessageBox::Information, this, title, failure);
                return;
            }
            CK_ATTRIBUTE r[] = {attr(CKA_SERIAL_NUMBER, serial, q[0].ulValueLen)};
            if (api.TokenGetAttributeValue(current_session, handles[i], r, 1) != CKR_OK) {
                message(QMessageBox::Information, this, title, failure);
                return;
            }
            // The token gives the serial number as bytes, the tree as text, so the bytes are
            // turned into hex and compared without regard to case: the bytes 0A 1F match both
            // "0A1F" and "0a1f".
            if (hex_text(serial, r[0].ulValueLen).compare(select_cert_serial, Qt::CaseInsensitive) == 0) {
                if (api.delete_cert(current_session, handles[i]) != CKR_OK) {
                    message(QMessageBox::Information, this, title, failure);
                    return;
                }
                removed = true;
            }
        }
    }
    // This can only happen for a free-standing certificate, since removed starts as true when a
    // container name is set.
    if (!removed)
        message(QMessageBox::Information, this, title, tr_key(QStringLiteral("no_find")));
    finish(removed);
}

// Reads the certificate from the token by the same choice as export does, container name before
// serial number, and hands it to the certificate store. The fields it reads are those the context
// menu has just set.
void TavrikTools::my_slot_regis_cert()
{
    std::vector<unsigned char> buf(kExportBuf);
    CK_ULONG len = kExportBuf;
    int r = !select_container_name.isEmpty()
                ? api.ExportCert(current_session, select_container_name, select_key_spec, buf.data(), &len)
                : api.ExportCert_cer(current_session, select_cert_serial, buf.data(), &len);
    if (r != 0) {
        message(QMessageBox::Information, this, tr_key(QStringLiteral("MsgInfomation")),
                tr_key(QStringLiteral("ExportCertError")));
        return;
    }
    // Only the len bytes of the certificate are copied, not the whole buffer.
    AddCertToKeyChain_new(QByteArray(reinterpret_cast<const char*>(buf.data()), static_cast<int>(len)));
}

// Reports the outcome to the user and returns true only for a certificate newly added. One that is
// already in the store gets its own message but still returns false.
bool TavrikTools::AddCertToKeyChain_new(const QByteArray& der)
{
    int status = keychain::add_certificate(der);
    QString title = tr_key(QStringLiteral("information"));
    QString text;
    if (status == keychain::kOk) {
        text = tr_key(QStringLiteral("regis_succ"));
    } else if (status == keychain::kDuplicate) {
        text = tr_key(QStringLiteral("regis_exist"));
        // If the language file has no text for this case, the store's own status text is shown, so
        // that the message is not empty.
        if (text.isEmpty())
            text = keychain::status_text(status);
        qDebug() << "certificate store:" << status << text;
    } else {
        text = tr_key(QStringLiteral("regis_error"));
    }
    message(QMessageBox::Information, this, title, text);
    return status == keychain::kOk;
}
