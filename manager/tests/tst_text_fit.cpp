// Every text of the window and of the import dialog fits where it stands,
// in every language file: labels, buttons, radio buttons, group boxes and
// combo boxes of the forms, the items of the token tree, the rows and
// headers of the information table and the fixed texts of the certificates
// tree, measured with the widgets' own font metrics and style. Each page in
// each language is saved under build/screenshots/ for review.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QTreeView>
#include <QTreeWidget>

#include "improtcertdlg.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_improtcertdlg.h"
#include "ui_tavriktools.h"

namespace {

// number is the value written to the "language" setting; code only names the test rows and the
// screenshots.
struct Language {
    const char* number;
    const char* code;
};
const Language kLanguages[] = {{"1", "cn"}, {"2", "en"}, {"3", "pb"}, {"4", "xb"}, {"5", "rm"}};

// Texts of the import dialog's message line.
const char* const kDialogMessages[] = {"error_container_name", "name_max_len", "cert_path_error", "cert_format_error",
                                       "cert_format_error1"};

// Names the widget by its named ancestors, outermost first, for the report. Unnamed objects and
// Qt's inner ones ("qt_...") are left out: a label c in an unnamed box in window A gives "A/c".
QString where(const QWidget* w)
{
    QStringList path;
    for (const QObject* o = w; o; o = o->parent())
        if (!o->objectName().isEmpty() && !o->objectName().startsWith("qt_"))
            path.prepend(o->objectName());
    return path.join('/');
}

// What does not fit, one line each.
class Misfits {
public:
    // Misfits are collected instead of failing at the first, so one run reports them all.
    void add(const QString& what, const QString& text, int need, int have)
    {
        lines << QString("%1 \"%2\": needs %3 px, has %4").arg(what, text).arg(need).arg(have);
    }
    void check(const QString& what, const QString& text, int need, int have)
    {
        // An exact fit passes: 80 px in 80 is fine, 81 is recorded.
        if (need > have)
            add(what, text, need, have);
    }
    QStringList lines;
};

// A label's plain text within its contents; rich text (links) is left to
// its own layout.
void check_label(QLabel* l, Misfits& m)
{
    const QString text = l->text();
    if (text.isEmpty() || Qt::mightBeRichText(text))
        return;
    // contentsRect() leaves out the frame but not the label's margin, which is taken off here on
    // each side: 100 px with a margin of 4 leaves 92.
    const QRect box = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    const QFontMetrics fm = l->fontMetrics();
    if (l->wordWrap()) {
        // The box is 10000 px tall so that only the width limits the wrapping. Just the height of
        // the result is used, so a vertical alignment that moves it changes nothing.
        QRect r = fm.boundingRect(QRect(0, 0, box.width(), 10000), int(l->alignment()) | Qt::TextWordWrap, text);
        m.check(where(l) + " (height)", text, r.height(), box.height());
        return;
    }
    m.check(where(l), text, fm.horizontalAdvance(text), box.width());
    // The glyphs' own height (a line's leading may overlap the frame).
    m.check(where(l) + " (height)", text, fm.tightBoundingRect(text).height(), box.height());
}

// Finds widgets at any depth, also on pages that are not current. Their sizes mean something only
// after each page has been laid out, so show every page once before calling this.
void check_widgets(QWidget* root, Misfits& m)
{
    for (QLabel* l : root->findChildren<QLabel*>())
        check_label(l, m);
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        // A button without text, such as one with only an icon, has nothing to cut.
        if (b->text().isEmpty())
            continue;
        // The style's size for the text, frame and margins.
        m.check(where(b), b->text(), b->sizeHint().width(), b->width());
    }
    for (QGroupBox* g : root->findChildren<QGroupBox*>()) {
        if (g->title().isEmpty())
            continue;
        // Filled by hand, because the group box's own initStyleOption() is protected. It describes
        // a box with a title and a frame but no check box.
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        opt.lineWidth = 1;
        QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        // right() is the last pixel inside the rectangle, hence the one added: a title at x 8 and
        // 60 px wide has right() 67 and needs 68.
        m.check(where(g), g->title(), label.right() + 1, g->width());
    }
    for (QComboBox* c : root->findChildren<QComboBox*>()) {
        // Every item is measured, not just the current one, since the user can choose the longest.
        for (int i = 0; i < c->count(); ++i) {
            // The box as it shows this item: text, frame and arrow.
            QStyleOptionComboBox opt;
            opt.initFrom(c);
            opt.currentText = c->itemText(i);
            QSize text(c->fontMetrics().horizontalAdvance(c->itemText(i)), c->fontMetrics().height());
            // The style adds the room for frame and arrow to the bare text size.
            QSize need = c->style()->sizeFromContents(QStyle::CT_ComboBox, &opt, text, c);
            m.check(where(c) + QString(" item %1").arg(i), c->itemText(i), need.width(), c->width());
        }
    }
}

// Items of a tree as drawn: indentation, icon and text within the viewport.
void check_tree(QTreeView* view, const QModelIndex& parent, int column, int width, Misfits& m)
{
    QAbstractItemModel* model = view->model();
    // Walks the model and not the screen, so rows scrolled out of view are measured too. A row
    // under a collapsed parent has no visual rectangle, its x is 0 and its indentation is not
    // counted, so expand the tree first.
    for (int r = 0; r < model->rowCount(parent); ++r) {
        QModelIndex index = model->index(r, column, parent);
        QStyleOptionViewItem opt;
        opt.initFrom(view);
        opt.font = view->font();
        opt.fontMetrics = view->fontMetrics();
        // A view whose icon size was never set returns an invalid one; 16 by 16 is used then.
        opt.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
        opt.features = QStyleOptionViewItem::HasDisplay;
        // The delegate adds the icon's width only when this flag is set.
        if (!index.data(Qt::DecorationRole).isNull())
            opt.features |= QStyleOptionViewItem::HasDecoration;
        // Blanks at the end (a token label's padding) show nothing to cut.
        const QString text = index.data().toString();
        // "Fit Token" padded to 32 characters has 9 of its own and 23 blanks.
        int blanks = 0;
        while (blanks < text.size() && text.at(text.size() - 1 - blanks).isSpace())
            ++blanks;
        // Right edge of the visible text, counted from the left of the viewport. With x 40, a size
        // hint of 200 and 23 blanks of 4 px, the need is 40 + 200 - 92 = 148.
        const int need = view->visualRect(index).x() + view->itemDelegate()->sizeHint(opt, index).width() -
                         view->fontMetrics().horizontalAdvance(QString(blanks, QLatin1Char(' ')));
        m.check(where(view) + QString(" item"), text, need, width);
        // Child rows hang under column 0, whichever column is measured. The width stays the same
        // at each depth, because x already contains the indentation.
        check_tree(view, model->index(r, 0, parent), column, width, m);
    }
}

void check_header(QHeaderView* h, const QString& what, Misfits& m)
{
    for (int i = 0; i < h->count(); ++i) {
        QString text = h->model()->headerData(i, h->orientation()).toString();
        // A hidden section cuts nothing that the user could see.
        if (text.isEmpty() || h->isSectionHidden(i))
            continue;
        QStyleOptionHeader opt;
        opt.initFrom(h);
        opt.text = text;
        opt.section = i;
        // The empty size makes the style work out the need from the option's text.
        QSize need = h->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), h);
        int have = h->sectionSize(i);
        // A stretched last section reaches the edge of the viewport: one that starts at 150 in a
        // viewport of 400 has 250 px.
        if (h->orientation() == Qt::Horizontal && h->stretchLastSection() && i == h->count() - 1)
            have = std::max(have, h->viewport()->width() - h->sectionPosition(i));
        m.check(what + QString(" header %1").arg(i), text, need.width(), have);
    }
}

void check_table(QTableWidget* t, Misfits& m)
{
    for (int r = 0; r < t->rowCount(); ++r)
        for (int c = 0; c < t->columnCount(); ++c) {
            // A cell that was never filled has no item.
            QTableWidgetItem* it = t->item(r, c);
            if (!it || it->text().isEmpty())
                continue;
            QStyleOptionViewItem opt;
            opt.initFrom(t);
            opt.font = t->font();
            opt.fontMetrics = t->fontMetrics();
            opt.features = QStyleOptionViewItem::HasDisplay;
            QSize need = t->itemDelegate()->sizeHint(opt, t->model()->index(r, c));
            int have = t->columnWidth(c);
            // The last column may use the room up to the edge of the viewport: 100 px wide at 150
            // in a viewport of 300 counts as 150.
            if (c == t->columnCount() - 1)
                have = std::max(have, t->viewport()->width() - t->columnViewportPosition(c));
            // Rows are reported from 1 and columns from 0.
            m.check(QString("%1 row %2 column %3").arg(where(t)).arg(r + 1).arg(c), it->text(), need.width(), have);
            m.check(QString("%1 row %2 (height)").arg(where(t)).arg(r + 1), it->text(), need.height(), t->rowHeight(r));
        }
    check_header(t->horizontalHeader(), where(t), m);
}

}  // namespace

class TextFit : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;

    // The certificates tree with the page's own fixed texts at the depths
    // where the page puts them: container, key usage, certificate and keys,
    // detail rows.
    void fill_cert_tree(TavrikTools& w)
    {
        // The page's own column widths (its listing finds nothing without a logon).
        w.LoadCertInfoDlg();
        // Read before setModel(), since a new model resets the header's sections; both widths are
        // put back afterwards.
        const int first = w.ui->treeView_ShowCertObject->columnWidth(0);
        const int second = w.ui->treeView_ShowCertObject->columnWidth(1);
        // The view becomes the parent because setModel() does not take ownership; the model then
        // goes when the view does.
        auto* model = new QStandardItemModel(0, 2, w.ui->treeView_ShowCertObject);
        model->setHorizontalHeaderLabels({w.tr_key("Object2"), w.tr_key("ObjectInfo")});
        const QIcon icon(QStringLiteral(":/images/image/cert.bmp"));
        auto* container = new QStandardItem(icon, QStringLiteral("Container-01") + w.tr_key("container_name"));
        model->appendRow(container);
        // Both usages are built, as their translations differ in length and either may be the one
        // that is cut.
        for (const char* usage : {"Encryption_certificate", "Signing_certificate"}) {
            auto* u = new QStandardItem(icon, w.tr_key(usage));
            container->appendRow(u);
            auto* cert = new QStandardItem(icon, QStringLiteral("Certificate"));
            u->appendRow(cert);
            u->appendRow(new QStandardItem(icon, w.tr_key("public_key") + "(RSA2048)"));
            u->appendRow(new QStandardItem(icon, w.tr_key("private_key") + "(ECC256)"));
            // These names stand at the fourth level, below container, usage and certificate, so
            // they have the deepest indentation and the least room. The date goes into column 1.
            for (const char* row : {"CertVersion", "CertSerialNumber", "CertIssuedTo", "CertIssuedBy", "CertPublicKey",
                                    "CertValidFrom", "CertValidTo"})
                cert->appendRow(
                    {new QStandardItem(w.tr_key(row)), new QStandardItem(QStringLiteral("2026-12-19 07:19:09"))});
        }
        model->appendRow(new QStandardItem(icon, w.tr_key("cert_unreadable")));
        w.ui->treeView_ShowCertObject->setModel(model);
        w.ui->treeView_ShowCertObject->setColumnWidth(0, first);
        w.ui->treeView_ShowCertObject->setColumnWidth(1, second);
        // Needed for the measuring: without it the inner rows would have no visual rectangle and
        // would be measured without their indentation.
        w.ui->treeView_ShowCertObject->expandAll();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before a window exists, so that the widgets are laid out and measured with this
        // style from the start. The application takes ownership of it.
        QApplication::setStyle(new MacScrollBarStyle());
        QVERIFY(tt::prepare_card("Fit Token", "SN-FIT-000000001", &so_pin, &user_pin));
    }

    void every_text_fits_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("edition");
        // Five languages with two editions each give ten rows, named by language code and edition.
        for (const Language& l : kLanguages)
            for (const char* edition : {"QJT1507148302", "QJT140660101"})
                QTest::newRow(qPrintable(QString("%1 %2").arg(l.code, edition))) << l.number << l.code << edition;
    }
    void every_text_fits()
    {
        QFETCH(QString, number);
        QFETCH(QString, code);
        QFETCH(QString, edition);
        // The edition is a global that outlives the test row, so the old value is kept and put
        // back at the end.
        const QString saved = g_currentToolType;
        g_currentToolType = edition;
        const bool second = edition == QLatin1String(kSecondEditionCode);
        // Declared outside the block, so the report can be made after the window is gone.
        Misfits m;
        {
            tt::BaseDir base;
            // The pictures have to be in the configuration's folder before the window is built, as
            // the settings below name two of them.
            QDir().mkpath(base.path() + "/images");
            for (const char* image : {"logo.png", "banner.png", "appicon.png"})
                QFile::copy(QStringLiteral(TT_BUILD_DIR "/images/") + image, base.path() + "/images/" + image);
            base.set("language", number);
            base.set("perm_use", "1");
            base.set("complexity", "1");
            base.set("windowsicon", "/images/banner.png");
            base.set("label_About_image_logo", "/images/logo.png");
            tt::Answerer answers;
            TavrikTools w;
            w.show();
            QTreeWidget* tree = w.ui->treeWidget;
            // At least a token and the about entry; the first one is used below without a null
            // check.
            QVERIFY(tree->topLevelItemCount() >= 2);
            // The rule labels with two-digit minimums.
            st_config_expression rule;
            rule.MaxLen = 32;
            // Two digits take more room than one, so a label that fits with 12 also fits with a
            // minimum such as 2.
            rule.Lowercase = rule.Uppercase = rule.Numeral = rule.SpecialChar = 12;
            w.parsing_expression_true(rule, QString());
            // Filled here because the loop below turns the pages by index, not by clicks in the
            // tree.
            w.ui->label_TokenName->setText(tree->topLevelItem(0)->text(0).trimmed());
            w.ui->label_Logon_image->setPixmap(QPixmap(QStringLiteral(":/images/image/logon.ico")));
            w.AboutShow();
            fill_cert_tree(w);
            const QString tag = QString("%1_%2").arg(code, second ? "second" : "main");
            // In the order of the stacked widget's pages; a new page needs its name at the same
            // place. value() gives an empty string past the end, so a page without a name is still
            // saved.
            const QStringList pages = {"information",    "change_user_pin", "token_label",      "logon",
                                       "remote_unblock", "change_so_pin",   "unblock_user_pin", "about",
                                       "certificates"};
            // Making each page current and running the events lays it out, which check_widgets()
            // depends on. File names count from 1, so the about page at index 7 is saved as
            // "text_fit_en_main_8_about" for English.
            for (int i = 0; i < w.ui->stackedWidget->count(); ++i) {
                w.ui->stackedWidget->setCurrentIndex(i);
                QApplication::processEvents();
                tt::screenshot(&w, QString("text_fit_%1_%2_%3").arg(tag).arg(i + 1).arg(pages.value(i)));
            }
            w.ui->stackedWidget->setCurrentIndex(0);
            QApplication::processEvents();

            check_widgets(&w, m);
            // The tree's header is shown by the window; its items within the viewport.
            check_tree(tree, QModelIndex(), 0, tree->viewport()->width(), m);
            check_header(tree->header(), where(tree), m);
            check_table(w.ui->ShowTokenDevInfo, m);
            // Measured against column 0 alone, because the second column starts there and would
            // cut the text; the token tree above has its whole viewport.
            check_tree(w.ui->treeView_ShowCertObject, QModelIndex(), 0, w.ui->treeView_ShowCertObject->columnWidth(0),
                       m);
            check_header(w.ui->treeView_ShowCertObject->header(), where(w.ui->treeView_ShowCertObject), m);

            // The about page's logo within its place, whole.
            QLabel* logo = w.ui->label_About_image_logo;
            QPixmap shown = logo->pixmap(Qt::ReturnByValue);
            QVERIFY(!shown.isNull());
            // With scaled contents the label would stretch the picture, and the pixmap's size
            // would not tell what is drawn.
            QVERIFY(!logo->hasScaledContents());
            QCOMPARE(shown.width(), shown.height());  // the square picture stays square
            QVERIFY2(shown.width() <= logo->contentsRect().width() && shown.height() <= logo->contentsRect().height(),
                     qPrintable(QString("logo %1x%2 in %3x%4")
                                    .arg(shown.width())
                                    .arg(shown.height())
                                    .arg(logo->contentsRect().width())
                                    .arg(logo->contentsRect().height())));

            // The import dialog, with each of its messages.
            ImprotCertDlg dlg({QStringLiteral("Container-01")}, &w);
            // The dialog is a child of the window but lives on the stack. It is declared later and
            // so destroyed first, which takes it out of the window's children before the window
            // deletes them.
            dlg.show();
            QApplication::processEvents();
            tt::screenshot(&dlg, QString("text_fit_%1_import_dialog").arg(tag));
            check_widgets(&dlg, m);
            QLabel* msg = dlg.findChild<QLabel*>("label_msg");
            QVERIFY(msg);
            for (const char* key : kDialogMessages) {
                // No events run between the messages, so each is measured against the label's size
                // in the dialog as shown, before a layout could react to the new text.
                msg->setText(w.tr_key(key));
                check_label(msg, m);
            }
            dlg.hide();
        }
        // Put back before the final check, which leaves the function when it fails.
        g_currentToolType = saved;
        // Each misfit gets its own line in the log; the failure itself gives only their number.
        for (const QString& line : m.lines)
            qWarning().noquote() << "does not fit:" << line;
        QVERIFY2(m.lines.isEmpty(), qPrintable(QString("%1 texts do not fit").arg(m.lines.size())));
    }
};

QTEST_MAIN(TextFit)
#include "tst_text_fit.moc"
