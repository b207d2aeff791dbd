// Login, logout, PIN change, user-PIN initialisation, unblocking and PIN-state
// reports of a token.
#include <cstring>

#include "base/zq_wipe.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"
#include "pkcs11/pkcs11_token.h"

namespace {

const CK_ULONG kPinMax = 32;  // what the PIN proof covers
const CK_ULONG kPinChangeMin = 8;
const CK_ULONG kUnblockDataMax = 1024;  // data field of the unblock command

// A PIN copied into a zero-filled buffer, wiped when it goes.
struct pin_buffer {
    char text[256];
    pin_buffer(const unsigned char* pin, CK_ULONG length)
    {
        memset(text, 0, sizeof text);
        if (pin && length)
            memcpy(text, pin, length < sizeof text - 1 ? length : sizeof text - 1);
    }
    ~pin_buffer() { zq_wipe(text, sizeof text); }
    pin_buffer(const pin_buffer&) = delete;
    pin_buffer& operator=(const pin_buffer&) = delete;
};

// A NUL byte followed by others: the card would see only the part before
// it. Trailing NULs (a length that counts the terminator) are harmless.
bool has_inner_nul(const unsigned char* pin, CK_ULONG length)
{
    if (!pin)
        return false;
    const void* nul = memchr(pin, 0, length);
    if (!nul)
        return false;
    for (CK_ULONG i = (CK_ULONG)((const unsigned char*)nul - pin); i < length; ++i)
        if (pin[i])
            return true;
    return false;
}

}  // namespace

CK_RV pkcs11_token::validate_login(CK_USER_TYPE user_type)
{
    if (user_type == CKU_USER) {
        // The user PIN is there when the application folder is: the
        // selection that the login's proof needs anyway.
        int rc = velquist_mscp(get_token_handle()).NavigateToMscp();
        if (rc == 0x6A82) {
            m_info.flags &= ~(CK_FLAGS)CKF_TOKEN_INITIALIZED;
            return CKR_USER_PIN_NOT_INITIALIZED;
        }
        if (rc)
            return is_gone() ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
        m_info.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    }
    if (user_type == CKU_SO && m_info.ulSessionCount != m_info.ulRwSessionCount)
        return CKR_SESSION_READ_ONLY_EXISTS;
    if (user_type == CKU_SO || user_type == CKU_USER) {
        CK_ULONG other = user_type == CKU_SO ? TOKEN_USER_USER : TOKEN_USER_SO;
        if (m_user == other)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (m_user == user_type)
            return CKR_USER_ALREADY_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV pkcs11_token::login(CK_USER_TYPE user_type, const unsigned char* pin, CK_ULONG length)
{
    if (!pin && length > 0)
        return CKR_USER_TYPE_INVALID;
    if (length > kPinMax)
        return CKR_PIN_LEN_RANGE;
    if (user_type > CKU_CONTEXT_SPECIFIC)
        return CKR_USER_TYPE_INVALID;
    // The proof covers the text up to its first NUL; a longer PIN is not that PIN.
    if (has_inner_nul(pin, length))
        return CKR_PIN_INCORRECT;
    CK_RV rv = validate_login(user_type);
    if (rv)
        return rv;
    pin_buffer buf(pin, length);
    int tries = 0;
    rv = login_with_pin(user_type, buf.text, &tries);
    if (rv == CKR_OK)
        m_user = user_type;
    return rv;
}

CK_RV pkcs11_token::login_with_pin(CK_USER_TYPE user_type, const char* pin, int* tries)
{
    velquist_mscp app(get_token_handle());
    unsigned left = 0;
    int rc = app.VerifyPIN(get_pin_id(user_type), pin, &left);
    int counted = vq_card_tries_left(rc);
    CK_RV rv = vq_card_rv(rc, VQ_CARD_PIN_VERIFY);
    if (rv == CKR_OK)
        m_card_verified = true;
    else if (tries)
        *tries = counted;
    // A lost or damaged answer may hide an accepted PIN: the card is not left logged in.
    if (rv == CKR_DEVICE_ERROR && m_user == TOKEN_USER_NOBODY)
        Tavrik_ClearSecureState(get_token_handle(), 0, 0);
    // The PIN's try counter changed either way; the card's answer tells
    // how: back to the maximum, the tries left, or none. The state byte
    // does not change with a proof.
    if (rv != CKR_DEVICE_ERROR) {
        CK_ULONG type = get_pin_id(user_type) == 2 ? CKU_USER : CKU_SO;
        CK_ULONG maximum = type == CKU_USER ? 10 : 15;
        CK_FLAGS change = type == CKU_USER ? CKF_USER_PIN_TO_BE_CHANGED : CKF_SO_PIN_TO_BE_CHANGED;
        CK_ULONG remaining = rv == CKR_OK ? maximum : rv == CKR_PIN_LOCKED ? 0 : (CK_ULONG)counted;
        apply_pin_state(type, remaining, maximum, (m_info.flags & change) ? 1 : 0);
    }
    return rv;
}

CK_RV pkcs11_token::logout()
{
    int rc = Tavrik_ClearSecureState(get_token_handle(), 0, 0);
    m_user = TOKEN_USER_NOBODY;
    m_card_verified = false;
    drop_login_objects();
    return vq_card_rv(rc);
}

int pkcs11_token::isLogin()
{
    unsigned char state[100];
    memset(state, 0, sizeof state);
    int length = sizeof state;
    int rc = Tavrik_GetData(get_token_handle(), 0x108, state, &length);
    if (rc || length < 2 || state[1] == 0)
        return 1;
    return 0;
}

CK_RV pkcs11_token::get_user_info(CK_ULONG user_type, M_USER_INFO* info)
{
    if (!info)
        return CKR_OK;
    CK_ULONG remaining = 0, maximum = 0;
    unsigned char state = 0;
    CK_RV rv = get_pin_info(user_type, &remaining, &maximum, &state);
    if (rv)
        return rv;
    info->remaining_tries = remaining;
    info->max_tries = maximum;
    if (remaining < maximum)
        info->count_low = 1;
    if (remaining == 0)
        info->locked = 1;
    else if (remaining == 1)
        info->final_try = 1;
    info->pin_state = state;
    // The token flags follow the PIN that was read, against its own maximum.
    CK_ULONG type = get_pin_id(user_type) == 2 ? CKU_USER : CKU_SO;
    CK_ULONG own_max = type == CKU_USER ? 10 : 15;
    apply_pin_state(type, remaining, own_max, state);
    return CKR_OK;
}

CK_RV pkcs11_token::change_pin(int pin_id, const unsigned char* old_pin, CK_ULONG old_len, const unsigned char* new_pin,
                               CK_ULONG new_len)
{
    if (old_len > kPinMax || old_len < kPinChangeMin || new_len > kPinMax || new_len < kPinChangeMin)
        return CKR_PIN_LEN_RANGE;
    if (!old_pin || !new_pin)
        return CKR_ARGUMENTS_BAD;
    if (has_inner_nul(old_pin, old_len))
        return CKR_PIN_INCORRECT;
    if (has_inner_nul(new_pin, new_len))
        return CKR_PIN_INVALID;
    pin_buffer old_buf(old_pin, old_len), new_buf(new_pin, new_len);
    velquist_mscp app(get_token_handle());
    int rc = app.DeviceAuth(3, (const unsigned char*)g_dev_auth_key);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_PIN_CHANGE);
    unsigned tries = 0;
    rc = app.ChangePIN(pin_id, old_buf.text, new_buf.text, &tries);
    refresh_pin_state(pin_id == 1 ? CKU_SO : CKU_USER);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_PIN_CHANGE);
    return CKR_OK;
}

CK_RV pkcs11_token::set_user_pin(const unsigned char* old_pin, CK_ULONG old_len, const unsigned char* new_pin,
                                 CK_ULONG new_len)
{
    return change_pin(2, old_pin, old_len, new_pin, new_len);
}

CK_RV pkcs11_token::set_so_pin(const unsigned char* old_pin, CK_ULONG old_len, const unsigned char* new_pin,
                               CK_ULONG new_len)
{
    CK_RV rv = change_pin(1, old_pin, old_len, new_pin, new_len);
    if (rv == CKR_OK) {
        m_user = TOKEN_USER_SO;
        m_card_verified = true;
    }
    return rv;
}

CK_RV pkcs11_token::init_pin(const unsigned char* pin, CK_ULONG length)
{
    // A longer PIN could never be proved at login.
    if (length > kPinMax)
        return CKR_PIN_LEN_RANGE;
    if (!pin && length > 0)
        return CKR_ARGUMENTS_BAD;
    if (has_inner_nul(pin, length))
        return CKR_PIN_INVALID;
    pin_buffer buf(pin, length);
    velquist_mscp app(get_token_handle());
    int rc = app.DeviceAuth(3, (const unsigned char*)g_dev_auth_key);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_PIN_CHANGE);
    rc = app.UnloadPin(2, buf.text);
    if (rc)
        return vq_card_rv(rc);
    m_info.flags |= CKF_USER_PIN_INITIALIZED;
    refresh_pin_state(CKU_USER);
    return CKR_OK;
}

CK_RV pkcs11_token::unblock_pin(const unsigned char* so_pin, CK_ULONG so_len, const unsigned char* new_pin,
                                CK_ULONG new_len)
{
    if (new_len > kPinMax || so_len > kPinMax)
        return CKR_PIN_LEN_RANGE;
    if (!so_pin || !new_pin)
        return CKR_ARGUMENTS_BAD;
    if (has_inner_nul(so_pin, so_len))
        return CKR_PIN_INCORRECT;
    if (has_inner_nul(new_pin, new_len))
        return CKR_PIN_INVALID;
    pin_buffer so_buf(so_pin, so_len), new_buf(new_pin, new_len);
    velquist_mscp app(get_token_handle());
    unsigned tries = 0;
    int rc = app.UnblockPin(so_buf.text, 2, new_buf.text, &tries);
    refresh_pin_state(CKU_SO);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_PIN_CHANGE);
    refresh_pin_state(CKU_USER);
    return CKR_OK;
}

CK_RV pkcs11_token::remote_unblock_pin(const unsigned char* response, CK_ULONG response_len,
                                       const unsigned char* new_pin, CK_ULONG new_len)
{
    if (new_len > kPinMax)
        return CKR_PIN_LEN_RANGE;
    if (!response || !new_pin)
        return CKR_ARGUMENTS_BAD;
    // Response and new PIN travel in one command.
    if (response_len == 0 || response_len > kUnblockDataMax - new_len)
        return CKR_ARGUMENTS_BAD;
    if (has_inner_nul(new_pin, new_len))
        return CKR_PIN_INVALID;
    pin_buffer new_buf(new_pin, new_len);
    velquist_mscp app(get_token_handle());
    unsigned tries = 0;
    // Trailing NULs are not part of the PIN the card is to keep.
    unsigned text_len = (unsigned)strnlen(new_buf.text, sizeof new_buf.text);
    int rc = app.UnblockPin_byChallengeResponse(2, response, (unsigned)response_len, new_buf.text, text_len, &tries);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_PIN_CHANGE);
    refresh_pin_state(CKU_USER);
    return CKR_OK;
}

CK_RV pkcs11_token::device_auth(const unsigned char key[32])
{
    velquist_mscp app(get_token_handle());
    return vq_card_rv(app.DeviceAuth(1, key));
}
