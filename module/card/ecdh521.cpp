/*
 * Makes P-521 key pairs and derives shared secrets through mbed TLS. Both operations load the
 * curve into a local ecdh_vars, work on its numbers and write fixed-width big-endian results,
 * while myrand feeds them random bytes. No key is kept between calls; the caller holds the scalar
 * from ECDH521_Generate and passes it to ECDH521_Exchange.
 */
#include "card/ecdh521.h"

#include "base/pkcs11_utility.h"
#include "base/zq_wipe.h"

#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <string.h>

namespace {

const size_t kField = 68;
// 521 bits need 66 bytes; the 68-byte fields therefore begin with at least two zero bytes.
const size_t kSecret = 66;

// The destructor frees the mbed TLS objects on every early return. Copying is deleted because two
// copies would free the same memory.
struct ecdh_vars {
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_mpi z;
    mbedtls_ecp_point Q;
    mbedtls_ecp_point Qp;
    ecdh_vars()
    {
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&d);
        mbedtls_mpi_init(&z);
        mbedtls_ecp_point_init(&Q);
        mbedtls_ecp_point_init(&Qp);
    }
    ~ecdh_vars()
    {
        mbedtls_ecp_point_free(&Qp);
        mbedtls_ecp_point_free(&Q);
        mbedtls_mpi_free(&z);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_group_free(&grp);
    }
    ecdh_vars(const ecdh_vars&) = delete;
    ecdh_vars& operator=(const ecdh_vars&) = delete;
};

// Z = 1 marks the coordinates as affine, which mbed TLS expects of an input point. Nothing here
// tests that the point is on the curve.
bool read_point(mbedtls_ecp_point* p, const unsigned char* xy)
{
    return mbedtls_mpi_read_binary(&p->X, xy, kField) == 0 &&
           mbedtls_mpi_read_binary(&p->Y, xy + kField, kField) == 0 && mbedtls_mpi_lset(&p->Z, 1) == 0;
}

}  // namespace

extern "C" {

int myrand(void* context, unsigned char* out, size_t length)
{
    (void)context;
    // A request for no bytes succeeds without asking the platform source.
    if (length == 0)
        return 0;
    return vq_random_bytes(out, (unsigned long)length) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

int ECDH521_Generate(unsigned char* private_key, unsigned char* public_key)
{
    if (private_key == nullptr || public_key == nullptr)
        return 2;
    ecdh_vars v;
    if (mbedtls_ecp_group_load(&v.grp, MBEDTLS_ECP_DP_SECP521R1) != 0)
        return 1;
    if (mbedtls_ecdh_gen_public(&v.grp, &v.d, &v.Q, myrand, nullptr) != 0)
        return 2;
    // Writing pads with zeros on the left, so short values keep their place in the field.
    if (mbedtls_mpi_write_binary(&v.Q.X, public_key, kField) != 0)
        return 4;
    if (mbedtls_mpi_write_binary(&v.Q.Y, public_key + kField, kField) != 0)
        return 4;
    if (mbedtls_mpi_write_binary(&v.d, private_key, kField) != 0)
        return 4;
    return 0;
}

int ECDH521_Exchange(unsigned char* private_key, unsigned char* own_public_key, unsigned char* peer_public_key,
                     unsigned char* out, int out_length)
{
    if (private_key == nullptr || peer_public_key == nullptr || out == nullptr)
        return 2;
    if (out_length <= 0)
        return 4;
    ecdh_vars v;
    if (mbedtls_ecp_group_load(&v.grp, MBEDTLS_ECP_DP_SECP521R1) != 0)
        return 1;
    if (mbedtls_mpi_read_binary(&v.d, private_key, kField) != 0)
        return 2;
    // The own point is read for completeness; it takes no part in the result.
    if (own_public_key != nullptr && !read_point(&v.Q, own_public_key))
        return 2;
    if (!read_point(&v.Qp, peer_public_key))
        return 2;
    // A peer point off the curve or a scalar outside the valid range is refused before the two are
    // multiplied.
    if (mbedtls_ecp_check_pubkey(&v.grp, &v.Qp) != 0 || mbedtls_ecp_check_privkey(&v.grp, &v.d) != 0)
        return 2;
    if (mbedtls_ecdh_compute_shared(&v.grp, &v.z, &v.Qp, &v.d, myrand, nullptr) != 0)
        return 2;
    unsigned char secret[kSecret];
    if (mbedtls_mpi_write_binary(&v.z, secret, kSecret) != 0)
        return 4;
    // A request for 32 bytes gets the first 32; one for 80 gets 66, and the remaining 14 stay
    // untouched.
    size_t n = (size_t)out_length < kSecret ? (size_t)out_length : kSecret;
    memcpy(out, secret, n);
    zq_wipe(secret, sizeof secret);
    return 0;
}

}  // extern "C"
