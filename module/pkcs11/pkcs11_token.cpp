// Token information, connection and life cycle, random numbers, label and
// session counting.
#include "pkcs11/pkcs11_token.h"

#include <cstdio>
#include <cstring>

#include "base/pkcs11_utility.h"
#include "card/tavrik_api.h"
#include "device/device_base.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"
#include "cardapp/file_manager.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"

namespace {

// Builds the default information each token starts from. update_token_info later replaces the
// texts, versions and memory sizes with the card's own.
CK_TOKEN_INFO make_oem_token_info()
{
    CK_TOKEN_INFO t;
    memset(&t, 0, sizeof t);
    pkcs11_utility u;
    u.string_copy_fill_with_blank((char*)t.label, "Tavrik Velquist", sizeof t.label);
    u.string_copy_fill_with_blank((char*)t.manufacturerID, "Brisela", sizeof t.manufacturerID);
    u.string_copy_fill_with_blank((char*)t.model, "E", sizeof t.model);
    u.string_copy_fill_with_blank((char*)t.serialNumber, "", sizeof t.serialNumber);
    t.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS;
    t.ulMaxPinLen = 32;
    t.ulMinPinLen = 8;
    // Memory sizes stay marked unavailable until the card's storage has been read.
    t.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t.hardwareVersion.major = 1;
    t.firmwareVersion.major = 1;
    return t;
}

// Copies a card text field, its NUL bytes turned into blanks.
void copy_card_text(CK_UTF8CHAR* field, const char* text, size_t n)
{
    // Reads exactly n bytes and does not stop at a NUL, so the source must hold at least n. For n
    // = 4, the bytes A, B, NUL, NUL become "AB" and two blanks.
    for (size_t i = 0; i < n; ++i)
        field[i] = text[i] ? (CK_UTF8CHAR)text[i] : ' ';
}

// Path of the application folder. Being able to select it is what this code takes as an
// initialised token.
unsigned char g_mscp_path[6] = {0x3F, 0x00, 0x20, 0x00, 0x40, 0x00};

}  // namespace

const CK_TOKEN_INFO g_oem_token_info = make_oem_token_info();

// More than a setter: get_token_handle connects to the device if none is open, so the token's
// device name must be filled in first.
void pkcs11_data_object_manager::set_token_ptr(pkcs11_token* token)
{
    m_token = token;
    if (token)
        token->get_token_handle();
}

// Gives the object managers no token pointer and does not connect.
pkcs11_token::pkcs11_token() { init_fields(""); }

pkcs11_token::pkcs11_token(const char* device_path)
{
    // Must run before the managers get the token, since it sets the name and the null handle that
    // a connection attempt relies on.
    init_fields(device_path ? device_path : "");
    m_data_objects.set_token_ptr(this);
    m_secret_objects.set_token_ptr(this);
    m_containers.set_token_ptr(this);
}

void pkcs11_token::init_fields(const char* device_path)
{
    memset(m_device_name, 0, sizeof m_device_name);
    // A path longer than the field is cut, but still ends in a NUL.
    snprintf(m_device_name, sizeof m_device_name, "%s", device_path);
    m_info = g_oem_token_info;
    memset(&m_slot_info, 0, sizeof m_slot_info);
    m_slot_info.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_slot_info.hardwareVersion.major = 1;
    m_slot_info.firmwareVersion.major = 1;
    memset(m_slot_info.manufacturerID, ' ', sizeof m_slot_info.manufacturerID);
    m_user = TOKEN_USER_NOBODY;
    m_slot_id = (CK_SLOT_ID)-1;
    m_discovery_state = 0;
    m_mechanisms.init_mechanism_list(myMechanismList, kMechanismCount);
    m_dev = nullptr;
    memset(m_loaded, 0, sizeof m_loaded);
    m_card_verified = false;
    m_info_status = 0;
    memset(m_serial, 0, sizeof m_serial);
    m_serial_known = false;
    memset(m_cardcf, 0, sizeof m_cardcf);
    m_cardcf_known = false;
    m_cardcf_call = 0;
    m_list_call = 0;
    m_counted_call = 0;
    m_sync_forced = false;
    m_card_changed = false;
    set_slot_id(m_slot_id);
}

pkcs11_token::~pkcs11_token()
{
    // Comes first because ending the card login needs the device handle.
    if (m_dev)
        disconnect();
    m_objects.remove_all();
    m_mechanisms.clear();
}

void pkcs11_token::set_slot_id(CK_SLOT_ID id)
{
    m_slot_id = id;
    char text[80];
    snprintf(text, sizeof text, "Virtual Slot %d", (int)id);
    pkcs11_utility().string_copy_fill_with_blank((char*)m_slot_info.slotDescription, text,
                                                 sizeof m_slot_info.slotDescription);
}

// Returns the open device, connecting on first use. After a failed attempt the result is null and
// the next call tries again.
device_base* pkcs11_token::get_token_handle()
{
    if (!m_dev) {
        device_base* dev = nullptr;
        if (Tavrik_ConnectDev(m_device_name, &dev) == 0 && dev) {
            m_dev = dev;
            // The cached information and serial number may belong to another card, so a new
            // connection invalidates both.
            m_loaded[LOAD_INFO] = 0;
            m_serial_known = false;
        }
    }
    return m_dev;
}

// A token that holds no device is not reported as gone.
bool pkcs11_token::is_gone() const { return m_dev && m_dev->is_gone(); }

void pkcs11_token::drop_card_objects()
{
    m_objects.remove_all();
    // Clears all load marks, LOAD_INFO included, so the next use reads the card again.
    memset(m_loaded, 0, sizeof m_loaded);
    m_containers.remove_all();
    m_cardcf_known = false;
    m_card_changed = false;
    if (m_dev)
        file_manager::DropKeptFiles(m_dev);
}

void pkcs11_token::drop_login_objects()
{
    // The objects keep their handles: private ones are out of reach until
    // the next login. The next search reads the records again (what another
    // login may have changed, or a failed store left on the card).
    forget_private_values();
    m_sync_forced = true;
}

void pkcs11_token::clear_card_login()
{
    // The card is addressed only if a login or verification may be open on it. The local state
    // below is reset whatever the card answers.
    if (m_dev && (m_user != TOKEN_USER_NOBODY || m_card_verified))
        Tavrik_ClearSecureState(m_dev, 0, 0);
    m_card_verified = false;
    m_user = TOKEN_USER_NOBODY;
}

CK_RV pkcs11_token::disconnect()
{
    if (!m_dev)
        return CKR_OK;
    // The next user of the card must not inherit a login.
    clear_card_login();
    drop_card_objects();
    // On failure the handle is kept, so disconnect can be called again; the login state and the
    // objects have been dropped by then.
    if (Tavrik_DisconnectDev(m_dev) != 0)
        return CKR_DEVICE_ERROR;
    m_dev = nullptr;
    m_loaded[LOAD_INFO] = 0;
    m_serial_known = false;
    return CKR_OK;
}

bool pkcs11_token::is_exist()
{
    unsigned char status[8];
    // Without a device there is nothing to ask, and the token counts as existing.
    return !m_dev || Tavrik_GetHealthStatus(m_dev, status) == 0;
}

CK_RV pkcs11_token::connect()
{
    unsigned char status[8];
    // A device that still answers is kept; only the cached information is marked for rereading.
    if (m_dev && Tavrik_GetHealthStatus(m_dev, status) == 0) {
        m_loaded[LOAD_INFO] = 0;
        return CKR_OK;
    }
    device_base* dev = nullptr;
    if (Tavrik_ConnectDev(m_device_name, &dev) != 0 || !dev)
        return CKR_DEVICE_REMOVED;
    m_dev = dev;
    m_loaded[LOAD_INFO] = 0;
    m_serial_known = false;
    return CKR_OK;
}

// Decides whether the card carries the expected identifier and reports the one found in out, which
// must hold 32 bytes. A mismatch or unreadable identifier also gives up the device handle; a match
// stores the serial number and the freshness counters for later calls.
CK_RV pkcs11_token::IsMatchedOEMID(const char* expected, char* out)
{
    if (!m_dev)
        return 1;
    velquist_mscp app(m_dev);
    // A card whose format never finished has its device record but no
    // identifier yet and no application folder: it is offered as a token to
    // be initialised. A blank card (no device record) is not.
    auto unfinished = [&]() {
        _DevBaseInfo info;
        // The folder must be reported as missing, not just fail to open, and the device record
        // must be readable.
        if (app.NavigateToMscp() != SW_FILE_NOT_FOUND || app.GetDevInfo(&info) != 0)
            return false;
        if (out)
            memset(out, 0, 32);
        return true;
    };
    int rc = app.NavigateToRoot();
    if (rc == SW_FILE_NOT_FOUND && unfinished())
        return CKR_OK;
    if (rc)
        return vq_card_rv(rc);
    // Serial number (bytes 0..15) and identifier (18..29) in one read.
    unsigned char card_id[32];
    memset(card_id, 0, sizeof card_id);
    int read = 30;
    char name[] = "cardid";
    rc = Tavrik_ReadBinaryName(m_dev, name, 0, 30, card_id, &read);
    unsigned char id[16];
    memset(id, 0, sizeof id);
    if (rc == SW_FILE_NOT_FOUND && unfinished())
        return CKR_OK;
    // Length of the identifier part: 30 bytes read give 12, 20 give 2, and 10 give -8, in which
    // case nothing is copied and got is raised to 0 below.
    int got = read - 18;
    if (rc == 0 && read >= 18)
        memcpy(id, card_id + 18, (size_t)(got > 12 ? 12 : got));
    if (rc) {
        // No readable identifier: not one of ours.
        app.NavigateToMscp();
        release_handle();
        return CKR_DEVICE_ERROR;
    }
    if (got < 0 || got > 12)
        got = got < 0 ? 0 : 12;
    if (out) {
        memset(out, 0, 32);
        memcpy(out, id, (size_t)got);
    }
    // The identifier is kept zero-padded to 12 bytes.
    char want[12];
    // Both sides are compared as 12 zero-padded bytes, so a shorter expected text matches only if
    // the card has zeros after it, and characters past the twelfth are ignored.
    memset(want, 0, sizeof want);
    if (expected)
        memcpy(want, expected, strnlen(expected, sizeof want));
    char have[12];
    memset(have, 0, sizeof have);
    memcpy(have, id, (size_t)got);
    static const char none[12] = {0};
    // An identifier file that exists but holds only zeros can also belong to an unfinished format.
    if (memcmp(have, none, sizeof none) == 0 && unfinished())
        return CKR_OK;
    if (memcmp(want, have, sizeof want) != 0) {
        release_handle();
        return CKR_DEVICE_ERROR;
    }
    if (read >= 16) {
        // Kept so that update_token_info need not read the serial number again.
        memcpy(m_serial, card_id, sizeof m_serial);
        m_serial_known = true;
    }
    // The freshness counters live in this folder too: read now, they are the
    // baseline of the first search, which then loads without reading them.
    // The application folder is selected by the next call that needs it;
    // whether it exists, the token information tells.
    unsigned char cf[6];
    // A failed counter read does not undo the match; it only leaves the first search without a
    // baseline.
    if (read_cardcf(cf) == 0) {
        memcpy(m_cardcf, cf, sizeof m_cardcf);
        m_cardcf_known = true;
    }
    return CKR_OK;
}

void pkcs11_token::release_handle()
{
    // Kept files are looked up by device, so they go while the handle is still valid.
    if (m_dev)
        file_manager::DropKeptFiles(m_dev);
    if (m_dev && Tavrik_DisconnectDev(m_dev) == 0)
        m_loaded[LOAD_INFO] = 0;
    // Unlike disconnect(), forgets the handle whatever the device answered.
    m_dev = nullptr;
    m_serial_known = false;
}

CK_RV pkcs11_token::get_token_info(CK_TOKEN_INFO* out)
{
    m_info_status = 0;
    CK_RV rv = update_token_info();
    // Copied even on failure, so the caller then sees the last known values along with the error.
    if (out)
        *out = m_info;
    return rv;
}

// Refreshes m_info in two stages. Label and manufacturer are read on each call; versions, storage,
// serial number and flags only while LOAD_INFO is clear. A device that stopped answering is
// reconnected once in between.
CK_RV pkcs11_token::update_token_info()
{
    // The device information record comes first: a card that answers it is
    // there, and only one that does not is asked for its health.
    _DevBaseInfo info;
    memset(&info, 0, sizeof info);
    int rc = m_dev ? velquist_mscp(m_dev).GetDevInfo(&info) : 0;
    bool ask = !m_dev;
    unsigned char status[8];
    // A nonzero rc implies a device, since rc is 0 without one. If the card is healthy and only
    // the record failed, no reconnect is tried and rc is returned below.
    if (rc && Tavrik_GetHealthStatus(m_dev, status) != 0) {
        // A card that went away is not taken for another one: the token goes.
        if (m_dev->is_gone())
            return CKR_DEVICE_REMOVED;
        // The device no longer answers: reconnect.
        m_loaded[LOAD_INFO] = 0;
        drop_card_objects();
        // After a successful disconnect the handle is not queried again. If the disconnect fails
        // but the device answers once more, the old handle stays in use.
        if (Tavrik_DisconnectDev(m_dev) == 0 || Tavrik_GetHealthStatus(m_dev, status) != 0) {
            m_dev = nullptr;
            m_user = TOKEN_USER_NOBODY;
            m_card_verified = false;
            m_serial_known = false;
            device_base* dev = nullptr;
            // The device cannot be reached again: it has gone.
            if (Tavrik_ConnectDev(m_device_name, &dev) != 0 || !dev)
                return CKR_DEVICE_REMOVED;
            m_dev = dev;
        }
        // The earlier rc came from before the reconnect, so the record has to be read again.
        ask = true;
    }
    velquist_mscp app(get_token_handle());
    if (ask) {
        memset(&info, 0, sizeof info);
        rc = app.GetDevInfo(&info);
    }
    if (rc) {
        m_info_status = rc;
        return vq_card_rv(rc);
    }
    copy_card_text(m_info.label, info.label, sizeof m_info.label);
    copy_card_text(m_info.manufacturerID, info.manufacturer, sizeof m_info.manufacturerID);
    // The cached part ends here; label and manufacturer above are already fresh.
    if (m_loaded[LOAD_INFO])
        return CKR_OK;

    _DevVersionInfo version;
    _DevStorageInfo storage;
    // Sixteen characters and a closing NUL.
    char serial[17];
    memset(&version, 0, sizeof version);
    memset(&storage, 0, sizeof storage);
    memset(serial, 0, sizeof serial);
    rc = app.GetDevVersion(&version);
    if (!rc)
        rc = app.GetDevStorageInfo(&storage);
    if (!rc && m_serial_known) {
        memcpy(serial, m_serial, sizeof m_serial);
    } else if (!rc) {
        // A token still to be initialised may lack the identifier file and
        // the application folder: the device record's serial number stands in.
        rc = app.NavigateToRoot();
        if (!rc)
            rc = app.GetSN(serial);
        bool unfinished = rc == SW_FILE_NOT_FOUND && app.NavigateToMscp() == SW_FILE_NOT_FOUND;
        if (unfinished) {
            // This substitute is not stored in m_serial, so a later full load looks for the card's
            // own number again.
            memcpy(serial, info.serial, sizeof info.serial);
            rc = 0;
        } else if (!rc) {
            // Reading the serial number left the root folder selected. The application folder is
            // selected again, and its absence is no error.
            rc = app.NavigateToMscp();
            if (rc == SW_FILE_NOT_FOUND)
                rc = 0;
            if (!rc) {
                memcpy(m_serial, serial, sizeof m_serial);
                m_serial_known = true;
            }
        }
    }
    if (rc) {
        m_info_status = rc;
        return vq_card_rv(rc);
    }

    copy_card_text(m_info.serialNumber, serial, sizeof m_info.serialNumber);
    m_info.hardwareVersion.major = version.hw_major;
    m_info.hardwareVersion.minor = version.hw_minor;
    m_info.firmwareVersion.major = version.fw_major;
    m_info.firmwareVersion.minor = version.fw_minor;
    // The card reports one storage figure, which serves for public and private memory alike.
    m_info.ulTotalPublicMemory = m_info.ulTotalPrivateMemory = storage.total;
    m_info.ulFreePublicMemory = m_info.ulFreePrivateMemory = storage.free;
    memcpy(m_slot_info.manufacturerID, m_info.manufacturerID, sizeof m_slot_info.manufacturerID);
    update_token_info_flags();
    m_info.ulMaxPinLen = 32;
    m_info.ulMinPinLen = 8;
    // Set last: a failed version, storage or serial read returns earlier, and the next call
    // repeats the full load.
    m_loaded[LOAD_INFO] = 1;
    return CKR_OK;
}

// Rebuilds the four flags of one PIN and leaves those of the other PIN alone. With a maximum of
// 10, 10 tries left set no count flag, 1 sets low and final try, and 0 sets low and locked.
void pkcs11_token::apply_pin_state(CK_ULONG user_type, CK_ULONG remaining, CK_ULONG maximum, unsigned char state)
{
    bool user = get_pin_id(user_type) == 2;
    CK_FLAGS low = user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    CK_FLAGS final_try = user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
    CK_FLAGS locked = user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
    CK_FLAGS change = user ? CKF_USER_PIN_TO_BE_CHANGED : CKF_SO_PIN_TO_BE_CHANGED;
    CK_FLAGS f = m_info.flags & ~(low | final_try | locked | change);
    if (remaining < maximum)
        f |= low;
    if (remaining == 0)
        f |= locked;
    else if (remaining == 1)
        f |= final_try;
    if (state)
        f |= change;
    m_info.flags = f;
}

void pkcs11_token::refresh_pin_state(CK_ULONG user_type)
{
    CK_ULONG remaining = 0, maximum = 0;
    unsigned char state = 0;
    // The flags of a PIN are measured against that PIN's own maximum.
    CK_ULONG type = get_pin_id(user_type) == 2 ? CKU_USER : CKU_SO;
    // If the card cannot be asked, the flags keep their previous values.
    if (get_pin_info(type, &remaining, &maximum, &state) == CKR_OK)
        apply_pin_state(type, remaining, maximum, state);
}

CK_RV pkcs11_token::update_token_info_flags()
{
    device_base* dev = get_token_handle();
    struFILE file;
    memset(&file, 0, sizeof file);
    // A folder that cannot be selected means "not initialised", which is an answer rather than an
    // error, hence CKR_OK.
    if (Tavrik_SelectDFByPathFromMF(dev, g_mscp_path, sizeof g_mscp_path, &file) != 0) {
        m_info.flags &= ~(CK_FLAGS)CKF_TOKEN_INITIALIZED;
        return CKR_OK;
    }
    m_info.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    CK_ULONG remaining = 0, maximum = 0;
    unsigned char state = 0;
    CK_RV rv = get_pin_info(CKU_USER, &remaining, &maximum, &state);
    if (rv)
        return rv;
    apply_pin_state(CKU_USER, remaining, maximum, state);
    rv = get_pin_info(CKU_SO, &remaining, &maximum, &state);
    if (rv)
        return rv;
    apply_pin_state(CKU_SO, remaining, maximum, state);
    return CKR_OK;
}

CK_RV pkcs11_token::get_pin_info(CK_ULONG user_type, CK_ULONG* remaining, CK_ULONG* maximum, unsigned char* state)
{
    velquist_mscp app(get_token_handle());
    unsigned left = 0, st = 0;
    // User type 0 is CKU_SO and asks for PIN 1; other types ask for PIN 2.
    int rc = app.GetPINInfo(user_type == 0 ? 1 : 2, &left, &st);
    if (rc)
        return vq_card_rv(rc);
    // The maximum is fixed here and not read from the card; only the remaining tries and the state
    // are. Each output pointer may be null.
    if (maximum)
        *maximum = user_type == CKU_USER ? 10 : 15;
    if (remaining)
        *remaining = left;
    if (state)
        *state = (unsigned char)st;
    return CKR_OK;
}

CK_RV pkcs11_token::get_build_version_info(CK_VERSION* out)
{
    velquist_mscp app(get_token_handle());
    _DevVersionInfo v;
    memset(&v, 0, sizeof v);
    int rc = app.GetDevVersion(&v);
    if (rc)
        return vq_card_rv(rc);
    if (out) {
        // Reports the build numbers, which are separate from the firmware numbers in the token
        // information.
        out->major = v.build_major;
        out->minor = v.build_minor;
    }
    return CKR_OK;
}

void pkcs11_token::get_slot_info(CK_SLOT_INFO* out)
{
    set_slot_id(m_slot_id);
    if (out)
        *out = m_slot_info;
}

int pkcs11_token::is_token_inited(unsigned char* out)
{
    // Leaves the application folder selected when it succeeds. Any failure, not just a missing
    // folder, gives 0.
    int ok = NavigateToMscp() == CKR_OK ? 1 : 0;
    if (out)
        *out = (unsigned char)ok;
    return ok;
}

// Selects the folder for callers that hold only a device; the result is dropped, so they cannot
// tell whether it worked.
void vq_token_select_application(device_base* dev)
{
    struFILE file;
    memset(&file, 0, sizeof file);
    Tavrik_SelectDFByPathFromMF(dev, g_mscp_path, sizeof g_mscp_path, &file);
}

CK_RV pkcs11_token::NavigateToMscp()
{
    struFILE file;
    memset(&file, 0, sizeof file);
    return vq_card_rv(Tavrik_SelectDFByPathFromMF(get_token_handle(), g_mscp_path, sizeof g_mscp_path, &file));
}

CK_RV pkcs11_token::set_label(const char* label)
{
    if (!label)
        return CKR_ARGUMENTS_BAD;
    // Marked stale before the write, so the next query reloads everything even if the card refuses
    // the label.
    m_loaded[LOAD_INFO] = 0;
    velquist_mscp app(get_token_handle());
    return vq_card_rv(app.SetLabel(label));
}

CK_RV pkcs11_token::generate_random(unsigned char* out, CK_ULONG length)
{
    if (length == 0)
        return CKR_OK;
    if (!out)
        return CKR_ARGUMENTS_BAD;
    velquist_mscp app(get_token_handle());
    // Requests above 32 bytes use the random generator; 1 to 32 bytes are served by a challenge.
    if (length > 32) {
        // GenRandom takes an unsigned count; feed it in large pieces.
        const CK_ULONG piece = 1UL << 30;
        // A length of 3 * 2^29 takes two rounds, 2^30 and then 2^29 bytes. If a round fails, the
        // earlier pieces stay in the buffer.
        for (CK_ULONG done = 0; done < length;) {
            CK_ULONG n = length - done < piece ? length - done : piece;
            int rc = app.GenRandom(out + done, (unsigned)n);
            if (rc)
                return vq_card_rv(rc);
            done += n;
        }
        return CKR_OK;
    }
    // A card challenge: the card keeps it for the proof that may follow (a
    // remote unblock answers it). Getting one needs no authentication.
    // A refused challenge is a device fault, not a login matter.
    return app.GetChallenge(out, (int)length) ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV pkcs11_token::workingmode(unsigned* out)
{
    velquist_mscp app(get_token_handle());
    unsigned mode = 0;
    int rc = app.GetWorkingMode(&mode);
    // On failure out is set to all ones, so it does not keep an old mode.
    if (out)
        *out = rc ? 0xFFFFFFFFu : mode;
    return vq_card_rv(rc);
}

// Only counts the session; the session object itself is created by the session manager.
CK_RV pkcs11_token::open_session(CK_FLAGS flags)
{
    increase_session_count((flags & CKF_RW_SESSION) != 0);
    return CKR_OK;
}

// The counts live in m_info, and update_token_info does not touch them, so they survive a reload
// of the card's data.
void pkcs11_token::increase_session_count(bool read_write)
{
    if (read_write)
        ++m_info.ulRwSessionCount;
    ++m_info.ulSessionCount;
}

void pkcs11_token::decrease_session_count(bool read_write)
{
    // The counters are unsigned: going below 0 would wrap to a huge value and the last close would
    // not be recognised.
    if (read_write && m_info.ulRwSessionCount > 0)
        --m_info.ulRwSessionCount;
    if (m_info.ulSessionCount > 0)
        --m_info.ulSessionCount;
}

void pkcs11_token::remove_session_object(CK_SESSION_HANDLE session)
{
    // Only session objects go: the token's objects stay listed and loaded.
    m_objects.remove_session_object(session);
    m_objects.set_close_session_data_obj(0);
}

// Removes the session's objects, lowers the counts and, if it was the last session, ends the
// login. With two sessions open, the first close stops at a count of 1 and the login stays.
CK_RV pkcs11_token::close_session(CK_SESSION_HANDLE session, bool read_only)
{
    remove_session_object(session);
    decrease_session_count(!read_only);
    if (m_info.ulSessionCount > 0)
        return CKR_OK;
    // Remembered now because clear_card_login resets m_user.
    bool logged_in = m_user != TOKEN_USER_NOBODY;
    if (logged_in || m_card_verified)
        clear_card_login();
    // A card that was verified without a logged-in user is cleared above, but has no login objects
    // to drop.
    if (logged_in)
        drop_login_objects();
    return CKR_OK;
}

CK_RV pkcs11_token::add_object(pkcs11_object* object)
{
    if (!object)
        return CKR_ARGUMENTS_BAD;
    m_objects.add_object(object);
    return CKR_OK;
}

pkcs11_object* pkcs11_token::find_object(CK_OBJECT_HANDLE handle) { return m_objects.find_object(handle); }
