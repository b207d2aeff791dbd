// Bytes to hex text and back.
#include <QTest>

#include <cstring>

#include "hex_string.h"

class HexText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void to_text_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("three") << QByteArray::fromHex("009fab") << QByteArray("009fab");
        QTest::newRow("all nibbles") << QByteArray::fromHex("0123456789abcdef") << QByteArray("0123456789abcdef");
        QTest::newRow("ff") << QByteArray("\xff", 1) << QByteArray("ff");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void to_text()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, text);
        QByteArray out(2 * bytes.size() + 1, '#');
        QVERIFY(CHexString::FillStringWithHexBuff(reinterpret_cast<const unsigned char*>(bytes.constData()), out.data(),
                                                  bytes.size()));
        QCOMPARE(out.left(2 * bytes.size()), text);
        QCOMPARE(out.at(2 * bytes.size()), '#');  // no terminator written
        // Same as Qt's own hex encoding.
        QCOMPARE(out.left(2 * bytes.size()), bytes.toHex());
    }

    void to_bytes_data()
    {
        QTest::addColumn<QByteArray>("text");  // NUL-terminated as given
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("written");  // bytes changed from the 0xEE fill
        QTest::newRow("mixed case") << QByteArray("9fAB") << 2 << 0 << QByteArray::fromHex("9fab");
        QTest::newRow("bad low digit") << QByteArray("9g") << 1 << 1 << QByteArray();
        QTest::newRow("bad second pair") << QByteArray("12x4") << 2 << 1 << QByteArray::fromHex("12");
        QTest::newRow("count past the end") << QByteArray("abcd") << 4 << 1 << QByteArray::fromHex("abcd");
        QTest::newRow("odd length") << QByteArray("abc") << 1 << 0 << QByteArray::fromHex("ab");
        QTest::newRow("zero count") << QByteArray("zz") << 0 << 0 << QByteArray();
        QTest::newRow("negative count") << QByteArray("zz") << -3 << 0 << QByteArray();
        QTest::newRow("upper F") << QByteArray("FF00") << 2 << 0 << QByteArray::fromHex("ff00");
        QTest::newRow("space") << QByteArray(" 1") << 1 << 1 << QByteArray();
    }
    void to_bytes()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, count);
        QFETCH(int, result);
        QFETCH(QByteArray, written);
        unsigned char out[16];
        memset(out, 0xEE, sizeof out);
        QCOMPARE(CHexString::FillHexBuffWithString(text.constData(), out, count), result);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), written.size()), written);
        QCOMPARE(out[written.size()], static_cast<unsigned char>(0xEE));
    }
};

QTEST_APPLESS_MAIN(HexText)
#include "tst_hex_text.moc"
