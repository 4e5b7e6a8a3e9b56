/*
 * Creates and checks self-signed leaf certificates with OpenSSL. Make builds a P-256 key and fills
 * a version 3 certificate: serial, validity, a subject that is its own issuer, the key and
 * extensions. It signs last so the signature covers everything, then writes certificate and key as
 * PEM. Usable parses such a pair back and tests key match, leaf status, server purpose, validity
 * window and names. Helpers own OpenSSL objects through unique_ptr with the matching free
 * function, and both public wrappers clear the thread's OpenSSL error queue whatever the outcome.
 */
#include "trust/leaf_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace quill {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Builds the extension from its text form with the certificate as both issuer and subject; the
// "hash" key identifier reads the subject's public key, so the key must be set first.
bool AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores its own copy, so the local extension is freed whether or not adding
    // worked.
    X509_EXTENSION_free(extension);
    return ok;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // `data` points into the BIO's buffer, and the string copies it before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

bool RandomSerial(X509* cert) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return false;
    }
    // Setting the low bit of the leading byte keeps that byte nonzero, so the integer spans all 16
    // bytes.
    serial[0] &= 0x7F;  // positive
    serial[0] |= 0x01;  // and never zero
    BnPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
    // Writes into the serial number the certificate already holds.
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::string AlternativeNames(const std::vector<std::string>& ipAddresses,
                             const std::vector<std::string>& dnsNames) {
    std::string names;
    for (const std::string& ip : ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    for (const std::string& dns : dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    return names;
}

LeafCertificate Make(const std::string& commonName, const std::vector<std::string>& ipAddresses,
                     const std::vector<std::string>& dnsNames, std::chrono::seconds lifetime) {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    // Version value 2 means X.509 v3. The lifetime is split into days and seconds counted from
    // now: 90 days and an hour (7779600 s) become 90 and 3600.
    if (!key || !cert || !RandomSerial(cert.get()) || X509_set_version(cert.get(), 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(lifetime.count() / 86400),
                         static_cast<long>(lifetime.count() % 86400), nullptr) == nullptr) {
        return {};
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The issuer is set to the subject name itself, and length -1 makes OpenSSL measure the UTF-8
    // common name up to its terminator.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_set_pubkey(cert.get(), key.get()) != 1) {
        return {};
    }
    const std::string names = AlternativeNames(ipAddresses, dnsNames);
    // The alternative-name extension is skipped when there are no names; any other failed
    // extension, or a failed signature, gives an empty pair.
    if ((!names.empty() && !AddExtension(cert.get(), NID_subject_alt_name, names)) ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return {};
    }
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // With no cipher and no password callback, the key is written unencrypted.
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return {};
    }
    return {BioText(certBio.get()), BioText(keyBio.get())};
}

bool Usable(const std::string& certificatePem, const std::string& keyPem,
            const std::vector<std::string>& ipAddresses, const std::vector<std::string>& dnsNames,
            std::chrono::seconds margin) {
    BioPtr certBio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    if (!certBio || !keyBio) {
        return false;
    }
    CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // Rejects a key that does not belong to the certificate.
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        return false;
    }
    // X509_check_ca also caches the extensions that the flag tests below read.
    if (X509_check_ca(cert.get()) != 0 ||
        X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0) != 1) {
        return false;
    }
    std::time_t now = std::time(nullptr);
    std::time_t later = now + static_cast<std::time_t>(margin.count());
    // X509_cmp_time gives 0 for an unreadable time, which fails both tests. notBefore must lie
    // strictly before now, and notAfter strictly after now plus the margin.
    if (X509_cmp_time(X509_get0_notBefore(cert.get()), &now) >= 0 ||
        X509_cmp_time(X509_get0_notAfter(cert.get()), &later) <= 0) {
        return false;
    }
    // Empty lists check no names; otherwise every listed address and host name must match.
    for (const std::string& ip : ipAddresses) {
        if (X509_check_ip_asc(cert.get(), ip.c_str(), 0) != 1) {
            return false;
        }
    }
    for (const std::string& dns : dnsNames) {
        if (X509_check_host(cert.get(), dns.c_str(), dns.size(), 0, nullptr) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

LeafCertificate MakeLeafCertificate(const std::string& commonName,
                                    const std::vector<std::string>& ipAddresses,
                                    const std::vector<std::string>& dnsNames,
                                    std::chrono::seconds lifetime) {
    LeafCertificate made = Make(commonName, ipAddresses, dnsNames, lifetime);
    // Leave no error behind for the next OpenSSL user on this thread to pick up.
    ERR_clear_error();
    return made;
}

bool IsUsableLeaf(const std::string& certificatePem, const std::string& keyPem,
                  const std::vector<std::string>& ipAddresses,
                  const std::vector<std::string>& dnsNames, std::chrono::seconds margin) {
    const bool usable = Usable(certificatePem, keyPem, ipAddresses, dnsNames, margin);
    // The queue is cleared whether or not the check passed.
    ERR_clear_error();
    return usable;
}

}  // namespace quill
