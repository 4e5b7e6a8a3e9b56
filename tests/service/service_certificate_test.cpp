// The service's own certificate, made on first start: where, with which modes, what it may vouch
// for, and what makes it be made anew.
#include "service/service_certificate.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trust/leaf_certificate.h"

namespace quill::service {
namespace {

namespace fs = std::filesystem;

// Reads a file byte for byte. A file that cannot be opened reads as empty text, which then counts
// as a change or a mismatch in the comparisons.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens the path as given and replaces its whole content.
void WriteAll(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat reports a symbolic link's own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type, so the result compares
// directly with 0600. EXPECT is used rather than ASSERT because a value must still be returned.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// Returns null when the text holds no PEM certificate. The memory BIO only borrows pem's bytes and
// is freed before returning, so pem need only live for the call.
std::unique_ptr<X509, X509Free> ParseCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// The subject alternative names as "IP:a.b.c.d" and "DNS:name".
std::set<std::string> AlternativeNames(X509* cert) {
    std::set<std::string> names;
    auto* general =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // A certificate without the extension yields a null list and so an empty set. Names other than
    // DNS names and four-byte IPv4 addresses are all recorded as "other", so any unexpected name
    // still fails the set comparison.
    for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            names.insert("DNS:" + std::string(reinterpret_cast<const char*>(
                                                  ASN1_STRING_get0_data(name->d.dNSName)),
                                              ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            names.insert("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                         std::to_string(ip[2]) + "." + std::to_string(ip[3]));
        } else {
            names.insert("other");
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

class ServiceCertificateTest : public ::testing::Test {
  protected:
    // Each test gets its own root, named by process id and test name, so separate runs do not
    // collide. The root is cleared first in case an earlier run left files behind. The folder sits
    // two levels down, so the tests can check that both levels are created with restricted modes.
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("quill_cert_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        folder_ = root_ / "data" / "quillmere";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Records a failure without stopping the test. The streamed *error is evaluated only when the
    // expectation fails, which is exactly when error holds a message.
    CertificateFiles Ensure() {
        CertificateFiles files;
        const std::optional<std::string> error = EnsureServiceCertificate(folder_, files);
        EXPECT_FALSE(error) << *error;
        return files;
    }

    fs::path root_;
    fs::path folder_;
};

TEST_F(ServiceCertificateTest, FirstStartMakesAPrivateKeyAndALeafForLoopbackOnly) {
    const CertificateFiles files = Ensure();
    EXPECT_EQ(files.certPath, (folder_ / "service.crt").string());
    EXPECT_EQ(files.keyPath, (folder_ / "service.key").string());
    EXPECT_EQ(Mode(root_ / "data"), 0700u);
    EXPECT_EQ(Mode(folder_), 0700u);
    EXPECT_EQ(Mode(files.keyPath), 0600u);
    EXPECT_EQ(Mode(files.certPath), 0644u);

    const std::string pem = ReadAll(files.certPath);
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
    const auto cert = ParseCertificate(pem);
    ASSERT_TRUE(cert);
    // A leaf: it may sign no certificate, for any host.
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(constraints->ca, 0);
    BASIC_CONSTRAINTS_free(constraints);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN, 0u);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(AlternativeNames(cert.get()),
              (std::set<std::string>{"IP:127.0.0.1", "DNS:localhost"}));
    EXPECT_TRUE(IsUsableLeaf(pem, ReadAll(files.keyPath), {"127.0.0.1"}, {"localhost"},
                             std::chrono::hours(24 * 365)));
}

// A second call on a valid pair must leave both files byte for byte as they were.
TEST_F(ServiceCertificateTest, LaterStartsKeepThePair) {
    const CertificateFiles files = Ensure();
    const std::string cert = ReadAll(files.certPath);
    const std::string key = ReadAll(files.keyPath);
    Ensure();
    EXPECT_EQ(ReadAll(files.certPath), cert);
    EXPECT_EQ(ReadAll(files.keyPath), key);
}

// Each of these leaves a pair that must not be served: the next start makes a new one.
TEST_F(ServiceCertificateTest, AnUnusablePairIsMadeAnew) {
    // Ready-made pairs for the damage cases: one whose key belongs to another certificate, one
    // valid for only a day, and one naming other hosts.
    const LeafCertificate other =
        MakeLeafCertificate("other", {"127.0.0.1"}, {"localhost"}, std::chrono::hours(24 * 365));
    const LeafCertificate expiring =
        MakeLeafCertificate("expiring", {"127.0.0.1"}, {"localhost"}, std::chrono::hours(24));
    const LeafCertificate otherNames =
        MakeLeafCertificate("elsewhere", {"10.0.0.1"}, {"example.org"}, std::chrono::hours(9999));
    struct Case {
        const char* name;
        std::function<void(const CertificateFiles&)> damage;
    };
    const Case cases[] = {
        {"key missing", [](const CertificateFiles& f) { fs::remove(f.keyPath); }},
        {"certificate missing", [](const CertificateFiles& f) { fs::remove(f.certPath); }},
        {"key of another certificate",
         [&](const CertificateFiles& f) { WriteAll(f.keyPath, other.keyPem); }},
        {"certificate is no PEM", [](const CertificateFiles& f) { WriteAll(f.certPath, "x"); }},
        {"key others could read",
         [](const CertificateFiles& f) { fs::permissions(f.keyPath, fs::perms(0644)); }},
        {"certificate others could change",
         [](const CertificateFiles& f) { fs::permissions(f.certPath, fs::perms(0666)); }},
        {"expires within days",
         [&](const CertificateFiles& f) {
             WriteAll(f.certPath, expiring.certificatePem);
             WriteAll(f.keyPath, expiring.keyPem);
         }},
        {"names other hosts",
         [&](const CertificateFiles& f) {
             WriteAll(f.certPath, otherNames.certificatePem);
             WriteAll(f.keyPath, otherNames.keyPem);
         }},
    };
    // The folder is not reset between cases, so each case starts with Ensure on whatever the
    // previous case left. A new pair shows up as changed certificate text. The mode checks and
    // IsUsableLeaf then confirm that the replacement can itself be served.
    for (const Case& c : cases) {
        const CertificateFiles files = Ensure();
        const std::string before = ReadAll(files.certPath);
        c.damage(files);
        Ensure();
        const std::string after = ReadAll(files.certPath);
        EXPECT_NE(after, before) << c.name;
        EXPECT_EQ(Mode(files.keyPath), 0600u) << c.name;
        EXPECT_EQ(Mode(files.certPath), 0644u) << c.name;
        EXPECT_TRUE(IsUsableLeaf(after, ReadAll(files.keyPath), {"127.0.0.1"}, {"localhost"},
                                 std::chrono::hours(24 * 365)))
            << c.name;
    }
}

// A symbolic link planted where the key belongs must be replaced by a regular file. The link's
// target keeping its text shows that nothing was written through the link.
TEST_F(ServiceCertificateTest, KeyIsNeverWrittenThroughALink) {
    fs::create_directories(folder_);
    const fs::path elsewhere = root_ / "elsewhere";
    WriteAll(elsewhere, "untouched");
    fs::create_symlink(elsewhere, folder_ / "service.key");
    const CertificateFiles files = Ensure();
    EXPECT_EQ(ReadAll(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(files.keyPath));
    EXPECT_EQ(Mode(files.keyPath), 0600u);
}

// An existing folder open to group and others is narrowed to 0700 rather than refused.
TEST_F(ServiceCertificateTest, AFolderOpenToOthersIsClosed) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms(0755));
    Ensure();
    EXPECT_EQ(Mode(folder_), 0700u);
}

// An empty path, a relative path, a regular file and a path beneath a regular file must each give
// a non-empty error message.
TEST_F(ServiceCertificateTest, RefusesWhatIsNoFolderOfItsOwn) {
    fs::create_directories(root_);
    WriteAll(root_ / "file", "");
    const std::string notAFolder = (root_ / "file").string();
    const std::string underAFile = (root_ / "file" / "quillmere").string();
    for (const std::string& folder :
         {std::string(), std::string("relative/quillmere"), notAFolder, underAFile}) {
        CertificateFiles files;
        const std::optional<std::string> error = EnsureServiceCertificate(folder, files);
        ASSERT_TRUE(error) << folder;
        EXPECT_FALSE(error->empty()) << folder;
    }
}

// Services started at once agree on one pair: every one of them serves the same certificate
// with its key.
TEST_F(ServiceCertificateTest, StartsAtOnceAgreeOnOnePair) {
    // Six threads call EnsureServiceCertificate on the same fresh folder at once. Each call must
    // succeed and the resulting pair must be usable. The folder must end with only the two files,
    // so no temporary or losing files remain.
    constexpr int kStarts = 6;
    std::vector<std::thread> starts;
    // The elements are int rather than bool because std::vector<bool> packs bits, so threads
    // writing neighbouring elements would touch the same byte.
    std::vector<int> ok(kStarts, 0);
    for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
            CertificateFiles files;
            ok[i] = !EnsureServiceCertificate(folder_, files);
        });
    }
    for (std::thread& start : starts) {
        start.join();
    }
    for (int i = 0; i < kStarts; ++i) {
        EXPECT_TRUE(ok[i]) << i;
    }
    EXPECT_TRUE(IsUsableLeaf(ReadAll(folder_ / "service.crt"), ReadAll(folder_ / "service.key"),
                             {"127.0.0.1"}, {"localhost"}, std::chrono::hours(24 * 365)));
    // The user's data folder holds the pair and nothing else.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"service.crt", "service.key"}));
}

}  // namespace
}  // namespace quill::service
