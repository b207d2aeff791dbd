// The other program on the token for the object-life tests: one change of
// the token's objects through the exported functions, then the token's
// objects as a fresh start of the module reads them from the card.
//   object_peer [cut N] data|public-data|cert DERFILE SUBJECTFILE|id-cert DERFILE SUBJECTFILE|pair|
//               relabel [FROM TO]|destroy|list
// (public-data: a public data object written without a login; id-cert: a
// certificate of a container of its own; list: no change; cut: the N-th
// card command from the change on, or one after it, is answered 6F00, and
// the program ends without clearing the fault)
// Prints one line per token object: "<class> <label>", sorted.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "client.h"
#include "token_test_card.h"

namespace {

// The program runs the module twice in one process. The step is done by change() between the first
// C_Initialize and C_Finalize, and the listing is read after a second C_Initialize, so no session
// or handle of the first run reaches it. Failures mostly pass through ok(), which writes to stderr
// and yields false, leaving stdout to the listing; a failed step ends with status 1 and no
// listing. T and F are variables because attribute templates need an address to point at.
CK_BBOOL T = CK_TRUE, F = CK_FALSE;
std::string g_cut;  // the fault armed before the change

// Also called with a fixed error code to report a failure of the program's own and return false in
// one expression.
bool ok(CK_RV rv, const char* what)
{
    if (rv == CKR_OK)
        return true;
    std::fprintf(stderr, "object_peer: %s: 0x%lx\n", what, (unsigned long)rv);
    return false;
}

// Returns 0 on failure. Callers never close the session; C_Finalize ends it.
CK_SESSION_HANDLE open_logged_in(bool login = true)
{
    CK_SESSION_HANDLE h = 0;
    if (!ok(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession"))
        return 0;
    if (!login)
        return h;
    CK_RV rv = C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)token_test::kUserPin, std::strlen(token_test::kUserPin));
    // PKCS#11 shares the login among all sessions of an application, so an existing login counts
    // as success and is not reported.
    if (rv != CKR_USER_ALREADY_LOGGED_IN && !ok(rv, "C_Login"))
        return 0;
    return h;
}

// The search is closed before the handles are returned, so callers can change or destroy objects
// while walking the list. An empty result means no match or a reported failure.
std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n)
{
    std::vector<CK_OBJECT_HANDLE> out;
    if (!ok(C_FindObjectsInit(h, t, n), "C_FindObjectsInit"))
        return out;
    CK_OBJECT_HANDLE buf[16];
    CK_ULONG got = 0;
    // A full buffer may mean more to come: 20 matches arrive as 16 and 4, while exactly 16 take a
    // second call that returns none.
    do {
        if (!ok(C_FindObjects(h, buf, 16, &got), "C_FindObjects"))
            break;
        out.insert(out.end(), buf, buf + got);
    } while (got == 16);
    C_FindObjectsFinal(h);
    return out;
}

// PKCS#11 labels carry no terminating zero, so the length comes from ulValueLen. A label over 255
// bytes, or one that can't be read, gives "?".
std::string label_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    char label[256] = {0};
    CK_ATTRIBUTE t = {CKA_LABEL, label, sizeof label - 1};
    if (C_GetAttributeValue(h, o, &t, 1) != CKR_OK)
        return "?";
    return std::string(label, t.ulValueLen);
}

// A null name or a file that can't be opened gives an empty vector, which the certificate steps
// reject.
std::vector<unsigned char> read_file(const char* file)
{
    std::ifstream in(file ? file : "", std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The last two arguments are file names for the certificate steps but the old and new label for
// relabel; either may be null.
bool change(const std::string& step, const char* file, const char* subject_file)
{
    CK_SESSION_HANDLE h = open_logged_in(step != "public-data");
    if (!h)
        return false;
    if (step == "list")
        return true;
    std::string answer;
    // Armed only after the session and login are done, so their card commands don't use up the
    // count. Any commands of the search in relabel or destroy do count.
    if (!g_cut.empty() && !vtoken::control_command("fault " + g_cut, answer))
        return ok(CKR_GENERAL_ERROR, "fault");
    CK_OBJECT_HANDLE o = 0;
    if (step == "data" || step == "public-data") {
        CK_OBJECT_CLASS cls = CKO_DATA;
        const char* label = step == "data" ? "Peer Data" : "Peer Public Data";
        const char value[] = "peer value";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &T, 1},
                            {CKA_PRIVATE, &F, 1},
                            {CKA_LABEL, (void*)label, std::strlen(label)},
                            {CKA_VALUE, (void*)value, sizeof value - 1}};
        return ok(C_CreateObject(h, t, 5, &o), "data object");
    }
    if (step == "cert" || step == "id-cert") {
        std::vector<unsigned char> der = read_file(file), subject = read_file(subject_file);
        if (der.empty() || subject.empty())
            return ok(CKR_ARGUMENTS_BAD, "certificate files");
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE ct = CKC_X_509;
        const char* label = step == "cert" ? "Peer Cert" : "Peer Id Cert";
        const char id[] = "peer-cert";
        // CKA_ID has to stay last: cert passes a count of 6 to leave it out, id-cert passes 7.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
                            {CKA_TOKEN, &T, 1},
                            {CKA_LABEL, (void*)label, std::strlen(label)},
                            {CKA_SUBJECT, subject.data(), subject.size()},
                            {CKA_VALUE, der.data(), der.size()},
                            {CKA_ID, (void*)id, sizeof id - 1}};
        return ok(C_CreateObject(h, t, step == "cert" ? 6 : 7, &o), "certificate");
    }
    if (step == "pair") {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 2048;
        // Both halves get the same label and CKA_ID; the ID is what applications use to match a
        // private key to its public key.
        const char label[] = "Peer Key", id[] = "peer-key";
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &T, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_VERIFY, &T, 1},
                              {CKA_LABEL, (void*)label, sizeof label - 1},
                              {CKA_ID, (void*)id, sizeof id - 1}};
        CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &T, 1},
                              {CKA_PRIVATE, &T, 1},
                              {CKA_SIGN, &T, 1},
                              {CKA_LABEL, (void*)label, sizeof label - 1},
                              {CKA_ID, (void*)id, sizeof id - 1}};
        CK_OBJECT_HANDLE a = 0, b = 0;
        return ok(C_GenerateKeyPair(h, &m, pub, 5, pri, 5, &a, &b), "key pair");
    }
    if (step == "relabel") {
        std::string from = file ? file : "Peer Data", to = subject_file ? subject_file : "Peer Data Renamed";
        CK_ATTRIBUTE t = {CKA_LABEL, (void*)from.data(), from.size()};
        std::vector<CK_OBJECT_HANDLE> found = find(h, &t, 1);
        // No match or several matches fail the step rather than relabel an arbitrary object.
        if (found.size() != 1)
            return ok(CKR_OBJECT_HANDLE_INVALID, "relabel: the data object");
        CK_ATTRIBUTE n = {CKA_LABEL, (void*)to.data(), to.size()};
        return ok(C_SetAttributeValue(h, found[0], &n, 1), "relabel");
    }
    // Takes every certificate the search returns, whatever its label, and stops at the first
    // failure.
    if (step == "destroy-certificates") {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        for (CK_OBJECT_HANDLE x : find(h, &t, 1))
            if (!ok(C_DestroyObject(h, x), "destroy a certificate"))
                return false;
        return true;
    }
    if (step == "destroy") {
        CK_ATTRIBUTE t = {CKA_TOKEN, &T, 1};
        // The prefix test comes first, so other objects are left alone. "Peer Data Renamed" still
        // matches; an object relabelled without the prefix, or whose label reads as "?", stays.
        for (CK_OBJECT_HANDLE x : find(h, &t, 1))
            if (label_of(h, x).compare(0, 4, "Peer") == 0 && !ok(C_DestroyObject(h, x), "destroy"))
                return false;
        return true;
    }
    return ok(CKR_ARGUMENTS_BAD, "unknown step");
}

}  // namespace

int main(int argc, char** argv)
{
    // For "cut 3 data" the shift by two makes argv[1] "data" and argc 2; "cut 3" alone leaves argc
    // 1 and prints the usage.
    if (argc > 2 && std::strcmp(argv[1], "cut") == 0) {
        g_cut = std::string("sw 6F00 after ") + argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: object_peer [cut N] data|public-data|cert DERFILE SUBJECTFILE|"
                             "id-cert DERFILE SUBJECTFILE|pair|relabel [FROM TO]|destroy|destroy-certificates|list\n");
        return 2;
    }
    if (!ok(C_Initialize(nullptr), "C_Initialize"))
        return 1;
    CK_ULONG n = 0;
    C_GetSlotList(CK_TRUE, nullptr, &n);
    bool done = change(argv[1], argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
    // Comes before the result is checked, so the module is also shut down after a failed step.
    C_Finalize(nullptr);
    if (!done)
        return 1;
    // The card's objects, as a module that starts now reads them.
    if (!ok(C_Initialize(nullptr), "C_Initialize"))
        return 1;
    C_GetSlotList(CK_TRUE, nullptr, &n);
    // Logged in even after public-data, so that private objects such as the pair's private key are
    // listed too.
    CK_SESSION_HANDLE h = open_logged_in();
    std::vector<std::string> lines;
    CK_ATTRIBUTE t = {CKA_TOKEN, &T, 1};
    for (CK_OBJECT_HANDLE o : find(h, &t, 1)) {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE c = {CKA_CLASS, &cls, sizeof cls};
        C_GetAttributeValue(h, o, &c, 1);
        // The class is printed as its decimal number, so a certificate gives "1 Peer Cert".
        lines.push_back(std::to_string(cls) + " " + label_of(h, o));
    }
    C_Finalize(nullptr);
    // PKCS#11 promises no search order; sorting the text makes the output comparable between runs.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        std::printf("%s\n", l.c_str());
    return 0;
}
