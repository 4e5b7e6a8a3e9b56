// Self-signed leaf certificates for servers on this machine: the face service's own, and those of
// the test servers.
//
// A leaf (CA:FALSE) can vouch for nothing but itself: whoever reads its key may pose as the
// server it names, never sign a certificate for another host.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quill {

struct LeafCertificate {
    std::string certificatePem;
    std::string keyPem;  // PKCS #8, unencrypted
};

// A P-256 key and a self-signed certificate: CA:FALSE, digital signature, server authentication,
// the given IP addresses and DNS names as subject alternative names, valid from an hour ago for
// `lifetime`. Empty texts when OpenSSL fails.
LeafCertificate MakeLeafCertificate(const std::string& commonName,
                                    const std::vector<std::string>& ipAddresses,
                                    const std::vector<std::string>& dnsNames,
                                    std::chrono::seconds lifetime);

// True when `certificatePem` is a leaf for server authentication that names every one of
// `ipAddresses` and `dnsNames`, `keyPem` is its key, and it is valid now and for at least
// `margin` more.
bool IsUsableLeaf(const std::string& certificatePem, const std::string& keyPem,
                  const std::vector<std::string>& ipAddresses,
                  const std::vector<std::string>& dnsNames, std::chrono::seconds margin);

}  // namespace quill
