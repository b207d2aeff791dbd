// Start-up against the virtual token: the window lists the token.
#include <QTest>
#include <QTreeWidget>

#include "pkcs11_binding.h"
#include "tavriktools.h"
#include "tt_testutil.h"
#include "ui_tavriktools.h"

class Startup : public QObject {
    Q_OBJECT
    QString so_pin, user_pin;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tt::prepare_card("Startup Token", "SN-START-0000001", &so_pin, &user_pin));
    }

    void module_is_bound()
    {
        QVERIFY(binding::loaded());
        QCOMPARE(binding::resolved_count(), 27);
    }

    void window_lists_the_token()
    {
        tt::BaseDir base;
        tt::Answerer answers;
        TavrikTools w;
        w.show();
        QTreeWidget* tree = w.ui->treeWidget;
        QCOMPARE(tree->topLevelItemCount(), 2);
        QCOMPARE(tree->topLevelItem(0)->text(0).trimmed(), QStringLiteral("Startup Token"));
        QVERIFY(w.current_session != 0);
        tt::screenshot(&w, "main_window");
        QVERIFY(answers.seen.isEmpty());
    }
};

QTEST_MAIN(Startup)
#include "tst_startup.moc"
