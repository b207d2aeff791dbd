/*
 * Puts the device, PIN, file and container managers behind one object and adds the operations that
 * combine them. The inline methods pass their arguments on unchanged and return the manager's own
 * result, so error codes keep the meaning the manager gave them. The methods that are only
 * declared here cover formatting, key pairs, key operations, certificates outside containers and
 * the change counters. A key pair can be built in two steps: the key files come first, and the
 * container map entry is written last and makes the pair visible.
 */
#pragma once
// The card application: one object over one device handle through which the
// PKCS#11 layer reaches the card's files, key containers, keys, PINs and
// device functions.
#include "cardapp/card_records.h"
#include "cardapp/container_mgr.h"
#include "cardapp/dev_mgr.h"
#include "cardapp/file_manager.h"
#include "cardapp/pin_mgr.h"
#include "card/zumi_key_records.h"

// The declaration is enough here, because this header only stores and returns a pointer to the
// device.
class device_base;

// Arguments of UpdateContainer.
enum enmFileOperation { FILE_OP_CREATED = 1, FILE_OP_WRITTEN = 3, FILE_OP_DELETED = 4 };

// The 32-bit value the module sends with the format command.
const unsigned long MSCP_FORMAT_VALUE = 0x20000;

// Results of ExportPublicKey besides the card's.
const int MSCP_BUFFER_SMALL = 1;
// Both values are small integers that share the return channel with results from the card. A
// buffer that is too small gives 1 in ExportPublicKey, but 3 in GetContainerCertificate and
// GetStandaloneCertificates, so the checks cannot be swapped between these calls.
const int MSCP_UNKNOWN_ALGORITHM = 2;

class velquist_mscp {
public:
    velquist_mscp();
    // Without explicit, a pointer to some other object could turn into a velquist_mscp unnoticed,
    // since object pointers convert to void* by themselves.
    explicit velquist_mscp(void* handle);
    velquist_mscp(void* handle, void* p, void* q);
    ~velquist_mscp();
    // Deleting the copies also suppresses the implicit moves. Pass the object by reference or
    // pointer; a second object on the same device has to be built from the handle.
    velquist_mscp(const velquist_mscp&) = delete;
    velquist_mscp& operator=(const velquist_mscp&) = delete;

    // Takes the same arguments as the three-argument constructor, but can report a result, which a
    // constructor cannot return.
    int Init(void* handle, void* p, void* q);
    // Gives out the pointer held at this moment. A caller that stores it does not notice when the
    // object is later given another device.
    device_base* handle() const { return m_dev; }

    // Device manager.
    int SetLabel(const char* label) { return m_dev_mgr.SetLabel(label); }
    int GetDevInfo(_DevBaseInfo* out) { return m_dev_mgr.GetDevInfo(out); }
    int GetDevVersion(_DevVersionInfo* out) { return m_dev_mgr.GetDevVersion(out); }
    int GetDevStorageInfo(_DevStorageInfo* out) { return m_dev_mgr.GetDevStorageInfo(out); }
    int GenRandom(unsigned char* buffer, unsigned length) { return m_dev_mgr.GenRandom(buffer, length); }
    // The 32 in the parameter is not checked by the compiler, because an array parameter is a
    // plain pointer. The caller must supply 32 readable bytes; g_dev_auth_key has 33, the last
    // being its terminating NUL.
    int DeviceAuth(int key_id, const unsigned char key[32]) { return m_dev_mgr.DeviceAuth(key_id, key); }
    int ChangeDeviceAuth(int key_id, const unsigned char current[32], const unsigned char next[32])
    {
        return m_dev_mgr.ChangeDeviceAuth(key_id, current, next);
    }
    int GetAuthenticationState(unsigned* state) { return m_dev_mgr.GetAuthenticationState(state); }
    int GetWorkingMode(unsigned* mode) { return m_dev_mgr.GetWorkingMode(mode); }

    // PIN manager.
    int GetChallenge(unsigned char* buffer, int length) { return m_pin_mgr.GetChallenge(buffer, length); }
    // This overload has no length, so text must end with a NUL. Bytes without a terminator belong
    // in the overload below, which takes a length.
    int VerifyPIN(int pin, const char* text, unsigned* tries) { return m_pin_mgr.VerifyPIN(pin, text, tries); }
    // The bytes are taken as text up to their first NUL; nothing beyond
    // min(length, 32) bytes is read.
    int VerifyPIN(int pin, const unsigned char* bytes, unsigned length, unsigned* tries);
    int ClearSecureState(int value) { return m_pin_mgr.ClearSecureState(value); }
    int ChangePIN(int pin, const char* old_pin, const char* new_pin, unsigned* tries)
    {
        return m_pin_mgr.ChangePIN(pin, old_pin, new_pin, tries);
    }
    // The argument order differs from the other PIN calls: the SO PIN comes first and the number
    // of the PIN to unblock second.
    int UnblockPin(const char* so_pin, int pin, const char* new_pin, unsigned* tries)
    {
        return m_pin_mgr.UnblockPin(so_pin, pin, new_pin, tries);
    }
    int UnloadPin(int pin, const char* new_pin) { return m_pin_mgr.UnloadPin(pin, new_pin); }
    int GetPINInfo(int pin, unsigned* remaining, unsigned* state)
    {
        return m_pin_mgr.GetPINInfo(pin, remaining, state);
    }
    // The response is binary and may contain zero bytes, hence the explicit length. It answers a
    // challenge, so GetChallenge has to run before it.
    int VerifyPIN_byChallengeResponse(int pin, const unsigned char* response, unsigned length, unsigned* tries)
    {
        return m_pin_mgr.VerifyPIN_byChallengeResponse(pin, response, length, tries);
    }
    // Two pointer and length pairs follow each other here. The new PIN is passed with its length
    // too, unlike in UnblockPin, where only the terminator marks its end.
    int UnblockPin_byChallengeResponse(int pin, const unsigned char* response, unsigned response_length,
                                       const char* new_pin, unsigned new_length, unsigned* tries)
    {
        return m_pin_mgr.UnblockPin_byChallengeResponse(pin, response, response_length, new_pin, new_length, tries);
    }
    int ChangePIN_byChallengeResponse(int pin, const unsigned char* response, unsigned response_length,
                                      const char* new_pin, unsigned new_length, unsigned* tries)
    {
        return m_pin_mgr.ChangePIN_byChallengeResponse(pin, response, response_length, new_pin, new_length, tries);
    }

    // File manager.
    int NavigateToRoot() { return m_file_mgr.NavigateToRoot(); }
    int NavigateToMscp() { return m_file_mgr.NavigateToMscp(); }
    // Navigation changes state that outlasts the call: bump_card_cf, for one, works in whatever
    // folder is current. Code that moves elsewhere must select the folder it needs again before
    // such a call.
    int NavigateToDirectory(const char* name) { return m_file_mgr.NavigateToDirectory(name); }
    int CreateDF(const char* name, unsigned char first, unsigned char second)
    {
        return m_file_mgr.CreateDF(name, first, second);
    }
    int DeleteDF(const char* name) { return m_file_mgr.DeleteDF(name); }
    int CreateBinFile(const char* name, unsigned size, unsigned char first, unsigned char second)
    {
        return m_file_mgr.CreateBinFile(name, size, first, second);
    }
    int DeleteFileByName(const char* name) { return m_file_mgr.DeleteFileByName(name); }
    int ReadFile(const char* name, unsigned offset, unsigned length, unsigned char* buffer, unsigned* read)
    {
        return m_file_mgr.ReadFile(name, offset, length, buffer, read);
    }
    int WriteFile(const char* name, unsigned offset, const unsigned char* data, unsigned length)
    {
        return m_file_mgr.WriteFile(name, offset, data, length);
    }
    int GetFileProp(const char* name, struFILE* out) { return m_file_mgr.GetFileProp(name, out); }
    int GetDFProp(const char* name, struFILE* out) { return m_file_mgr.GetDFProp(name, out); }
    int GetFileAC(const char* name, unsigned char* first, unsigned char* second)
    {
        return m_file_mgr.GetFileAC(name, first, second);
    }
    int GetDFAC(const char* name, unsigned char* first, unsigned char* second)
    {
        return m_file_mgr.GetDFAC(name, first, second);
    }
    int EnumFiles(int ignored, char* names, unsigned* length) { return m_file_mgr.EnumFiles(ignored, names, length); }

    // Container manager.
    int GetContainerNumber(unsigned* count) { return m_cont_mgr.get_container_number(count); }
    // The map is handed over as raw bytes, while GetContainerInfo fills a single typed
    // _CONTAINER_MAP_RECORD.
    int GetAllContainersInfo(uint8_t* map, _ContInfo* records, int* count)
    {
        return m_cont_mgr.get_all_container_info(map, records, count);
    }
    // *length: capacity on entry; a certificate that does not fit gives 3.
    int GetContainerCertificate(unsigned index, unsigned key_spec, unsigned char* buffer, unsigned* length)
    {
        return m_cont_mgr.get_container_certificate(index, key_spec, buffer, length);
    }
    int ImportContainerCertificate(unsigned index, unsigned key_spec, const unsigned char* cert, unsigned length)
    {
        return m_cont_mgr.import_container_certificate(index, key_spec, cert, length);
    }
    int WriteContainerCertificateFile(unsigned index, unsigned key_spec, const unsigned char* cert, unsigned length)
    {
        return m_cont_mgr.write_certificate_file(index, key_spec, cert, length);
    }
    int DeleteContainerCertificate(unsigned index, unsigned key_spec)
    {
        return m_cont_mgr.delete_container_certificate(index, key_spec);
    }
    // Pairs with SetContainerInfo: the same two records are outputs here and const inputs there,
    // so one container's data can be read, changed and written back.
    int GetContainerInfo(unsigned index, _CONTAINER_MAP_RECORD* map, _ContInfo* record);
    int SetContainerInfo(unsigned index, const _CONTAINER_MAP_RECORD* map, const _ContInfo* record);

    // Format and its two halves.
    int FormatDevice(const unsigned char key[32], const unsigned char info[128], int mode, unsigned long value,
                     const char* so_pin, int so_tries, const char* user_pin, int user_tries, int cd_switch);
    int InitApp(void* handle, int fid, const char* name, const char* so_pin, int so_tries, const char* user_pin,
                int user_tries);
    int InitFileSystem(void* handle, const char* so_pin, const char serial[16], const char oemid[12]);

    // "cardid": out receives 16 characters (GetSN) or the bytes read (GetOEMID, at most 12).
    int GetSN(char* out);
    // Neither call takes a capacity, so the buffer must already have room for 16 or 12 bytes. No
    // terminating NUL is promised; a caller that wants a string adds it.
    int GetOEMID(char* out);
    int SetSN(const char* serial);
    int get_current_df(int* out);

    // Containers.
    int GetAvailableContainerId(unsigned* out);
    int CreateContainer(unsigned index, const char* name, int first);
    // Takes no container name. In the two-step way, the name is given to CommitContainerKeyPair,
    // which uses it only when the map entry is free.
    int CreateContainerGen(unsigned index, unsigned key_spec, unsigned bits);
    // The key files and the card's key generation only; the map entry is
    // left for CommitContainerKeyPair.
    int GenerateContainerKeys(unsigned index, unsigned key_spec, unsigned bits);
    // Writes the map entry (name when the entry is free, flags, key size):
    // the one write after which the container holds the pair.
    int CommitContainerKeyPair(unsigned index, unsigned key_spec, unsigned bits, const char* name);
    // The RSA sizes that algorithm_of knows are 1024 and 2048; it answers 0 for others, such as
    // 4096.
    int GenRSAKeyPair(unsigned index, unsigned key_spec, unsigned bits);
    // The EC sizes are 256 and 521, not 512. A 521-bit value takes 66 bytes, because 65 bytes hold
    // only 520 bits.
    int GenECDSAKeyPair(unsigned index, unsigned key_spec, unsigned bits);
    // map_entry false: the key files only; CommitContainerKeyPair shows the pair.
    int CreateContainerImport(unsigned index, unsigned key_spec, unsigned bits, const void* pub_blob,
                              const void* pri_blob, bool map_entry = true);
    // The private blob comes before the public one, the reverse of CreateContainerImport. There
    // both are const void*, so the compiler does not catch a swap; here the blob types differ and
    // it does.
    int ImportExtRSAKeyPair(unsigned index, unsigned key_spec, unsigned bits, const struRSAPrivateBlob* pri,
                            const struRSAPublicBlob* pub);
    int ImportExtECDSAKeyPair(unsigned index, unsigned key_spec, unsigned bits, const struECCPrivateBlob* pri,
                              const struECCPublicBlob* pub);
    // A pair brought in as two halves can pass false for both and then call CommitContainerKeyPair
    // once, so that the map does not show a container with only half of its pair.
    int ImportECDSAPubKey(unsigned index, unsigned key_spec, const struECCPublicBlob* pub, bool map_entry = true);
    int ImportECDSAPriKey(unsigned index, unsigned key_spec, const struECCPrivateBlob* pri, bool map_entry = true);
    int DeleteContainer(unsigned index, int whole);
    int DeleteContainerKeyPair(unsigned index, unsigned key_spec);
    // The key type output matters less than it seems for known sizes: algorithm_of assigns 1024
    // and 2048 to RSA and 256 and 521 to EC, so the size alone tells them apart.
    int GetContainerKeyInfo(unsigned index, int* has_keys, unsigned* sig_bits, unsigned* exch_bits,
                            unsigned* sig_key_type);
    int GetContainerKeyInfo(unsigned index, int* has_keys, unsigned* sig_bits, unsigned* exch_bits);
    // The argument has no influence: every key spec gives 3.
    static int KeySpec2Usage(unsigned) { return 3; }

    // Key operations.
    int RSADecrypt(unsigned index, unsigned key_spec, const unsigned char* in, unsigned in_length, unsigned char* out,
                   unsigned* out_length);
    // An RSA signature is as long as the modulus, so a 2048-bit key needs room for 256 bytes and a
    // 1024-bit key for 128.
    int RSASign(unsigned index, unsigned key_spec, unsigned long hash_id, const unsigned char* data, unsigned length,
                unsigned char* signature, unsigned* signature_length);
    int RSASign(unsigned index, unsigned key_spec, unsigned char* signature, unsigned* signature_length);
    int RSAPrivate(unsigned index, unsigned key_spec, const unsigned char* in, unsigned length, unsigned char* out,
                   unsigned* out_length);
    int RSAPublic(unsigned index, unsigned key_spec, const unsigned char* in, unsigned length, unsigned char* out,
                  unsigned* out_length);
    // A signature consists of two numbers of the curve's size. At 521 bits that is 2 * 66 = 132
    // bytes before any encoding is added.
    int ECDSASign(unsigned index, unsigned key_spec, unsigned long hash_id, const unsigned char* data, unsigned length,
                  unsigned char* signature, unsigned* signature_length);
    // The result may be MSCP_BUFFER_SMALL or MSCP_UNKNOWN_ALGORITHM from this module, or a result
    // of the card; compare with the two constants before reading it as a card error.
    int ExportPublicKey(unsigned index, unsigned key_spec, unsigned char* buffer, unsigned* length);

    // Certificates outside containers.
    int ImportRootCertficateP7B(const unsigned char* data, unsigned length);
    int DeleteRootCertificateP7B();
    // name receives "certNN" and a NUL (at least 7 bytes).
    int ImportStandaloneCertificate(const unsigned char* cert, unsigned length, char* name);
    // *length: capacity on entry; names that do not fit give 3.
    int GetStandaloneCertificates(char* names, unsigned* length);

    // seen and written (6 bytes each, optional) receive the counters read
    // before and written by the bump.
    int IncreaseCardCF(unsigned char* seen = nullptr, unsigned char* written = nullptr);
    // Reads and writes the counters of "cardcf" in the current folder.
    int bump_card_cf(unsigned char* seen = nullptr, unsigned char* written = nullptr);
    // The parameter is a plain int, so the compiler also accepts numbers outside enmFileOperation,
    // whose values are 1, 3 and 4 with no 2.
    int UpdateContainer(const char* file_name, int operation);

    static void ReverseBytes(unsigned char* buffer, unsigned length) { dev_mgr::ReverseBytes(buffer, length); }
    static unsigned short crc_ccitt(const char* data, unsigned length);
    // Takes the running value and one byte; the returned value is the crc argument for the next
    // byte.
    static unsigned short crc_ccitt_byte(unsigned short crc, unsigned char c);

    // Card algorithm of a key size: RSA 1024/2048, EC 256/521, else 0.
    static unsigned long algorithm_of(unsigned bits);

private:
    // The inline methods hand no device to the managers, so each manager has to know it already. A
    // change of device therefore concerns the managers as well as m_dev.
    void set_handle(device_base* dev);
    int create_key_files(int pub_id, int pri_id);
    int import_private(int pub_id, int pri_id, unsigned long algorithm, const void* blob, unsigned size);
    // The blobs are untyped and carry their sizes, so that one signature fits both the RSA and the
    // EC structures. The private blob comes first, as in the ImportExt methods.
    int import_ext_keypair(unsigned index, unsigned key_spec, unsigned bits, const void* pri, unsigned pri_size,
                           const void* pub, unsigned pub_size);
    int delete_key_files(unsigned index, unsigned key_spec);
    int private_id(unsigned index, unsigned key_spec, int* id);
    int public_id(unsigned index, unsigned key_spec, int* id);

    device_base* m_dev;
    // Members are built in the order declared here and destroyed in reverse, whatever order a
    // constructor's initialiser list uses. The file manager thus exists before the container
    // manager and outlives it; keep that order if one is given a reference to the other.
    file_manager m_file_mgr;
    container_mgr m_cont_mgr;
    pin_mgr m_pin_mgr;
    dev_mgr m_dev_mgr;
};
