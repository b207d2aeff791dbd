/*
 * Reads and writes the settings of the current edition and looks up interface texts in the chosen
 * language. SetFilePath has to come first, since the configuration and language paths are built on
 * it; GetLanguageType then selects the file that readFileData and text search. QSettings objects
 * live for one call, so the paths and the language number are the state kept between calls.
 */
#include "ini_file.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>

#include "globals.h"

namespace {

// With edition code "A", "%1/language" becomes "A/language"; a key without the marker passes
// through unchanged.
QString with_group(const QString& key) { return key.contains(QLatin1String("%1")) ? key.arg(g_currentToolType) : key; }

}  // namespace

void CIniFile::SetFilePath(const QString& base)
{
    // "/opt/app//" becomes "/opt/app", so the appended "/language/..." gives no double slash; a
    // lone "/" is kept.
    m_basePath = base;
    while (m_basePath.endsWith('/') && m_basePath.size() > 1)
        m_basePath.chop(1);
}

QString CIniFile::configPath() const { return m_basePath + QStringLiteral("/language/languageConfig.ini"); }

QString CIniFile::languageFile(long n)
{
    switch (n) {
    case 0:
    case 2: return QStringLiteral("/language/language_en.lng");
    case 1: return QStringLiteral("/language/language_cn.lng");
    case 3: return QStringLiteral("/language/language_pb.lng");
    case 4: return QStringLiteral("/language/language_xb.lng");
    case 5: return QStringLiteral("/language/language_rm.lng");
    default: return QString();
    }
}

int CIniFile::GetLanguageType(long* out)
{
    qDebug() << "CurrentFile:" << configPath();
    long n = config_number(get_type(QStringLiteral("%1/language")));
    m_languageType = n;
    QString file = languageFile(n);
    // A number without a file, such as 6, keeps the language file selected earlier, though the
    // number itself is stored and reported.
    if (!file.isEmpty())
        m_lngPath = m_basePath + file;
    if (out)
        *out = n;
    return 0;
}

QString CIniFile::get_type(const QString& key) const
{
    QSettings s(configPath(), QSettings::IniFormat);
    s.setIniCodec("UTF-8");
    return s.value(with_group(key)).toString();
}

int CIniFile::writeFileData(const QString& key, const QString& value)
{
    QString path = configPath();
    QFileInfo fi(path);
    // QSettings keeps the value in memory when the file cannot be written;
    // check both the file and the outcome of the write.
    if (fi.exists() ? !fi.isWritable() : !QFileInfo(fi.absolutePath()).isWritable())
        return 1;
    QSettings s(path, QSettings::IniFormat);
    s.setIniCodec("UTF-8");
    s.beginGroup(g_currentToolType);
    s.setValue(key, value);
    s.endGroup();
    // Forces the write now, so that the status below reflects it; otherwise it could wait until
    // the destructor.
    s.sync();
    return s.status() == QSettings::NoError ? 0 : 1;
}

int CIniFile::readFileData(const QString& key, QString& text) const
{
    text.clear();
    if (m_lngPath.isEmpty() || key.isEmpty())
        return 1;
    QSettings s(m_lngPath, QSettings::IniFormat);
    s.setIniCodec("UTF-8");
    text = s.value(QStringLiteral("CAPTION/") + key).toString();
    return text.isEmpty() ? 2 : 0;
}

QString CIniFile::text(const QString& key) const
{
    QString t;
    readFileData(key, t);
    return t;
}
