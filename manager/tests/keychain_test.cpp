// The user's certificate store on NSS, checked with certutil on a store in a
// temporary home folder.
#include "nss_keychain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Adds certificates to a store in a temporary home folder and reads the store back with certutil,
// so the result is judged by a separate tool. The store's place follows from HOME, so SetUp points
// HOME at a new folder before a test calls the keychain, and TearDown restores it and removes the
// folder. make_cert supplies DER bytes for add_certificate, and list shows what the store then
// holds.
class Keychain : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/keychain_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* h = getenv("HOME");
        // getenv gives null for an unset variable, from which a std::string must not be built.
        old_home_ = h ? h : "";
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        setenv("HOME", old_home_.c_str(), 1);
        run("rm -rf '" + dir_ + "'");
    }
    int run(const std::string& cmd) { return system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }
    // Error output is captured too, so a failing certutil explains itself in the test's message.
    // If the command cannot be started, the text is empty.
    std::string out(const std::string& cmd)
    {
        std::string s;
        if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                s.append(buf, n);
            pclose(p);
        }
        return s;
    }
    QByteArray make_cert(const std::string& name, const std::string& cn)
    {
        std::string base = dir_ + "/" + name;
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -outform DER -out " + base +
                      ".der -days 30 -subj '/CN=" + cn + "'"),
                  0);
        std::ifstream f(base + ".der", std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return QByteArray(b.data(), static_cast<int>(b.size()));
    }
    std::string list() { return out("certutil -L -d sql:" + dir_ + "/.pki/nssdb"); }

    std::string dir_;
    std::string old_home_;
};

TEST_F(Keychain, CreatesTheStoreAndAddsTheCertificateOnce)
{
    QByteArray der = make_cert("a", "Keychain Test One");
    EXPECT_EQ(keychain::store_dir().toStdString(), dir_ + "/.pki/nssdb");
    ASSERT_EQ(keychain::add_certificate(der), keychain::kOk);
    std::string l = list();
    EXPECT_NE(l.find("Keychain Test One"), std::string::npos) << l;
    // The certificate in the store is the one given.
    std::string exported =
        out("certutil -L -d sql:" + dir_ + "/.pki/nssdb -n 'Keychain Test One' -r | od -An -tx1 | tr -d ' \\n'");
    EXPECT_EQ(exported, der.toHex().toStdString());

    // The same bytes again: the store must report them as a duplicate and not as a plain success.
    EXPECT_EQ(keychain::add_certificate(der), keychain::kDuplicate);
    EXPECT_EQ(keychain::status_text(keychain::kDuplicate).toStdString(),
              "The certificate is already in the certificate database.");

    // A second certificate, and a different subject under a taken name.
    ASSERT_EQ(keychain::add_certificate(make_cert("b", "Keychain Test Two")), keychain::kOk);
    // Same common name as the first certificate but a new key, so it is another certificate. It
    // must be added and not taken for a duplicate because of its name.
    ASSERT_EQ(keychain::add_certificate(make_cert("c", "Keychain Test One")), keychain::kOk);
    l = list();
    EXPECT_NE(l.find("Keychain Test Two"), std::string::npos) << l;
    size_t first = l.find("Keychain Test One");
    ASSERT_NE(first, std::string::npos);
}

TEST_F(Keychain, FailuresAreReportedAsSuch)
{
    QByteArray der = make_cert("a", "Keychain Test Bad");
    struct {
        const char* name;
        QByteArray data;
    } bad[] = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("not a certificate")},
        {"cut", der.left(der.size() / 2)},
        {"trailing bytes", der + QByteArray("xyz")},
    };
    for (auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keychain::add_certificate(c.data), keychain::kBadCertificate);
    }
    // If no store was made, certutil prints an error without this name, so the check holds in that
    // case too.
    EXPECT_EQ(list().find("Keychain Test Bad"), std::string::npos);

    // No place for the store: .pki is a plain file.
    ASSERT_EQ(run("rm -rf '" + dir_ + "/.pki' && touch '" + dir_ + "/.pki'"), 0);
    // The certificate is a good one here, so the refusal can only come from the store, whose
    // folder cannot be made below a plain file.
    EXPECT_EQ(keychain::add_certificate(der), keychain::kNoStore);
    // Without HOME there is no folder to derive the store's place from. TearDown sets the variable
    // again for the next test.
    unsetenv("HOME");
    EXPECT_EQ(keychain::add_certificate(der), keychain::kNoStore);
}

}  // namespace
