// File manager of the card application.
#include "cardapp/file_manager.h"
#include "base/zq_wipe.h"
#include "cardapp/crc_ccitt.h"
#include "card/tavrik_file.h"

#include "device/device_base.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
// What one card call has read from or written to named files: a call does
// not read again what it already holds. The call holds the card (no other
// application's command falls inside it), so the bytes stay true until the
// call ends or the call itself creates or deletes the file.
struct call_file {
    zq_secure_bytes bytes;  // may be key material
    // One flag for each byte of bytes, resized together with it; a gap between two noted ranges
    // stays false.
    std::vector<bool> known;
};
// Tagged with the call and device it belongs to; files_of empties it when either differs.
struct call_files {
    unsigned long call = 0;
    device_base* dev = nullptr;
    std::map<std::string, call_file> files;
};
// One per thread, so it is used without a lock, unlike g_kept.
thread_local call_files t_files;

// The running call's files of dev, or null outside a call.
std::map<std::string, call_file>* files_of(device_base* dev)
{
    // A serial of 0 means that no call is running, and then nothing is cached.
    unsigned long call = card_call_serial();
    if (!call || !dev)
        return nullptr;
    // Old entries are dropped here, on the next use, not when a call ends. Moving to a second
    // device within one call also discards what was held for the first.
    if (t_files.call != call || t_files.dev != dev) {
        t_files.files.clear();
        t_files.call = call;
        t_files.dev = dev;
    }
    return &t_files.files;
}

// What this module knew of the container files at the end of its last
// call that saw the freshness counters, and the counters then: good for a
// later call only while the card's counters still read the same. A write
// to one of the files by a call that does not keep its bytes again voids it.
const char* k_kept[] = {"cmapfile", "contInfo"};
// The files are usable only while valid is set and cf equals the counters the card reports.
struct kept_files {
    bool valid = false;
    unsigned char cf[6] = {0};
    std::map<std::string, call_file> files;
};
// Guards g_kept, which all threads share.
std::mutex g_kept_lock;
std::map<device_base*, kept_files> g_kept;

bool is_kept_name(const char* name)
{
    for (const char* k : k_kept)
        if (name && strcmp(name, k) == 0)
            return true;
    return false;
}

// Clears the flag only; the entry and its bytes stay until KeepCallFiles replaces them or
// DropKeptFiles erases them.
void void_kept(device_base* dev)
{
    std::lock_guard<std::mutex> lock(g_kept_lock);
    auto it = g_kept.find(dev);
    if (it != g_kept.end())
        it->second.valid = false;
}

// Forgetting either kept file voids the kept copies of both, as they share one flag. That happens
// even outside a call, where there is no call cache to clean.
void forget_file(device_base* dev, const char* name)
{
    if (is_kept_name(name))
        void_kept(dev);
    if (auto* files = files_of(dev))
        files->erase(name ? name : "");
}

void forget_all_files(device_base* dev)
{
    void_kept(dev);
    if (auto* files = files_of(dev))
        files->clear();
}

// Records bytes just read from or written to the card. For a file not seen before, offset 10 and
// length 4 give 14 bytes, with flags 10 to 13 true and 0 to 9 false.
void note_bytes(device_base* dev, const char* name, unsigned offset, const unsigned char* data, unsigned length)
{
    auto* files = files_of(dev);
    if (!files || !name || !length)
        return;
    call_file& f = (*files)[name];
    if (f.bytes.size() < offset + length) {
        f.bytes.resize(offset + length);
        f.known.resize(offset + length, false);
    }
    memcpy(f.bytes.data() + offset, data, length);
    for (unsigned i = 0; i < length; ++i)
        f.known[offset + i] = true;
}

// All or nothing: a single unknown byte in the range gives false and leaves out untouched. A
// length of 0 also gives false, so the caller goes on to its own loop, which then has nothing to
// do.
bool known_bytes(device_base* dev, const char* name, unsigned offset, unsigned length, unsigned char* out)
{
    auto* files = files_of(dev);
    if (!files || !name || !length)
        return false;
    auto it = files->find(name);
    if (it == files->end() || it->second.bytes.size() < offset + length)
        return false;
    for (unsigned i = 0; i < length; ++i)
        if (!it->second.known[offset + i])
            return false;
    memcpy(out, it->second.bytes.data() + offset, length);
    return true;
}

unsigned char k_root_path[] = {0x3F, 0x00, 0x20, 0x00};
unsigned char k_mscp_path[] = {0x3F, 0x00, 0x20, 0x00, 0x40, 0x00};
// Names that EnumFiles leaves out of its list.
const char* k_skipped[] = {"ObjFileIdx", "contInfo", "keyObjects"};
}  // namespace

void file_manager::ForgetCallFiles(device_base* dev) { forget_all_files(dev); }

// Must run inside the call whose files are to be kept, on the same thread, with the counters as
// they stand after its last write. The earlier set is replaced whole, so a file this call never
// touched is no longer kept.
void file_manager::KeepCallFiles(device_base* dev, const unsigned char cf[6])
{
    auto* files = files_of(dev);
    if (!files || !cf)
        return;
    std::lock_guard<std::mutex> lock(g_kept_lock);
    kept_files& k = g_kept[dev];
    k.files.clear();
    for (const char* name : k_kept) {
        auto it = files->find(name);
        if (it != files->end())
            k.files[name] = it->second;
    }
    memcpy(k.cf, cf, sizeof k.cf);
    k.valid = true;
}

// Copies the kept files into the running call if all six counter bytes match. What the call
// already holds for a file wins over the kept copy, since it is newer.
bool file_manager::RecallKeptFiles(device_base* dev, const unsigned char cf[6])
{
    auto* files = files_of(dev);
    if (!files || !cf)
        return false;
    std::lock_guard<std::mutex> lock(g_kept_lock);
    auto it = g_kept.find(dev);
    if (it == g_kept.end() || !it->second.valid || memcmp(it->second.cf, cf, sizeof it->second.cf) != 0)
        return false;
    for (const auto& f : it->second.files)
        if (!files->count(f.first))
            (*files)[f.first] = f.second;
    return true;
}

// Entries are keyed by the device pointer alone, so one left behind would be found again by a
// later device object at the same address. The running call's own cache is not touched.
void file_manager::DropKeptFiles(device_base* dev)
{
    std::lock_guard<std::mutex> lock(g_kept_lock);
    g_kept.erase(dev);
}

int file_manager::NavigateToRoot()
{
    struFILE f;
    return Tavrik_SelectDFByPathFromMF(m_dev, k_root_path, sizeof k_root_path, &f);
}

int file_manager::NavigateToMscp()
{
    struFILE f;
    return Tavrik_SelectDFByPathFromMF(m_dev, k_mscp_path, sizeof k_mscp_path, &f);
}

// Goes to the root folder first so that the name is looked up from there; the result is that of
// the lookup alone.
int file_manager::NavigateToDirectory(const char* name)
{
    struFILE f;
    NavigateToRoot();
    return Tavrik_SelectDFByName(m_dev, const_cast<char*>(name), &f);
}

// The file id is the CRC of the name, which is what lets GetCertFileName work out an id without
// asking the card. Cached bytes are forgotten before the command, so nothing stale survives
// whether it succeeds or fails.
int file_manager::CreateBinFile(const char* name, unsigned size, unsigned char first, unsigned char second)
{
    if (!name || size > 0xFFFF)
        return ZUMI_ERR_ENCODE;
    struAccessControl a{first}, b{second}, c{0x00};
    forget_file(m_dev, name);
    return Tavrik_CreateEF(m_dev, ZUMI_EF_BINARY, crc_ccitt_name(name), 0, (int)size, 0, const_cast<char*>(name), &a,
                           &b, &c);
}

int file_manager::DeleteFileByName(const char* name)
{
    forget_file(m_dev, name);
    return Tavrik_DeleteFileByName(m_dev, 1, const_cast<char*>(name));
}

// The cache knows files by name without their folder, so a change to a folder drops every entry;
// DeleteDF does the same.
int file_manager::CreateDF(const char* name, unsigned char first, unsigned char second)
{
    struAccessControl a{first}, b{second};
    forget_all_files(m_dev);
    return Tavrik_CreateDF(m_dev, const_cast<char*>(name), crc_ccitt_name(name), &a, &b);
}

int file_manager::DeleteDF(const char* name)
{
    forget_all_files(m_dev);
    return Tavrik_DeleteFileByName(m_dev, 0, const_cast<char*>(name));
}

// Answers from the call's cache when it holds the whole range, otherwise reads from the card in
// pieces of at most FILE_PIECE. Reaching the end of the file early is not an error: the result is
// 0 and *read is less than length, so callers that need every byte must check it. On failure *read
// is not set.
int file_manager::ReadFile(const char* name, unsigned offset, unsigned length, unsigned char* buffer, unsigned* read)
{
    unsigned total = 0;
    if (length && !buffer)
        return ZUMI_ERR_BUFFER;
    if (known_bytes(m_dev, name, offset, length, buffer)) {
        if (read)
            *read = length;
        return 0;
    }
    while (total < length) {
        unsigned piece = length - total < FILE_PIECE ? length - total : FILE_PIECE;
        int got = (int)piece;
        int rc = Tavrik_ReadBinaryName(m_dev, const_cast<char*>(name), (int)(offset + total), (int)piece,
                                       buffer + total, &got);
        if (rc)
            return rc;
        // A count beyond the piece would push total past what the buffer was sized for.
        if (got < 0 || (unsigned)got > piece)
            return ZUMI_ERR_BUFFER;
        total += (unsigned)got;
        // A short piece is taken as the end of the file.
        if ((unsigned)got < piece)
            break;
    }
    // Only the bytes really received are noted, so the cache never claims the part of the range
    // past the end.
    note_bytes(m_dev, name, offset, buffer, total);
    if (read)
        *read = total;
    return 0;
}

// Common path of WriteFile (lead 0) and WriteFileToEnd (lead 1). With lead 0, rewriting a fully
// known file with one byte changed sends just the piece that holds that byte. A failure stops the
// loop, with the earlier pieces already on the card.
int file_manager::write_pieces(const char* name, unsigned offset, const unsigned char* data, unsigned length, int lead)
{
    if (length && !data)
        return ZUMI_ERR_ENCODE;
    for (unsigned done = 0; done < length;) {
        unsigned piece = length - done < FILE_PIECE ? length - done : FILE_PIECE;
        // Bytes the call knows the file holds already are not written again
        // (a write to the end is always sent: it may do more than write).
        zq_secure_bytes held(piece);
        if (lead == 0 && known_bytes(m_dev, name, offset + done, piece, held.data()) &&
            memcmp(held.data(), data + done, piece) == 0) {
            done += piece;
            continue;
        }
        // Voided before the command, so the kept copy is out of use even if the write fails
        // halfway.
        if (is_kept_name(name))
            void_kept(m_dev);
        int rc = Tavrik_UpdateBinaryName(m_dev, const_cast<char*>(name), (int)(offset + done),
                                         (char*)const_cast<unsigned char*>(data + done), (int)piece, lead);
        if (rc) {
            // What the card holds now is not known.
            forget_file(m_dev, name);
            return rc;
        }
        note_bytes(m_dev, name, offset + done, data + done, piece);
        done += piece;
    }
    return 0;
}

int file_manager::WriteFile(const char* name, unsigned offset, const unsigned char* data, unsigned length)
{
    return write_pieces(name, offset, data, length, 0);
}

int file_manager::WriteFileToEnd(const char* name, unsigned offset, const unsigned char* data, unsigned length)
{
    return write_pieces(name, offset, data, length, 1);
}

int file_manager::GetFileProp(const char* name, struFILE* out)
{
    return Tavrik_SelectEFByName(m_dev, const_cast<char*>(name), out);
}

// Selecting a folder by name enters it, so the parent is selected again afterwards. If that last
// step fails, its error is returned although out is already filled.
int file_manager::GetDFProp(const char* name, struFILE* out)
{
    struFILE parent;
    int rc = Tavrik_SelectDFByName(m_dev, const_cast<char*>(name), out);
    if (rc)
        return rc;
    return Tavrik_SelectParentDF(m_dev, &parent);
}

// The two access bytes are picked out of the selected file's properties at offsets given by
// zumi_file_ac_offsets. A kind of 0, or no offsets, gives 1 and sets neither output.
int file_manager::GetFileAC(const char* name, unsigned char* first, unsigned char* second)
{
    struFILE f;
    memset(&f, 0, sizeof f);
    int rc = Tavrik_SelectEFByName(m_dev, const_cast<char*>(name), &f);
    if (rc)
        return rc;
    int a = 0, b = 0;
    if (f.kind == 0 || !zumi_file_ac_offsets(&f, &a, &b))
        return 1;
    const unsigned char* bytes = (const unsigned char*)&f;
    if (first)
        *first = bytes[a];
    if (second)
        *second = bytes[b];
    return 0;
}

// Unlike GetFileAC, missing offsets are not an error here: the outputs keep their values, and the
// result is that of going back to the parent folder.
int file_manager::GetDFAC(const char* name, unsigned char* first, unsigned char* second)
{
    struFILE f, parent;
    memset(&f, 0, sizeof f);
    int rc = Tavrik_SelectDFByName(m_dev, const_cast<char*>(name), &f);
    if (rc)
        return rc;
    int a = 0, b = 0;
    const unsigned char* bytes = (const unsigned char*)&f;
    if (zumi_file_ac_offsets(&f, &a, &b)) {
        if (first)
            *first = bytes[a];
        if (second)
            *second = bytes[b];
    }
    return Tavrik_SelectParentDF(m_dev, &parent);
}

int file_manager::EnumEFIDs(unsigned char* buffer, int* length) { return Tavrik_GetData(m_dev, 0x106, buffer, length); }

// Writes the names one after another, each with its NUL, then one more NUL to close the list. For
// "cmapfile" and "cert01" that is 9 + 7 + 1 = 17 bytes, and *length becomes 17. With nothing to
// list, *length is 0 and names is not written. On an error *length keeps the capacity.
int file_manager::EnumFiles(int, char* names, unsigned* length)
{
    if (!length)
        return ZUMI_ERR_BUFFER;
    std::vector<unsigned char> ids(2048);
    int n = (int)ids.size();
    int rc = EnumEFIDs(ids.data(), &n);
    if (rc)
        return rc;
    unsigned capacity = *length, used = 0;
    // Ids are two bytes, high byte first: 0x41 0x03 is 0x4103. An odd last byte is ignored.
    for (int i = 0; i + 1 < n; i += 2) {
        struFILE f;
        memset(&f, 0, sizeof f);
        rc = Tavrik_SelectEFById(m_dev, ids[i] << 8 | ids[i + 1], &f);
        if (rc)
            return rc;
        char name[ZUMI_FILE_NAME_MAX + 1];
        memcpy(name, f.name, ZUMI_FILE_NAME_MAX);
        // The name may fill its whole field with no NUL, so one is added before the string
        // functions run.
        name[ZUMI_FILE_NAME_MAX] = 0;
        bool skip = name[0] == 0;
        for (const char* s : k_skipped)
            skip = skip || strcmp(name, s) == 0;
        if (skip)
            continue;
        size_t need = strlen(name) + 1;
        // The extra 1 keeps room for the NUL that closes the list.
        if (!names || used + need + 1 > capacity)
            return ZUMI_ERR_BUFFER;
        memcpy(names + used, name, need);
        used += (unsigned)need;
    }
    if (used) {
        names[used] = 0;
        *length = used + 1;
    } else {
        *length = 0;
    }
    return 0;
}

// Key files have fixed ids rather than name CRCs. Index 3 with key_spec 1 gives 0x4103 and 0x4203,
// "kxp03" and "kxs03"; with key_spec 2 it gives 0x4403 and 0x4503, "ksp03" and "kss03". Each
// output may be null; a name buffer needs 8 bytes.
int file_manager::GetKeyPairFID(unsigned index, unsigned key_spec, int* pub_id, int* pri_id, char* pub_name,
                                char* pri_name)
{
    if (index > 7 || (key_spec != 1 && key_spec != 2))
        return CARDAPP_NO_CONTAINER;
    bool exchange = key_spec == 1;
    if (pub_id)
        *pub_id = (exchange ? 0x4100 : 0x4400) + (int)index;
    if (pri_id)
        *pri_id = (exchange ? 0x4200 : 0x4500) + (int)index;
    if (pub_name)
        snprintf(pub_name, 8, "%s%02u", exchange ? "kxp" : "ksp", index);
    if (pri_name)
        snprintf(pri_name, 8, "%s%02u", exchange ? "kxs" : "kss", index);
    return 0;
}

// Index 3 gives "ksc03" for key_spec 2 and "kxc03" for any other value. The remainder keeps the
// number at two digits, so a name buffer of 6 bytes is enough; the index is not checked against
// the 8 containers.
int file_manager::GetCertFileName(unsigned index, unsigned key_spec, char* name, int* id)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%s%02u", key_spec == 2 ? "ksc" : "kxc", index % 100);
    if (name)
        strcpy(name, buf);
    if (id)
        *id = crc_ccitt_name(buf);
    return 0;
}

// Numbered names apart from the containers: 5 gives "cert05", which needs 7 bytes with its NUL.
int file_manager::GetCertFileName(unsigned n, char* name, int* id)
{
    char buf[16];
    snprintf(buf, sizeof buf, "cert%02u", n % 100);
    if (name)
        strcpy(name, buf);
    if (id)
        *id = crc_ccitt_name(buf);
    return 0;
}

// A CRC cannot be turned back into a name, so the id is compared with those of the 16 container
// certificate names. An id that matches none, such as that of a "cert05" file, gives 1 and leaves
// the outputs unset.
int file_manager::GetCertSpecByFID(int id, int* index, int* key_spec)
{
    // Filled on first use.
    static const struct cert_ids {
        int sig[8], exch[8];
        // Runs once even when several threads make the first call together, as the language
        // guarantees for a local static.
        cert_ids()
        {
            for (unsigned i = 0; i < 8; ++i) {
                GetCertFileName(i, 2, nullptr, &sig[i]);
                GetCertFileName(i, 1, nullptr, &exch[i]);
            }
        }
    } t;
    const int* sig_ids = t.sig;
    const int* exch_ids = t.exch;
    for (int i = 0; i < 8; ++i) {
        if (id == exch_ids[i]) {
            if (index)
                *index = i;
            if (key_spec)
                *key_spec = 1;
            return 0;
        }
        if (id == sig_ids[i]) {
            if (index)
                *index = i;
            if (key_spec)
                *key_spec = 2;
            return 0;
        }
    }
    return 1;
}
