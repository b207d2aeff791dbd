// The card application facade.
#include "cardapp/velquist_mscp.h"
#include "base/zq_wipe.h"
#include "cardapp/crc_ccitt.h"
#include "cardapp/secure_switch.h"
#include "cardapp/vq_settings.h"
#include "card/card_algo_id.h"
#include "card/tavrik_api.h"
#include "card/tavrik_config.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Carries out format, container, key and certificate requests as sequences of Tavrik card
// commands. A key operation derives file ids from the container index and key spec and runs the
// card command on them; where keys were created or imported, m_cont_mgr records the result
// afterwards. The facade and its managers share one device handle, so it is changed through
// set_handle. Commands also depend on the folder selected on the card: creating or generating in a
// container selects the application folder first, while GenRSAKeyPair and the signing calls select
// nothing themselves. A status of 0 means success.
char* cname(const char* s) { return const_cast<char*>(s); }

const unsigned long ALG_PIN = CARD_ALGO_AES128_ECB;
const unsigned long ALG_AUTH_KEY = CARD_ALGO_AES256_ECB;
const unsigned long ALG_EMPTY_KEY = 0x4FFFFFFF;

// A card's answers to a command it does not know.
const int SW_INS_NOT_SUPPORTED = 0x6D00;
const int SW_CLA_NOT_SUPPORTED = 0x6E00;

// A zero-filled copy of up to n characters, NUL-terminated.
struct text_copy {
    char v[40];
    // The source need not be terminated, but n bytes of it must be readable up to the cap of 39. A
    // 32-byte field without a NUL still ends properly, because the 8 bytes after it stay zero. A
    // null source gives an empty text.
    text_copy(const void* src, size_t n)
    {
        memset(v, 0, sizeof v);
        if (n > sizeof v - 1)
            n = sizeof v - 1;
        if (src)
            memcpy(v, src, n);
    }
};

// The same as the caller's PIN, up to 32 characters.
struct pin_copy {
    char v[PIN_MAX + 1];
    int length;
    // Stops at the first NUL or at PIN_MAX, whichever comes first, and a null PIN gives length 0.
    // The extra byte in v keeps a PIN of full length terminated.
    explicit pin_copy(const char* pin)
    {
        memset(v, 0, sizeof v);
        length = 0;
        while (pin && length < (int)PIN_MAX && pin[length]) {
            v[length] = pin[length];
            ++length;
        }
    }
    // The destructor clears the PIN on every way out of the scope, early error returns included.
    ~pin_copy() { zq_wipe(v, sizeof v); }
};

}  // namespace

// m_cont_mgr works through this object's m_file_mgr, which is why set_handle has no call for it.
velquist_mscp::velquist_mscp() : m_dev(nullptr), m_file_mgr(nullptr), m_cont_mgr(&m_file_mgr) {}

velquist_mscp::velquist_mscp(void* handle) : velquist_mscp() { set_handle(static_cast<device_base*>(handle)); }

velquist_mscp::velquist_mscp(void* handle, void* p, void* q) : velquist_mscp() { Init(handle, p, q); }

velquist_mscp::~velquist_mscp() {}

// The facade and the three managers must change device together; otherwise a PIN could be checked
// on one device and a file written on another.
void velquist_mscp::set_handle(device_base* dev)
{
    m_dev = dev;
    m_file_mgr.set_handle(dev);
    m_pin_mgr.set_handle(dev);
    m_dev_mgr.set_handle(dev);
}

// p and q go only to Tavrik_UpdateDevHandle. The result is 0 in all cases, so it says nothing
// about whether the device answers.
int velquist_mscp::Init(void* handle, void* p, void* q)
{
    Tavrik_UpdateDevHandle(static_cast<device_base*>(handle), p, q);
    set_handle(static_cast<device_base*>(handle));
    return 0;
}

unsigned short velquist_mscp::crc_ccitt(const char* data, unsigned length) { return ::crc_ccitt(data, length); }

unsigned short velquist_mscp::crc_ccitt_byte(unsigned short crc, unsigned char c) { return ::crc_ccitt_byte(crc, c); }

// The sizes 256 and 521 mean elliptic curves, 1024 and 2048 mean RSA, so the number alone decides
// the key type. An unlisted size gives 0.
unsigned long velquist_mscp::algorithm_of(unsigned bits)
{
    switch (bits) {
    case 1024: return CARD_ALGO_RSA_1024;
    case 2048: return CARD_ALGO_RSA_2048;
    case 256: return CARD_ALGO_EC_P256;
    case 521: return CARD_ALGO_EC_P521;
    default: return 0;
    }
}

int velquist_mscp::VerifyPIN(int pin, const unsigned char* bytes, unsigned length, unsigned* tries)
{
    // The caller's bytes carry a length but no terminator, while the PIN manager takes text
    // without a length. The zeroed buffer, one byte longer than PIN_MAX, supplies the terminator;
    // longer input is cut at PIN_MAX.
    char text[PIN_MAX + 1];
    memset(text, 0, sizeof text);
    if (bytes)
        memcpy(text, bytes, length < PIN_MAX ? length : PIN_MAX);
    int rc = m_pin_mgr.VerifyPIN(pin, text, tries);
    // Wiped before returning, whether or not the PIN was accepted.
    zq_wipe(text, sizeof text);
    return rc;
}

// An index beyond the map is answered with a literal 1 before the container manager is asked.
int velquist_mscp::GetContainerInfo(unsigned index, _CONTAINER_MAP_RECORD* map, _ContInfo* record)
{
    if (index >= CMAP_RECORDS)
        return 1;
    return m_cont_mgr.get_container_info(index, map, record);
}

int velquist_mscp::SetContainerInfo(unsigned index, const _CONTAINER_MAP_RECORD* map, const _ContInfo* record)
{
    if (index >= CMAP_RECORDS)
        return 1;
    return m_cont_mgr.update_container_info(index, map, record);
}

// ---- format

int velquist_mscp::FormatDevice(const unsigned char key[32], const unsigned char info[128], int mode,
                                unsigned long value, const char* so_pin, int so_tries, const char* user_pin,
                                int user_tries, int cd_switch)
{
    // The format has three stages: authenticate and open a channel as the card's present state
    // demands, format, then rebuild keys, PINs and files under a new channel. The first failing
    // step ends it with that step's code, so a failure in the last stage leaves a card that is
    // formatted but only partly set up.
    if (!key || !info)
        return ZUMI_ERR_ENCODE;
    char serial[17];
    char oemid[32];
    memset(serial, 0, sizeof serial);
    // info is laid out as three 32-byte texts at 0, 32 and 64 (manufacturer, model, label) and the
    // 16-byte serial number at 96. The 17th byte of the local array keeps the serial terminated.
    memcpy(serial, info + 96, 16);
    memset(oemid, 0, sizeof oemid);
    // At most 12 characters are taken, the length InitFileSystem copies; a shorter identifier is
    // padded with zeros.
    memcpy(oemid, g_dev_oemid, strnlen(g_dev_oemid, 12));

    unsigned char need[4] = {0, 0, 0, 0};
    int n = sizeof need;
    int rc = Tavrik_GetData(m_dev, 0x109, need, &n);
    if (rc)
        return rc;
    // Whatever the format sets, the switch is back as it was when it ends.
    secure_switch sm;
    // The four bytes are a big-endian number, so 00 00 00 01 gives 1. Any non-zero value takes the
    // protected path and is handed on to the switch as it is.
    unsigned required = (unsigned)need[0] << 24 | (unsigned)need[1] << 16 | (unsigned)need[2] << 8 | need[3];
    if (required) {
        rc = m_dev_mgr.DeviceAuth(1, key);
        if (rc)
            return rc;
        rc = Tavrik_SetupSecureMessageChannel(m_dev);
        if (rc)
            return rc;
        sm.set((int)required);
        // A token formatted again keeps its serial number and OEM identifier.
        NavigateToRoot();
        unsigned char buf[16];
        int got = 16;
        memset(buf, 0, sizeof buf);
        // The serial from info stays in force if the read fails or the stored one begins with a
        // zero byte, as on a card where none was written.
        if (Tavrik_ReadBinaryName(m_dev, cname("cardid"), 0, 16, buf, &got) == 0 && buf[0] != 0)
            memcpy(serial, buf, 16);
        memset(buf, 0, sizeof buf);
        got = 12;
        if (Tavrik_ReadBinaryName(m_dev, cname("cardid"), 18, 12, buf, &got) == 0 && buf[0] != 0) {
            memset(oemid, 0, sizeof oemid);
            // Copying ends at the first zero byte, and oemid was cleared just before, so nothing
            // of a longer default identifier is left behind a shorter stored one.
            for (int i = 0; i < 12 && buf[i]; ++i)
                oemid[i] = (char)buf[i];
        }
    } else {
        // The reply that waives protection is itself unprotected: the
        // device-authentication key still travels wrapped on every card that
        // has the channel. Only a card that does not know the key-agreement
        // commands gets the plain command; any other failure ends the format
        // before the card is touched.
        rc = Tavrik_SetupSecureMessageChannel(m_dev);
        if (rc == 0)
            sm.set(1);
        else if (rc != SW_INS_NOT_SUPPORTED && rc != SW_CLA_NOT_SUPPORTED)
            return rc;
    }

    // These fields may fill all 32 bytes with no terminator, so they are copied before being
    // passed on as C strings.
    text_copy manufacturer(info, 32), model(info + 32, 32), label(info + 64, 32);
    unsigned char k[32];
    memcpy(k, key, sizeof k);
    file_manager::ForgetCallFiles(m_dev);
    rc = Tavrik_FormatDevice(m_dev, manufacturer.v, model.v, label.v, serial, value, mode, cname("MF"), ALG_AUTH_KEY, k,
                             10, ALG_AUTH_KEY, k, 16, ALG_AUTH_KEY, k, 10);
    // The working copy of the key is wiped before the result is looked at, so a failed format
    // clears it too.
    zq_wipe(k, sizeof k);
    // The channel from before the format is no longer used: the select below goes out with the
    // switch off, and protection returns only once a new channel stands.
    sm.set(0);
    if (rc)
        return rc;

    struFILE f;
    // 0x3F00 is the standard identifier of the master file, which places the following commands at
    // the top of the new file system.
    rc = Tavrik_SelectFileById(m_dev, 0x3F00, &f);
    if (rc)
        return rc;
    // Keys and PINs are installed only under a fresh channel: a failed
    // set-up ends the format here, before anything goes out unprotected.
    rc = Tavrik_SetupSecureMessageChannel(m_dev);
    if (rc)
        return rc;
    sm.set(1);

    // The same key is passed twice, so its value stays the same and the authentication that
    // follows can use it.
    rc = m_dev_mgr.ChangeDeviceAuth(1, key, key);
    if (rc)
        return rc;
    rc = m_dev_mgr.DeviceAuth(1, key);
    if (rc)
        return rc;
    // InitApp must come before InitFileSystem, which begins by verifying PIN 1, and that PIN is
    // installed here.
    rc = InitApp(m_dev, 0x2000, "root", so_pin, so_tries, user_pin, user_tries);
    if (rc)
        return rc;
    rc = InitFileSystem(m_dev, so_pin, serial, oemid);
    if (rc)
        return rc;
    // The sense is inverted: cd_switch 0 passes 1 to Tavrik_EnableCD and cd_switch 1 passes 0. Any
    // other value leaves the setting alone and ends with success.
    if (cd_switch == 0)
        return Tavrik_EnableCD(m_dev, 1);
    if (cd_switch == 1)
        return Tavrik_EnableCD(m_dev, 0);
    return 0;
}

// Creates the application folder and then its PINs, the SO PIN under id 1 and the user PIN under
// id 2. The folder has to come first, since a failure to create it ends the call before any PIN is
// sent.
int velquist_mscp::InitApp(void* handle, int fid, const char* name, const char* so_pin, int so_tries,
                           const char* user_pin, int user_tries)
{
    device_base* dev = static_cast<device_base*>(handle);
    struAccessControl ac11{0x11}, acff{0xFF};
    int rc = Tavrik_CreateDF(dev, cname(name), fid, &ac11, &ac11);
    if (rc)
        return rc;
    // These copies hold the PINs together with their lengths and wipe themselves at each return
    // below.
    pin_copy so(so_pin), user(user_pin);
    rc = Tavrik_InstallPin(dev, 1, ALG_PIN, so_tries, so.v, so.length, &acff, &acff, 0, 0x10, 0);
    if (rc)
        return rc;
    rc = Tavrik_InstallPin(dev, 2, ALG_PIN, user_tries, user.v, user.length, &acff, &acff, 1, 1, 0);
    if (rc)
        return rc;
    unsigned char empty[32];
    memset(empty, 0, sizeof empty);
    // The range is inclusive: ids 3 to 10 make eight slots of 32 bytes each.
    for (int id = 3; id <= 10; ++id)
        Tavrik_InstallSecretKey(dev, id, ALG_EMPTY_KEY, empty, 32, &acff, &acff, 0);
    return 0;
}

// Verifies the SO PIN, then creates and fills the card's base files. It works on the handle passed
// in, with managers of its own, not on the members. serial and oemid are fixed-size fields of 16
// and 12 bytes and are read in full without looking for a terminator; a null pointer leaves zeros
// in the file.
int velquist_mscp::InitFileSystem(void* handle, const char* so_pin, const char serial[16], const char oemid[12])
{
    device_base* dev = static_cast<device_base*>(handle);
    pin_mgr pins(dev);
    int rc = pins.VerifyPIN(1, so_pin, nullptr);
    if (rc)
        return rc;
    struAccessControl acff{0xFF}, ac10{0x10}, ac11{0x11}, ac00{0x00};
    // Of the 32 bytes of "cardid", the serial number takes 0 to 15 and the OEM identifier 18 to
    // 29. GetSN, SetSN, GetOEMID and FormatDevice rely on the same offsets.
    rc = Tavrik_CreateEF(dev, ZUMI_EF_BINARY, 0x2001, 0, 32, 0, cname("cardid"), &acff, &ac10, &ac00);
    if (rc)
        return rc;
    rc = Tavrik_CreateEF(dev, ZUMI_EF_BINARY, 0x2002, 0, 16, 0, cname("cardcf"), &acff, &ac11, &ac00);
    if (rc)
        return rc;
    rc = Tavrik_CreateEF(dev, ZUMI_EF_BINARY, 0x2003, 0, 16, 0, cname("cardapps"), &acff, &ac10, &ac00);
    if (rc)
        return rc;
    // An entry is eight bytes: the four letters of the folder created below, padded with zeros.
    char apps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};
    rc = Tavrik_UpdateBinaryName(dev, cname("cardapps"), 0, apps, 8, 1);
    if (rc)
        return rc;
    char sn[16], oem[12], cf[16];
    memset(sn, 0, sizeof sn);
    memset(oem, 0, sizeof oem);
    memset(cf, 0, sizeof cf);
    if (serial)
        memcpy(sn, serial, 16);
    if (oemid)
        memcpy(oem, oemid, 12);
    rc = Tavrik_UpdateBinaryName(dev, cname("cardid"), 0, sn, 16, 0);
    if (rc)
        return rc;
    rc = Tavrik_UpdateBinaryName(dev, cname("cardid"), 18, oem, 12, 1);
    if (rc)
        return rc;
    rc = Tavrik_UpdateBinaryName(dev, cname("cardcf"), 0, cf, 16, 1);
    if (rc)
        return rc;
    rc = Tavrik_CreateDF(dev, cname("mscp"), 0x4000, &acff, &ac11);
    if (rc)
        return rc;
    rc = Tavrik_CreateEF(dev, ZUMI_EF_BINARY, 0x4001, 0, (int)CMAP_FILE_SIZE, 0, cname(CMAPFILE_NAME), &acff, &ac11,
                         &ac00);
    if (rc)
        return rc;
    // The whole map is written, not just created, so that each record starts with key sizes of 0,
    // which DeleteContainer and GetContainerKeyInfo take to mean that there is no key pair.
    std::vector<unsigned char> zero(CMAP_FILE_SIZE, 0);
    return file_manager(dev).WriteFileToEnd(CMAPFILE_NAME, 0, zero.data(), CMAP_FILE_SIZE);
}

// ---- "cardid"

int velquist_mscp::GetSN(char* out)
{
    unsigned char buf[16];
    int n = 16;
    memset(buf, 0, sizeof buf);
    int rc = Tavrik_ReadBinaryName(m_dev, cname("cardid"), 0, 16, buf, &n);
    if (rc)
        return rc;
    // Copies exactly 16 bytes and adds no terminator, so out needs room for 16 and a caller
    // wanting text must terminate it. On failure out is not touched.
    if (out)
        memcpy(out, buf, 16);
    return 0;
}

// Copies as many bytes as the card returned, up to 12, without a terminator. After a short read
// the rest of out keeps its old content.
int velquist_mscp::GetOEMID(char* out)
{
    unsigned char buf[12];
    int n = 12;
    int rc = Tavrik_ReadBinaryName(m_dev, cname("cardid"), 18, 12, buf, &n);
    if (rc)
        return rc;
    if (out && n > 0)
        memcpy(out, buf, (size_t)n);
    return 0;
}

// Stores the given serial, cut at 16 characters or padded with zeros: "ABC" becomes three letters
// and 13 zero bytes. A null or empty serial means the device's own, fetched through GetDevInfo.
int velquist_mscp::SetSN(const char* serial)
{
    char sn[16];
    memset(sn, 0, sizeof sn);
    if (serial && serial[0]) {
        memcpy(sn, serial, strnlen(serial, 16));
    } else {
        _DevBaseInfo info;
        int rc = m_dev_mgr.GetDevInfo(&info);
        if (rc)
            return rc;
        memcpy(sn, info.serial, 16);
    }
    return Tavrik_UpdateBinaryName(m_dev, cname("cardid"), 0, sn, 16, 0);
}

// Only the low 16 bits of *out are replaced, so the caller must initialise it. With 0x12340000 in
// *out and folder id 0x4000 the result is 0x12344000.
int velquist_mscp::get_current_df(int* out)
{
    unsigned char buf[8];
    int n = sizeof buf;
    int rc = Tavrik_GetData(m_dev, 0x107, buf, &n);
    if (rc)
        return rc;
    uint16_t id = 0;
    if (!parse_current_df(buf, (size_t)n, &id))
        return ZUMI_ERR_BUFFER;
    if (out)
        *out = (int)(((unsigned)*out & 0xFFFF0000u) | id);
    return 0;
}

// ---- containers

int velquist_mscp::public_id(unsigned index, unsigned key_spec, int* id)
{
    // Null pointers stand for the ids that are not wanted. The id is worked out from index and key
    // spec without a device handle.
    return file_manager::GetKeyPairFID(index, key_spec, id, nullptr, nullptr, nullptr);
}

int velquist_mscp::private_id(unsigned index, unsigned key_spec, int* id)
{
    return file_manager::GetKeyPairFID(index, key_spec, nullptr, id, nullptr, nullptr);
}

// Selects the application folder, then asks for a free container. out is written only on success,
// so it keeps its old value when none is found.
int velquist_mscp::GetAvailableContainerId(unsigned* out)
{
    int rc = NavigateToMscp();
    if (rc)
        return rc;
    int index = 0;
    rc = m_cont_mgr.find_available_container(&index);
    if (rc == 0 && out)
        *out = (unsigned)index;
    return rc;
}

// The unnamed last parameter has no effect.
int velquist_mscp::CreateContainer(unsigned index, const char* name, int)
{
    int rc = NavigateToMscp();
    if (rc)
        return rc;
    return m_cont_mgr.create_container(index, name);
}

// Makes sure both key files exist; a file that is already there is accepted and kept. The result
// is that of the second creation, so SW_FILE_EXISTS can come back although all is well, and
// callers have to let it pass.
int velquist_mscp::create_key_files(int pub_id, int pri_id)
{
    struAccessControl acff{0xFF}, ac11{0x11}, ac00{0x00};
    char empty[1] = {0};
    int rc = Tavrik_CreateEF(m_dev, ZUMI_EF_PUBLIC_KEY, pub_id, 0, 0, 0, empty, &acff, &ac11, &ac11);
    if (rc && rc != SW_FILE_EXISTS)
        return rc;
    // The two files differ in their first access value: 0xFF for the public key, 0x00 for the
    // private one.
    rc = Tavrik_CreateEF(m_dev, ZUMI_EF_PRIVATE_KEY, pri_id, 0, 0, 0, empty, &ac00, &ac11, &ac11);
    if (rc && rc != SW_FILE_EXISTS)
        return rc;
    return rc;
}

// The container record is updated only after the card has generated the keys, so a failed
// generation does not leave a record of a pair that was never made.
int velquist_mscp::CreateContainerGen(unsigned index, unsigned key_spec, unsigned bits)
{
    int rc = GenerateContainerKeys(index, key_spec, bits);
    if (rc)
        return rc;
    return m_cont_mgr.generate_container_keypair(index, key_spec, bits);
}

// Does the card's half of CreateContainerGen: selects the folder, prepares the files and generates
// the pair, leaving the container record alone. CommitContainerKeyPair can record the pair later,
// together with a name.
int velquist_mscp::GenerateContainerKeys(unsigned index, unsigned key_spec, unsigned bits)
{
    int rc = NavigateToMscp();
    if (rc)
        return rc;
    int pub = 0, pri = 0;
    rc = file_manager::GetKeyPairFID(index, key_spec, &pub, &pri, nullptr, nullptr);
    if (rc)
        return rc;
    rc = create_key_files(pub, pri);
    if (rc && rc != SW_FILE_EXISTS)
        return rc;
    return Tavrik_AsymGenKeypair(m_dev, pub, pri, algorithm_of(bits), 0, 3);
}

// Records a pair that is already on the card, so index, key_spec and bits must be those given to
// GenerateContainerKeys. The folder is selected again because other commands may have run in
// between.
int velquist_mscp::CommitContainerKeyPair(unsigned index, unsigned key_spec, unsigned bits, const char* name)
{
    int rc = NavigateToMscp();
    if (rc)
        return rc;
    return m_cont_mgr.commit_keypair(index, key_spec, bits, name);
}

// Generates into key files that must already exist in the selected folder. It neither creates them
// nor touches the container record; use CreateContainerGen for the full sequence.
int velquist_mscp::GenRSAKeyPair(unsigned index, unsigned key_spec, unsigned bits)
{
    int pub = 0, pri = 0;
    int rc = file_manager::GetKeyPairFID(index, key_spec, &pub, &pri, nullptr, nullptr);
    if (rc)
        return rc;
    return Tavrik_AsymGenKeypair(m_dev, pub, pri, algorithm_of(bits), 0, 3);
}

// Sharing the RSA path works because algorithm_of picks the curve from bits, 256 or 521.
int velquist_mscp::GenECDSAKeyPair(unsigned index, unsigned key_spec, unsigned bits)
{
    return GenRSAKeyPair(index, key_spec, bits);
}

int velquist_mscp::CreateContainerImport(unsigned index, unsigned key_spec, unsigned bits, const void* pub_blob,
                                         const void* pri_blob, bool map_entry)
{
    int rc = NavigateToMscp();
    if (rc)
        return rc;
    int pub = 0, pri = 0;
    rc = file_manager::GetKeyPairFID(index, key_spec, &pub, &pri, nullptr, nullptr);
    if (rc)
        return rc;
    rc = create_key_files(pub, pri);
    if (rc && rc != SW_FILE_EXISTS)
        return rc;
    // With a blob missing, the call stops after preparing the folder and files. The single-key
    // ECDSA imports use it this way. rc may be SW_FILE_EXISTS here, which then becomes the result.
    if (!pub_blob || !pri_blob)
        return rc;
    // The size decides how the untyped blobs are read: 256 and 521 as ECC structures, 1024 and
    // 2048 as RSA ones. A wrong size would make the casts read the wrong structure.
    if (bits < 1024)
        rc = ImportExtECDSAKeyPair(index, key_spec, bits, static_cast<const struECCPrivateBlob*>(pri_blob),
                                   static_cast<const struECCPublicBlob*>(pub_blob));
    else
        rc = ImportExtRSAKeyPair(index, key_spec, bits, static_cast<const struRSAPrivateBlob*>(pri_blob),
                                 static_cast<const struRSAPublicBlob*>(pub_blob));
    if (rc || !map_entry)
        return rc;
    return m_cont_mgr.import_container_keypair(index, key_spec, bits);
}

// Agrees a key with the card, wraps the private blob (bit length turned
// big-endian) under it and imports it.
int velquist_mscp::import_private(int pub_id, int pri_id, unsigned long algorithm, const void* blob, unsigned size)
{
    // The key-encryption key comes from a fresh agreement with the card for each import, so the
    // private key does not cross to the card in the clear.
    unsigned char kek[32];
    int kek_length = sizeof kek;
    int rc = Tavrik_KASSessionKey(m_dev, 1, ALG_AUTH_KEY, kek, &kek_length);
    if (rc)
        return rc;
    // Working on a copy leaves the caller's blob in its own byte order and gives a buffer that can
    // be wiped afterwards.
    std::vector<unsigned char> plain((const unsigned char*)blob, (const unsigned char*)blob + size);
    // Reverses the four bytes of the bit length: 2048 is stored little-endian as 00 08 00 00 and
    // becomes 00 00 08 00. The blob must therefore begin with that field.
    std::swap(plain[0], plain[3]);
    std::swap(plain[1], plain[2]);
    std::vector<unsigned char> wrapped(2048);
    // Passed in as the capacity of the buffer and read back as the wrapped length.
    int wrapped_length = (int)wrapped.size();
    rc = Tavrik_SoftAESKeyWrap(kek, 32, plain.data(), (int)size, wrapped.data(), &wrapped_length);
    // Both secrets are cleared before rc is tested, so a failed wrap leaves neither of them in
    // memory.
    zq_wipe(kek, sizeof kek);
    zq_wipe(plain.data(), plain.size());
    if (rc == 0)
        rc = Tavrik_AsymWrapImportPri(m_dev, 1, pri_id, pub_id, algorithm, 0, 3, wrapped.data(), wrapped_length);
    zq_wipe(wrapped.data(), wrapped.size());
    return rc;
}

// An external key pair: the public blob as it stands, then the private one
// wrapped.
int velquist_mscp::import_ext_keypair(unsigned index, unsigned key_spec, unsigned bits, const void* pri,
                                      unsigned pri_size, const void* pub, unsigned pub_size)
{
    int pub_id = 0, pri_id = 0;
    int rc = file_manager::GetKeyPairFID(index, key_spec, &pub_id, &pri_id, nullptr, nullptr);
    if (rc)
        return rc;
    if (!pri || !pub)
        return ZUMI_ERR_ENCODE;
    unsigned long algorithm = algorithm_of(bits);
    std::vector<unsigned char> pub_copy((const unsigned char*)pub, (const unsigned char*)pub + pub_size);
    // The public half goes first; if the card refuses it, the private key is never wrapped or
    // sent.
    rc = Tavrik_AsymImportPub(m_dev, pub_id, algorithm, 0, 3, pub_copy.data(), (int)pub_size);
    if (rc)
        return rc;
    return import_private(pub_id, pri_id, algorithm, pri, pri_size);
}

// sizeof looks only at the type, so a null pointer is not read here and import_ext_keypair can
// reject it. The full structure is sent whatever the key size.
int velquist_mscp::ImportExtRSAKeyPair(unsigned index, unsigned key_spec, unsigned bits, const struRSAPrivateBlob* pri,
                                       const struRSAPublicBlob* pub)
{
    return import_ext_keypair(index, key_spec, bits, pri, sizeof *pri, pub, sizeof *pub);
}

int velquist_mscp::ImportExtECDSAKeyPair(unsigned index, unsigned key_spec, unsigned bits,
                                         const struECCPrivateBlob* pri, const struECCPublicBlob* pub)
{
    return import_ext_keypair(index, key_spec, bits, pri, sizeof *pri, pub, sizeof *pub);
}

int velquist_mscp::ImportECDSAPubKey(unsigned index, unsigned key_spec, const struECCPublicBlob* pub, bool map_entry)
{
    int pub_id = 0, pri_id = 0;
    int rc = file_manager::GetKeyPairFID(index, key_spec, &pub_id, &pri_id, nullptr, nullptr);
    if (rc)
        return rc;
    if (!pub)
        return ZUMI_ERR_ENCODE;
    // With null blobs this only selects the application folder and creates the key files; the
    // import itself follows below.
    CreateContainerImport(index, key_spec, pub->BitLen, nullptr, nullptr);
    struECCPublicBlob copy = *pub;
    rc = Tavrik_AsymImportPub(m_dev, pub_id, algorithm_of(pub->BitLen), 0, 3, (unsigned char*)&copy, sizeof copy);
    if (rc || !map_entry)
        return rc;
    return m_cont_mgr.import_container_keypair(index, key_spec, pub->BitLen);
}

// Imports the private half alone, as ImportECDSAPubKey does the public one. When the halves arrive
// in separate calls, map_entry lets the caller choose which of them records the pair.
int velquist_mscp::ImportECDSAPriKey(unsigned index, unsigned key_spec, const struECCPrivateBlob* pri, bool map_entry)
{
    int pub_id = 0, pri_id = 0;
    int rc = file_manager::GetKeyPairFID(index, key_spec, &pub_id, &pri_id, nullptr, nullptr);
    if (rc)
        return rc;
    if (!pri)
        return ZUMI_ERR_ENCODE;
    CreateContainerImport(index, key_spec, pri->BitLen, nullptr, nullptr);
    // BitLen is used here in host order; import_private turns it round only in its own copy.
    rc = import_private(pub_id, pri_id, algorithm_of(pri->BitLen), pri, sizeof *pri);
    if (rc || !map_entry)
        return rc;
    return m_cont_mgr.import_container_keypair(index, key_spec, pri->BitLen);
}

int velquist_mscp::delete_key_files(unsigned index, unsigned key_spec)
{
    int pub = 0, pri = 0;
    int rc = file_manager::GetKeyPairFID(index, key_spec, &pub, &pri, nullptr, nullptr);
    if (rc)
        return rc;
    for (int id : {pub, pri}) {
        rc = Tavrik_DeleteFileById(m_dev, id);
        // A file that is already gone counts as deleted, so a deletion that broke off halfway can
        // be repeated.
        if (rc && rc != SW_FILE_NOT_FOUND)
            return rc;
    }
    return 0;
}

// Deletes the key files first and changes the map last. If a file cannot be deleted, the map still
// lists the pair and a second attempt finds it again. A non-zero whole removes the container
// itself; otherwise only its key pairs are cleared.
int velquist_mscp::DeleteContainer(unsigned index, int whole)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    // Only the key files the container map lists: a key size of 0 says
    // that the container holds no such pair.
    _CONTAINER_MAP_RECORD map;
    memset(&map, 0, sizeof map);
    int rc = m_cont_mgr.get_container_info(index, &map, nullptr);
    if (rc)
        return rc;
    if (map.wKeyExchangeKeySizeBits && (rc = delete_key_files(index, KEYSPEC_EXCHANGE)) != 0)
        return rc;
    if (map.wSigKeySizeBits && (rc = delete_key_files(index, KEYSPEC_SIGNATURE)) != 0)
        return rc;
    if (whole)
        return m_cont_mgr.delete_container(index);
    return m_cont_mgr.delete_container_keypair(index, 3);
}

// Unlike DeleteContainer, this does not consult the map first, since delete_key_files tolerates
// missing files. For any other key_spec no file is deleted and the container manager alone decides
// the outcome.
int velquist_mscp::DeleteContainerKeyPair(unsigned index, unsigned key_spec)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    if (key_spec == KEYSPEC_EXCHANGE || key_spec == KEYSPEC_SIGNATURE) {
        int rc = delete_key_files(index, key_spec);
        if (rc)
            return rc;
    }
    return m_cont_mgr.delete_container_keypair(index, key_spec);
}

// On success has_keys is set in either case, but the sizes and the key type only when some pair
// exists, so callers should initialise them. With just a 2048-bit exchange pair, has_keys is 1,
// sig_bits 0 and exch_bits 2048.
int velquist_mscp::GetContainerKeyInfo(unsigned index, int* has_keys, unsigned* sig_bits, unsigned* exch_bits,
                                       unsigned* sig_key_type)
{
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    _CONTAINER_MAP_RECORD map;
    _ContInfo record;
    int rc = m_cont_mgr.get_container_info(index, &map, &record);
    if (rc)
        return rc;
    bool any = map.wSigKeySizeBits != 0 || map.wKeyExchangeKeySizeBits != 0;
    if (has_keys)
        *has_keys = any ? 1 : 0;
    if (any) {
        if (sig_bits)
            *sig_bits = map.wSigKeySizeBits;
        if (exch_bits)
            *exch_bits = map.wKeyExchangeKeySizeBits;
        if (sig_key_type)
            *sig_key_type = record.sig_pub.key_type;
    }
    return 0;
}

int velquist_mscp::GetContainerKeyInfo(unsigned index, int* has_keys, unsigned* sig_bits, unsigned* exch_bits)
{
    return GetContainerKeyInfo(index, has_keys, sig_bits, exch_bits, nullptr);
}

// ---- key operations

namespace {
// Runs a card call that takes an int in/out length for an unsigned one.
template <class F>
int with_length(unsigned* length, F call)
{
    if (!length)
        return ZUMI_ERR_BUFFER;
    // Lengths above the int range are capped: 0x80000000 would turn negative, so 0x7FFFFFFF is
    // passed instead. The caller's length changes only when the call succeeds.
    int n = *length > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)*length;
    int rc = call(&n);
    if (rc == 0)
        *length = (unsigned)n;
    return rc;
}
}  // namespace

int velquist_mscp::RSADecrypt(unsigned index, unsigned key_spec, const unsigned char* in, unsigned in_length,
                              unsigned char* out, unsigned* out_length)
{
    int id = 0;
    int rc = private_id(index, key_spec, &id);
    if (rc)
        return rc;
    // A null input counts as empty whatever its length says, so no null pointer is read. The other
    // key operations below that take input do the same.
    std::vector<unsigned char> data(in, in + (in ? in_length : 0));
    return with_length(out_length, [&](int* n) {
        return Tavrik_AsymPrivateDecryption(m_dev, id, data.data(), (int)data.size(), out, n);
    });
}

int velquist_mscp::RSASign(unsigned index, unsigned key_spec, unsigned long hash_id, const unsigned char* data,
                           unsigned length, unsigned char* signature, unsigned* signature_length)
{
    int id = 0;
    int rc = private_id(index, key_spec, &id);
    if (rc)
        return rc;
    std::vector<unsigned char> copy(data, data + (data ? length : 0));
    return with_length(signature_length, [&](int* n) {
        return Tavrik_AsymSign(m_dev, id, hash_id, copy.data(), (int)copy.size(), signature, n);
    });
}

int velquist_mscp::RSASign(unsigned index, unsigned key_spec, unsigned char* signature, unsigned* signature_length)
{
    int id = 0;
    int rc = private_id(index, key_spec, &id);
    if (rc)
        return rc;
    return with_length(signature_length, [&](int* n) { return Tavrik_AsymSignHash(m_dev, id, signature, n); });
}

int velquist_mscp::RSAPrivate(unsigned index, unsigned key_spec, const unsigned char* in, unsigned length,
                              unsigned char* out, unsigned* out_length)
{
    int id = 0;
    int rc = private_id(index, key_spec, &id);
    if (rc)
        return rc;
    std::vector<unsigned char> data(in, in + (in ? length : 0));
    return with_length(out_length, [&](int* n) {
        return Tavrik_AsymPrivateOperation(m_dev, id, data.data(), (int)data.size(), out, n);
    });
}

int velquist_mscp::RSAPublic(unsigned index, unsigned key_spec, const unsigned char* in, unsigned length,
                             unsigned char* out, unsigned* out_length)
{
    int id = 0;
    // This operation works on the public key file, where decryption and signing use the private
    // one.
    int rc = public_id(index, key_spec, &id);
    if (rc)
        return rc;
    std::vector<unsigned char> data(in, in + (in ? length : 0));
    return with_length(out_length, [&](int* n) {
        return Tavrik_AsymPublicOperation(m_dev, id, data.data(), (int)data.size(), out, n);
    });
}

// Nothing on the RSASign path is specific to RSA: it passes on the key file id, hash id and data,
// so an ECDSA key in that file works the same way.
int velquist_mscp::ECDSASign(unsigned index, unsigned key_spec, unsigned long hash_id, const unsigned char* data,
                             unsigned length, unsigned char* signature, unsigned* signature_length)
{
    return RSASign(index, key_spec, hash_id, data, length, signature, signature_length);
}

int velquist_mscp::ExportPublicKey(unsigned index, unsigned key_spec, unsigned char* buffer, unsigned* length)
{
    int id = 0;
    int rc = public_id(index, key_spec, &id);
    if (rc)
        return rc;
    unsigned long algorithm = 0;
    int o1 = 0, o2 = 0;
    // The key is exported into a local buffer first, because the size the caller must provide
    // depends on the algorithm, which is known only once the card has answered.
    std::vector<unsigned char> blob(2048);
    int n = (int)blob.size();
    rc = Tavrik_AsymExportPub(m_dev, id, &algorithm, &o1, &o2, blob.data(), &n);
    if (rc)
        return rc;
    unsigned capacity;
    if (algorithm == CARD_ALGO_EC_P256 || algorithm == CARD_ALGO_EC_P521)
        capacity = sizeof(struECCPublicBlob);
    else if (algorithm == CARD_ALGO_RSA_1024 || algorithm == CARD_ALGO_RSA_2048)
        capacity = sizeof(struRSAPublicBlob);
    else
        return MSCP_UNKNOWN_ALGORITHM;
    // The caller must offer room for the whole structure even if the card returned fewer bytes.
    // When the buffer is too small, *length stays as it was and does not report the size needed.
    if (!length || !buffer || *length < capacity || n < 0 || (unsigned)n > capacity)
        return MSCP_BUFFER_SMALL;
    memcpy(buffer, blob.data(), (size_t)n);
    *length = (unsigned)n;
    return 0;
}

// ---- certificates outside containers

int velquist_mscp::ImportRootCertficateP7B(const unsigned char* data, unsigned length)
{
    // The file is created with exactly the length of the new data, so an older one has to go
    // first. On the first import there is none to delete.
    DeleteFileByName("msroots");
    int rc = CreateBinFile("msroots", length, 0xFF, 0x11);
    if (rc)
        return rc;
    return WriteFile("msroots", 0, data, length);
}

int velquist_mscp::DeleteRootCertificateP7B() { return DeleteFileByName("msroots"); }

// Takes the first unused of ten numbered certificate files: if numbers 0 and 1 exist, the
// certificate goes into number 2. Creating the file is itself the test, so no listing is needed.
// name, if given, receives the chosen file name with its terminator and must have room for it, at
// most 16 bytes.
int velquist_mscp::ImportStandaloneCertificate(const unsigned char* cert, unsigned length, char* name)
{
    char file[16];
    int id = 0, rc = SW_FILE_EXISTS;
    for (unsigned n = 0; n < 10; ++n) {
        file_manager::GetCertFileName(n, file, &id);
        rc = CreateBinFile(file, length, 0xFF, 0x11);
        if (rc == SW_FILE_EXISTS)
            continue;
        if (rc)
            return rc;
        break;
    }
    // rc still has this value only if all ten names were taken, as success or another error has
    // left the loop differently.
    if (rc == SW_FILE_EXISTS)
        return SW_FILE_EXISTS;
    rc = WriteFile(file, 0, cert, length);
    if (rc)
        return rc;
    if (name)
        strcpy(name, file);
    return 0;
}

// Lists the file ids of the selected folder and turns those of standalone certificates into names.
// *length is the capacity of names on entry and receives the count written when there is any.
int velquist_mscp::GetStandaloneCertificates(char* names, unsigned* length)
{
    if (!length)
        return ZUMI_ERR_BUFFER;
    std::vector<unsigned char> ids(2048);
    int n = (int)ids.size();
    int rc = m_file_mgr.EnumEFIDs(ids.data(), &n);
    if (rc)
        return rc;
    unsigned written = 0;
    rc = standalone_cert_names(ids.data(), (size_t)n, names, *length, &written);
    if (rc)
        return rc;
    if (written)
        *length = written;
    return 0;
}

// "cardcf" lies in the root folder, so the call leaves the application folder and arranges the way
// back even if the update failed. The result is that of the update, not of the folder change.
int velquist_mscp::IncreaseCardCF(unsigned char* seen, unsigned char* written)
{
    NavigateToRoot();
    int rc = bump_card_cf(seen, written);
    // Back in the application folder before whatever the call sends next
    // (nothing when the call ends here).
    if (!m_dev || !m_dev->reselect_before_next())
        NavigateToMscp();
    return rc;
}

// Reads the six bytes, advances them and writes them back. Byte 0 is set to 1, byte 1 is a counter
// wrapping from 255 to 0, and bytes 2 and 4 begin 16-bit little-endian counters. 01 05 FF 00 03 00
// becomes 01 06 00 01 04 00. seen gets the values before the change, written the new ones and only
// after the card has stored them.
int velquist_mscp::bump_card_cf(unsigned char* seen, unsigned char* written)
{
    unsigned char cf[6];
    unsigned got = 0;
    memset(cf, 0, sizeof cf);
    int rc = ReadFile("cardcf", 0, 6, cf, &got);
    if (rc)
        return rc;
    if (seen)
        memcpy(seen, cf, sizeof cf);
    cf[0] = 1;
    cf[1] = (unsigned char)(cf[1] + 1);
    for (int at : {2, 4}) {
        unsigned v = (unsigned)(cf[at] | cf[at + 1] << 8) + 1;
        cf[at] = (unsigned char)v;
        cf[at + 1] = (unsigned char)(v >> 8);
    }
    rc = WriteFile("cardcf", 0, cf, 6);
    if (rc)
        return rc;
    if (written)
        memcpy(written, cf, sizeof cf);
    return 0;
}

// Keeps the certificate flags of a container record in step with file operations. "ksc" in the
// name means the signature certificate, "kxc" the exchange one. Other names and operations return
// 0 without touching the card, so it can be called for any file.
int velquist_mscp::UpdateContainer(const char* file_name, int operation)
{
    bool present;
    if (operation == FILE_OP_CREATED || operation == FILE_OP_WRITTEN)
        present = true;
    else if (operation == FILE_OP_DELETED)
        present = false;
    else
        return 0;
    if (!file_name)
        return 0;
    int key_spec;
    if (strstr(file_name, "ksc"))
        key_spec = KEYSPEC_SIGNATURE;
    else if (strstr(file_name, "kxc"))
        key_spec = KEYSPEC_EXCHANGE;
    else
        return 0;
    if (strlen(file_name) < 3)
        return 0;
    // The number follows the three-letter tag and is read as decimal, so "ksc03" gives index 3 and
    // a leading zero does not switch to octal.
    unsigned long index = strtoul(file_name + 3, nullptr, 10);
    if (index >= CMAP_RECORDS)
        return CARDAPP_NO_CONTAINER;
    _ContInfo record;
    int rc = m_cont_mgr.get_container_info((unsigned)index, nullptr, &record);
    if (rc)
        return rc;
    // A reference into record, so setting the flag below changes the structure that is written
    // back.
    uint8_t& flag = key_spec == KEYSPEC_SIGNATURE ? record.sig_cert_present : record.exch_cert_present;
    uint8_t want = present ? 1 : 0;
    // When the flag is already right, as after rewriting an existing certificate, the write to the
    // card is saved.
    if (flag == want)
        return 0;
    flag = want;
    return m_cont_mgr.update_container_info((unsigned)index, nullptr, &record);
}
