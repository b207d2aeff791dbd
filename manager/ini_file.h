#pragma once
// The configuration file and the language files: INI files under the base path.
#include <QString>

class CIniFile {
public:
    CIniFile() = default;

    void SetFilePath(const QString& base);
    void SetLanguageType(long n) { m_languageType = n; }
    long GetType() const { return m_languageType; }

    // Reads "language", selects its language file and reports the number; 0.
    int GetLanguageType(long* out);
    // Text of a configuration key given with its group ("%1/name" is
    // completed with the edition code); empty when missing.
    QString get_type(const QString& key) const;
    // Stores a value in the edition's group. 0 stored, 1 the file could not
    // be written (the value is not kept).
    int writeFileData(const QString& key, const QString& value);
    // Text of a key of the current language file. 0 found, 1 no language
    // file or empty key, 2 missing or empty text; the text is empty unless 0.
    int readFileData(const QString& key, QString& text) const;

    // Convenience: the text of a key, empty when missing.
    QString text(const QString& key) const;

    QString configPath() const;
    QString languagePath() const { return m_lngPath; }
    // File of a language number; empty for a number without one.
    static QString languageFile(long n);

private:
    QString m_lngPath;
    QString m_basePath;
    long m_languageType = 0;
};
