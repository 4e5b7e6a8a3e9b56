/*
 * Turns a leaf certificate made for the given addresses and names, valid for 24 hours, into the
 * PEM certificate and key pair that tests give the servers.
 */
#include "tests/support/test_certificate.h"

#include <chrono>

#include "trust/leaf_certificate.h"

namespace quill::test {

TestCertificate MakeTestCertificate(const std::vector<std::string>& ipAddresses,
                                    const std::vector<std::string>& dnsNames) {
    const LeafCertificate made =
        MakeLeafCertificate("Quillmere test server", ipAddresses, dnsNames, std::chrono::hours(24));
    return {made.certificatePem, made.keyPem};
}

}  // namespace quill::test
